// A wake-up for one waiting task, raised from any thread.
#pragma once

#include <boost/system/error_code.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarl::runtime {

namespace asio = boost::asio;
using boost::system::error_code;

// Raises while nobody waits are kept as one, so a waiter that checks its condition, then waits,
// never misses a change made in between. The waiter re-checks its condition after each wake-up.
// A cancelled Wait ends the signal's use: in Boost 1.81 a buffered channel whose waiter was
// cancelled cannot take a value any more, so later raises would be lost.
class Signal {
 public:
  explicit Signal(asio::any_io_executor executor) : channel_(std::move(executor), 1) {}

  void Raise() { channel_.try_send(error_code{}); }
  asio::awaitable<void> Wait() {
    co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
  }

 private:
  asio::experimental::concurrent_channel<void(error_code)> channel_;
};

}  // namespace quarl::runtime
