#include "websocket/write_lock.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarl::websocket {

WriteLock::WriteLock(asio::any_io_executor executor) : handOver_(std::move(executor)) {}

asio::awaitable<std::optional<WriteLock::Held>> WriteLock::Acquire(Deadline deadline) {
  if (!held_) {
    held_ = true;
    co_return Held(*this);
  }
  // Every result of the group counts: the lock may be handed over just as the deadline passes,
  // and a lock handed over must not be dropped.
  asio::steady_timer timer(handOver_.get_executor(), deadline);
  auto [order, handOverError, timerError] =
      co_await asio::experimental::make_parallel_group(handOver_.async_receive(asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (handOverError) co_return std::nullopt;
  co_return Held(*this);  // still held: handed over by the last holder
}

void WriteLock::Release() {
  if (!handOver_.try_send(boost::system::error_code{})) held_ = false;
}

}  // namespace quarl::websocket
