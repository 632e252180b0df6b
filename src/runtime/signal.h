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
// Two faults of Boost 1.81's buffered channels bound its use: a cancelled Wait ends it (the
// channel cannot take a value any more, so later raises are lost), and a Raise after the event
// loop's shutdown abandoned a pending Wait follows a waiter that is gone (a Raise from a frame
// that the shutdown destroys can meet that). Every Wait in this program is cancelled at most at
// its end; a use that needs more wants a wake-up of its own, as websocket::WriteLock has.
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
