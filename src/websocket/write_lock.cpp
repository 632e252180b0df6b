#include "websocket/write_lock.h"

#include "stream/deadline.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <tuple>

namespace quarl::websocket {

asio::awaitable<std::optional<WriteLock::Held>> WriteLock::Acquire(Deadline deadline) {
  if (!held_) {
    held_ = true;
    heldSince_ = std::chrono::steady_clock::now();
    co_return Held(*this);
  }
  // A named local: GCC 12 mishandles a co_await inside the waiter's initializer.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Waiter waiter{asio::steady_timer(executor, Deadline::max())};
  waiters_.push_back(&waiter);
  struct Leave {
    std::vector<Waiter*>& waiters;
    Waiter* waiter;
    ~Leave() { std::erase(waiters, waiter); }
  } leave{waiters_, &waiter};
  auto woken = waiter.wake.async_wait(asio::as_tuple(asio::use_awaitable));
  auto bounded = stream::WithDeadline(std::move(woken), deadline);
  // Woken or out of time, what counts is whether the lock was handed over.
  static_cast<void>(co_await std::move(bounded));
  // Handed over just as the deadline passed still counts: the lock must not be dropped.
  if (!waiter.handedOver) co_return std::nullopt;
  co_return Held(*this);  // still held: handed over by the last holder
}

void WriteLock::Release() {
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.erase(waiters_.begin());
  next->handedOver = true;
  heldSince_ = std::chrono::steady_clock::now();
  // An expired timer, not a cancelled wait: the waiter's wait may not have begun yet.
  next->wake.expires_at(Deadline::min());
}

}  // namespace quarl::websocket
