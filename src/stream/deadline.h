// The one way a wait is bounded: an operation raced against a timer.
//
// On the deadline the operation is cancelled through its cancellation slot. Every operation this
// process bounds supports that (Asio sockets, timers and channels, Beast's HTTP operations, the
// TLS stream's), so the wait ends at the deadline. A stream whose operation was cancelled half
// way (a frame or a TLS record partly written) is in no state to be used again: on TimedOut the
// caller closes it. Work that cannot be cancelled (the system's resolver) runs in a task of its
// own and hands its answer over a channel, and the wait for the channel is what is bounded.
#pragma once

#include "stream/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace quarl::stream {

using Clock = std::chrono::steady_clock;

// The error of a wait that reached its deadline.
inline Error TimedOut() {
  return Error(boost::asio::error::timed_out);
}

// The value of a bounded operation that yields nothing (awaitable<void>).
struct Done {};

template <typename T>
using Bounded = std::conditional_t<std::is_void_v<T>, Done, T>;

// Runs `operation` until it completes or `deadline` passes. On the deadline the operation is
// cancelled and the result is TimedOut(); otherwise the operation's own value (Done for void).
// An exception the operation throws before the deadline passes on; one it throws as it is
// cancelled is part of its cancellation. A deadline already passed does not start the
// operation. The clock is read again when the operation completes: one that completed at once
// after the deadline (a peer that never stops sending keeps every read ready, and a ready
// operation always wins the race against the timer) is reported as timed out too, so a loop of
// such waits ends all the same.
template <typename T>
boost::asio::awaitable<Result<Bounded<T>>> WithDeadline(boost::asio::awaitable<T> operation,
                                                        Clock::time_point deadline) {
  namespace asio = boost::asio;
  using Value = Bounded<T>;
  // Spelled out: a T made from an Error (an awaitable<Error>) must not take the error as value.
  const auto failed = [](Error error) { return Result<Value>(Value{}, std::move(error)); };
  if (Clock::now() >= deadline) co_return failed(TimedOut());
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  // A group of deferred operations: the timer needs no coroutine of its own.
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, std::move(operation), asio::deferred),
      timer.async_wait(asio::deferred));
  // A named local: GCC 12 mishandles temporaries with destructors inside co_await.
  auto first = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The timer completes first with an error only when this wait itself was cancelled.
  const auto outcome = [&](auto& order, std::exception_ptr& thrown,
                           const error_code& timerError) -> std::optional<Error> {
    if (order[0] == 1) return timerError ? Error(timerError) : TimedOut();
    if (thrown) std::rethrow_exception(thrown);
    if (Clock::now() >= deadline) return TimedOut();
    return std::nullopt;
  };
  if constexpr (std::is_void_v<T>) {
    auto [order, thrown, timerError] = co_await std::move(first);
    if (auto error = outcome(order, thrown, timerError)) co_return failed(std::move(*error));
    co_return Result<Value>(Done{}, Error{});
  } else {
    auto [order, thrown, value, timerError] = co_await std::move(first);
    if (auto error = outcome(order, thrown, timerError)) co_return failed(std::move(*error));
    co_return Result<Value>(std::move(value), Error{});
  }
}

// As above, for a deadline `timeout` from now.
template <typename T>
boost::asio::awaitable<Result<Bounded<T>>> WithTimeout(boost::asio::awaitable<T> operation,
                                                       Clock::duration timeout) {
  return WithDeadline(std::move(operation), Clock::now() + timeout);
}

// For an operation whose outcome is a tuple led by its error code (an Asio operation awaited
// with as_tuple): the same tuple, with timed_out for the error on the deadline, so that a caller
// reading `auto [ec, n] = ...` handles the deadline as any other failure.
template <typename... Values>
boost::asio::awaitable<std::tuple<error_code, Values...>> WithDeadlineAsTuple(
    boost::asio::awaitable<std::tuple<error_code, Values...>> operation,
    Clock::time_point deadline) {
  auto bounded = WithDeadline(std::move(operation), deadline);
  auto [outcome, timeoutError] = co_await std::move(bounded);
  if (!timeoutError) co_return std::move(outcome);
  co_return std::tuple<error_code, Values...>(timeoutError.Code(), Values{}...);
}

}  // namespace quarl::stream
