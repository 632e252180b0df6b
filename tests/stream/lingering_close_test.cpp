#include "stream/lingering_close.h"

#include "support/io_runner.h"
#include "support/loopback.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

namespace quarl::stream {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

class LingeringCloseTest : public ::testing::Test {
 protected:
  // Runs the lingering close of our end to its end; how long it took.
  Clock::duration Linger(LingerLimits limits) {
    const auto started = Clock::now();
    io.Run(LingeringClose(loopback.ours, limits), 10s);
    EXPECT_FALSE(loopback.ours.is_open());
    return Clock::now() - started;
  }

  // One thread, as each of the server's contexts has: a read that completes at once then always
  // runs before the timer that would end the wait.
  testing::IoRunner io{1};
  testing::IoRunner peerIo{1};
  testing::Loopback loopback{io.Executor(), peerIo.Executor()};
};

TEST_F(LingeringCloseTest, APeerThatNeverStopsSendingIsCutOffAtTheTotal) {
  loopback.MakeRoomForAFlood();
  auto sending = asio::co_spawn(peerIo.Executor(), testing::SendWithoutEnd(loopback.theirs, 60s),
                                asio::use_future);
  std::this_thread::sleep_for(200ms);  // filled before the close begins
  const LingerLimits limits{10s, 500ms, SIZE_MAX};
  const auto elapsed = Linger(limits);
  EXPECT_GE(elapsed, limits.total);
  EXPECT_LT(elapsed, limits.total + 3s);
  EXPECT_EQ(sending.wait_for(10s), std::future_status::ready);
}

TEST_F(LingeringCloseTest, APeerThatFloodsIsCutOffAfterTheMostBytes) {
  loopback.MakeRoomForAFlood();
  auto sending = asio::co_spawn(peerIo.Executor(), testing::SendWithoutEnd(loopback.theirs, 60s),
                                asio::use_future);
  std::this_thread::sleep_for(200ms);
  // The flood would last the whole 20 s; the byte bound ends it long before.
  EXPECT_LT(Linger({10s, 20s, 1 << 20}), 10s);
  EXPECT_EQ(sending.wait_for(10s), std::future_status::ready);
}

TEST_F(LingeringCloseTest, APeerThatClosesItsSideEndsItAtOnce) {
  loopback.theirs.shutdown(asio::socket_base::shutdown_send);
  EXPECT_LT(Linger({10s, 20s}), 3s);
}

TEST_F(LingeringCloseTest, AQuietPeerEndsItAfterTheTimeBetweenReads) {
  const LingerLimits limits{300ms, 20s};
  const auto elapsed = Linger(limits);
  EXPECT_GE(elapsed, limits.betweenReads);
  EXPECT_LT(elapsed, limits.betweenReads + 3s);
}

// Input left unread at a plain close makes the system reset the connection, and the peer can
// lose what it had not read yet; after a lingering close it reads every byte, then the end.
TEST_F(LingeringCloseTest, ThePeerReadsEverythingSentBeforeTheClose) {
  const std::vector<char> unread(64 * 1024, 'u');
  asio::write(loopback.theirs, asio::buffer(unread));
  const std::string reply(1 << 20, 'r');
  auto closing = asio::co_spawn(
      io.Executor(),
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(loopback.ours, asio::buffer(reply), asio::use_awaitable);
        co_await LingeringClose(loopback.ours, {5s, 10s});
      },
      asio::use_future);
  std::string received;
  error_code ec;
  std::array<char, 16 * 1024> buffer;
  while (!ec) {
    const std::size_t n = loopback.theirs.read_some(asio::buffer(buffer), ec);
    received.append(buffer.data(), n);
  }
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
  EXPECT_EQ(received.size(), reply.size());
  EXPECT_EQ(received, reply);
  loopback.theirs.close();
  EXPECT_EQ(closing.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace quarl::stream
