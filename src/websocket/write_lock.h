// One writer at a time on a WebSocket connection: data writes, the reader's answers to pings and
// close frames, keep-alive pings and the closing frame take turns, in the order they asked.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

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

  // Waits for the lock until `deadline`; nothing once the deadline has passed. Every user of the
  // lock runs on the connection's executor, on which a waiter waits.
  asio::awaitable<std::optional<Held>> Acquire(Deadline deadline = Deadline::max());

  bool IsHeld() const { return held_; }
  // When the current holder took the lock (meaningful while it is held).
  Deadline HeldSince() const { return heldSince_; }

 private:
  void Release();

  // A task waiting for the lock, in its own frame until it is handed the lock or gives up.
  struct Waiter {
    asio::steady_timer wake;  // expires only when the lock is handed over
    bool handedOver = false;
  };

  bool held_ = false;
  Deadline heldSince_;
  // First come, first served. A waiter takes itself off however its wait ends, so the list only
  // ever names live waiters. (Not an Asio channel: in Boost 1.81 a channel's shutdown leaves it
  // believing its abandoned waiters still wait, and a release at shutdown would follow them.)
  std::vector<Waiter*> waiters_;
};

}  // namespace quarl::websocket
