#include "websocket/write_lock.h"

#include "support/io_runner.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <string>

namespace quarl::websocket {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Lets every task that is ready run before going on.
asio::awaitable<void> LetOthersRun() {
  for (int i = 0; i < 10; ++i) co_await asio::post(asio::use_awaitable);
}

// Takes the lock, notes its name, holds the lock for a few turns of the loop.
asio::awaitable<void> TakeTurn(WriteLock& lock, std::string& order, char name) {
  auto held = co_await lock.Acquire();
  order += name;
  co_await LetOthersRun();
}

asio::awaitable<void> TryUntil(WriteLock& lock, Clock::time_point deadline) {
  auto held = co_await lock.Acquire(deadline);
}

TEST(WriteLock, WaitersTakeTurnsInTheOrderTheyAsked) {
  // One thread: the lock lives on one connection's executor.
  testing::IoRunner io(1);
  WriteLock lock;
  std::string order;
  io.Run([&]() -> asio::awaitable<void> {
    auto held = co_await lock.Acquire();
    for (char name : std::string("abc")) {
      asio::co_spawn(io.Executor(), TakeTurn(lock, order, name), asio::detached);
      co_await LetOthersRun();  // each waiter queues before the next one starts
    }
    EXPECT_TRUE(lock.IsHeld());
    EXPECT_EQ(order, "");
  }());
  io.Run([&]() -> asio::awaitable<void> {
    while (order.size() < 3) co_await LetOthersRun();
    auto held = co_await lock.Acquire(Clock::now() + 1s);
    EXPECT_TRUE(held.has_value());
  }());
  EXPECT_EQ(order, "abc");
}

TEST(WriteLock, AWaiterGivesUpAtItsDeadlineAndTheLockIsNotLost) {
  testing::IoRunner io(1);
  WriteLock lock;
  io.Run([&]() -> asio::awaitable<void> {
    {
      auto held = co_await lock.Acquire();
      const auto started = Clock::now();
      auto late = co_await lock.Acquire(started + 50ms);
      EXPECT_FALSE(late.has_value());
      EXPECT_GE(Clock::now() - started, 50ms);
    }
    EXPECT_FALSE(lock.IsHeld());
    // Released just as a waiter's deadline passes: whoever wins, the token survives.
    for (int round = 0; round < 50; ++round) {
      std::optional<WriteLock::Held> held = co_await lock.Acquire();
      asio::co_spawn(io.Executor(), TryUntil(lock, Clock::now()), asio::detached);
      co_await asio::post(asio::use_awaitable);
      held.reset();
      co_await LetOthersRun();
    }
    auto last = co_await lock.Acquire(Clock::now() + 1s);
    EXPECT_TRUE(last.has_value());
  }());
}

asio::awaitable<void> HoldAndSleep(WriteLock& lock) {
  auto held = co_await lock.Acquire();
  asio::steady_timer sleep(co_await asio::this_coro::executor, 1h);
  co_await sleep.async_wait(asio::use_awaitable);
}

TEST(WriteLock, AHolderAndAWaiterEndWithTheirEventLoop) {
  std::optional<WriteLock> lock;
  {
    asio::io_context io;
    lock.emplace();
    asio::co_spawn(io, HoldAndSleep(*lock), asio::detached);
    asio::co_spawn(io, TryUntil(*lock, Clock::now() + 1h), asio::detached);
    io.poll();
    EXPECT_TRUE(lock->IsHeld());
  }  // the loop's end destroys both frames, in whatever order its services choose
}

}  // namespace
}  // namespace quarl::websocket
