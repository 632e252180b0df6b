#include "stream/deadline.h"

#include "support/io_runner.h"
#include "support/loopback.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace quarl::stream {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// What became of the bounded operation: whether it ran, and how its read ended.
struct Probe {
  bool started = false;
  std::optional<error_code> ended;
};

asio::awaitable<std::size_t> ProbedRead(asio::ip::tcp::socket& socket, Probe& probe) {
  probe.started = true;
  std::array<char, 16> buffer;
  auto [ec, n] =
      co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
  probe.ended = ec;
  co_return n;
}

struct DeadlineCase {
  std::string name;
  bool peerSends;  // the read has a byte waiting, or waits for ever
  Clock::duration deadlineFromNow;
  bool timesOut;
  bool starts;
  std::optional<error_code> readEnds;  // as the read itself saw it, when it ran
};

class DeadlineTest : public ::testing::TestWithParam<DeadlineCase> {
 protected:
  testing::IoRunner io;
};

TEST_P(DeadlineTest, BoundsARead) {
  const auto& c = GetParam();
  testing::Loopback loopback(io.Executor());
  if (c.peerSends) asio::write(loopback.theirs, asio::buffer("!", 1));
  Probe probe;
  auto [n, error] =
      io.Run(WithDeadline(ProbedRead(loopback.ours, probe), Clock::now() + c.deadlineFromNow));
  EXPECT_EQ(error == asio::error::timed_out, c.timesOut) << error.Message();
  if (!c.timesOut) {
    EXPECT_FALSE(error) << error.Message();
    EXPECT_EQ(n, 1u);
  }
  EXPECT_EQ(probe.started, c.starts);
  EXPECT_EQ(probe.ended, c.readEnds);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeadlineTest,
    ::testing::Values(DeadlineCase{"CompletesBefore", true, 5s, false, true, error_code{}},
                      // Cancelled through its slot: the read itself sees the cancellation.
                      DeadlineCase{"NeverCompletes", false, 200ms, true, true,
                                   error_code(asio::error::operation_aborted)},
                      DeadlineCase{"AlreadyPassed", true, -1s, true, false, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(WithDeadline, AVoidOperationYieldsDone) {
  testing::IoRunner io;
  bool ran = false;
  auto operation = [&ran]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  };
  auto [done, error] = io.Run(WithTimeout(operation(), 5s));
  EXPECT_FALSE(error) << error.Message();
  EXPECT_TRUE(ran);
}

TEST(WithDeadline, AnExceptionBeforeTheDeadlinePassesOn) {
  testing::IoRunner io;
  auto operation = []() -> asio::awaitable<int> {
    throw std::runtime_error("broken");
    co_return 0;
  };
  EXPECT_THROW(io.Run(WithTimeout(operation(), 5s)), std::runtime_error);
}

// Every read of a peer that never stops sending completes at once, so the timer never wins the
// race: the total deadline holds only because the clock is read again on completion.
TEST(WithDeadline, ALoopOfReadyReadsEndsAtItsDeadline) {
  // One thread: a read that completes at once then always runs before the timer.
  testing::IoRunner io(1);
  testing::IoRunner peerIo(1);
  testing::Loopback loopback(io.Executor(), peerIo.Executor());
  loopback.MakeRoomForAFlood();
  auto sending = asio::co_spawn(peerIo.Executor(), testing::SendWithoutEnd(loopback.theirs, 60s),
                                asio::use_future);
  std::this_thread::sleep_for(200ms);  // filled before the reads begin
  constexpr auto Total = 500ms;
  auto readUntil = [&]() -> asio::awaitable<std::size_t> {
    const auto giveUp = Clock::now() + Total;
    std::array<char, 2048> buffer;
    std::size_t reads = 0;
    for (;;) {
      auto reading =
          loopback.ours.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      auto [read, error] = co_await WithDeadline(std::move(reading), giveUp);
      if (error) break;
      EXPECT_FALSE(std::get<0>(read));
      ++reads;
    }
    co_return reads;
  };
  const auto started = Clock::now();
  const std::size_t reads = io.Run(readUntil());
  const auto elapsed = Clock::now() - started;
  EXPECT_GT(reads, 0u);
  EXPECT_GE(elapsed, Total);
  EXPECT_LT(elapsed, Total + 3s);
  loopback.ours.close();
  EXPECT_EQ(sending.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace quarl::stream
