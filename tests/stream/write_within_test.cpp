/*
 * Sends buffers over a loopback connection with WriteAll and WriteWithin and checks that the peer
 * receives every byte in order, whether or not the socket can take them at once. The first two
 * tests put each entry of a table of writers through the same steps on a fresh connection. The
 * last one covers what only WriteWithin has, its deadline, both running out during a write and
 * passed before it.
 */
#include "stream/write_all.h"

#include "support/io_runner.h"
#include "support/loopback.h"

#include <boost/asio/read.hpp>

#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace quarl::stream {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Small send and receive buffers, so that a MiB does not fit in them.
void Narrow(testing::Loopback& loopback) {
  loopback.ours.set_option(asio::socket_base::send_buffer_size(64 << 10));
  loopback.ours.set_option(asio::ip::tcp::no_delay(true));
  loopback.theirs.set_option(asio::socket_base::receive_buffer_size(64 << 10));
}

// The two ways a whole write is made: within a deadline, and without one (a relay's).
struct Writer {
  const char* name;
  // The socket and the pieces are only referred to, so both must outlive the awaited write.
  asio::awaitable<error_code> (*write)(asio::ip::tcp::socket&, std::span<const asio::const_buffer>);
};
const Writer Writers[] = {
    {"WriteWithin",
     [](asio::ip::tcp::socket& socket,
        std::span<const asio::const_buffer> pieces) -> asio::awaitable<error_code> {
       co_return co_await WriteWithin(socket, pieces, Clock::now() + 10s);
     }},
    {"WriteAll",
     [](asio::ip::tcp::socket& socket,
        std::span<const asio::const_buffer> pieces) -> asio::awaitable<error_code> {
       auto [ec, written] = co_await WriteAll(socket, pieces);
       // Holds only for a complete write, so one that fails part way is reported here as well as
       // through its error.
       EXPECT_EQ(written, asio::buffer_size(pieces));
       co_return ec;
     }},
};

TEST(WholeWrite, ASmallGatheredWriteArrivesWholeInOrder) {
  for (const Writer& writer : Writers) {
    SCOPED_TRACE(writer.name);
    testing::IoRunner io;
    testing::Loopback loopback(io.Executor());
    // The empty middle piece must neither end the write nor add to it: 5 + 0 + 8 gives the 13
    // bytes read below.
    const std::array<asio::const_buffer, 3> pieces{asio::buffer("head ", 5), asio::buffer("", 0),
                                                   asio::buffer("and tail", 8)};
    EXPECT_FALSE(io.Run(writer.write(loopback.ours, pieces)));
    std::string got(13, '\0');
    asio::read(loopback.theirs, asio::buffer(got));
    EXPECT_EQ(got, "head and tail");
  }
}

TEST(WholeWrite, WhatTheSocketCannotTakeAtOnceIsWrittenAsThePeerReads) {
  for (const Writer& writer : Writers) {
    SCOPED_TRACE(writer.name);
    testing::IoRunner io;
    testing::Loopback loopback(io.Executor());
    Narrow(loopback);
    std::vector<char> bytes(1 << 20);
    // A period of 251 does not divide a power of two, so a block lost or repeated shows: byte 0 is
    // 0, byte 1024 is 20.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
    // Two pieces, so that the rest after the first send starts within one of them.
    const std::array<asio::const_buffer, 2> pieces{
        asio::buffer(bytes.data(), 1000), asio::buffer(bytes.data() + 1000, bytes.size() - 1000)};
    std::vector<char> got(bytes.size());
    // Reads on its own thread, as io.Run holds this one until the write ends, which needs the peer
    // to read.
    std::thread reader([&] {
      std::this_thread::sleep_for(100ms);  // the first send fills the buffers and stops short
      asio::read(loopback.theirs, asio::buffer(got));
    });
    EXPECT_FALSE(io.Run(writer.write(loopback.ours, pieces)));
    // The write can end with bytes still in the socket buffers; `got` is complete only after the
    // join.
    reader.join();
    EXPECT_EQ(got, bytes);
  }
}

TEST(WriteWithin, APeerThatDoesNotReadTimesItOutAndAPassedDeadlineSendsNothing) {
  testing::IoRunner io;
  testing::Loopback loopback(io.Executor());
  Narrow(loopback);
  const std::vector<char> bytes(4 << 20, 'x');
  EXPECT_EQ(io.Run(WriteWithin(loopback.ours, asio::buffer(bytes), Clock::now() + 200ms)),
            asio::error::timed_out);

  testing::Loopback fresh(io.Executor());
  EXPECT_EQ(io.Run(WriteWithin(fresh.ours, asio::buffer("x", 1), Clock::now() - 1s)),
            asio::error::timed_out);
  // With nothing sent, a blocking read would hang here; this way it returns would_block.
  fresh.theirs.non_blocking(true);
  char byte;
  error_code ec;
  fresh.theirs.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

}  // namespace
}  // namespace quarl::stream
