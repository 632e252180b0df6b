// One writer at a time on a WebSocket connection: data writes, the reader's answers to pings and
// close frames, keep-alive pings and the closing frame take turns, in the order they asked.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <optional>
#include <utility>

namespace quarl::websocket {

namespace asio = boost::asio;

class WriteLock {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Holding the lock; letting go of it when destroyed, however the holder's task ends.
  class Held {
   public:
    explicit Held(WriteLock& lock) : lock_(&lock) {}
    Held(Held&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (lock_) lock_->Release();
    }

   private:
    WriteLock* lock_;
  };

  // The executor of the connection: every user of the lock runs on it.
  explicit WriteLock(asio::any_io_executor executor);

  // Waits for the lock until `deadline`; nothing once the deadline has passed.
  asio::awaitable<std::optional<Held>> Acquire(Deadline deadline = Deadline::max());

  bool IsHeld() const { return held_; }

 private:
  void Release();

  // Unbuffered: a release hands the lock straight to the first waiter, if any. (A buffered
  // channel would do as a semaphore, but in Boost 1.81 a cancelled wait on one leaves it unable
  // to take a value.)
  asio::experimental::channel<void(boost::system::error_code)> handOver_;
  bool held_ = false;
};

}  // namespace quarl::websocket
