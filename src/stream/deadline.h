// The one way a wait is bounded: an operation raced against a timer.
#pragma once

#include "stream/error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <utility>

namespace quarl::stream {

using Clock = std::chrono::steady_clock;

// The error of a wait that reached its deadline.
inline Error TimedOut() {
  return Error(boost::asio::error::timed_out);
}

// Runs `operation` until it completes or `deadline` passes. On the deadline the operation is
// cancelled (through its cancellation slot) and the result is TimedOut(); the operation's own
// outcome is its value otherwise. The clock is read again when the operation completes: one
// that completed at once after the deadline (a peer that never stops sending keeps every read
// ready) is reported as timed out too, so a loop of such waits ends all the same.
template <typename T>
boost::asio::awaitable<Result<T>> WithDeadline(boost::asio::awaitable<T> operation,
                                               Clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (Clock::now() >= deadline) co_return TimedOut();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  auto outcome = co_await (std::move(operation) ||
                           timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (outcome.index() == 1 || Clock::now() >= deadline) co_return TimedOut();
  co_return Result<T>(std::get<0>(std::move(outcome)));
}

// As above, for a deadline `timeout` from now.
template <typename T>
boost::asio::awaitable<Result<T>> WithTimeout(boost::asio::awaitable<T> operation,
                                              Clock::duration timeout) {
  return WithDeadline(std::move(operation), Clock::now() + timeout);
}

// An operation that yields nothing (awaitable<void>) is bounded the same way; its Result's value
// is Done.
struct Done {};

inline boost::asio::awaitable<Done> Completion(boost::asio::awaitable<void> operation) {
  co_await std::move(operation);
  co_return Done{};
}

inline boost::asio::awaitable<Result<Done>> WithDeadline(boost::asio::awaitable<void> operation,
                                                         Clock::time_point deadline) {
  return WithDeadline(Completion(std::move(operation)), deadline);
}

inline boost::asio::awaitable<Result<Done>> WithTimeout(boost::asio::awaitable<void> operation,
                                                        Clock::duration timeout) {
  return WithDeadline(Completion(std::move(operation)), Clock::now() + timeout);
}

}  // namespace quarl::stream
