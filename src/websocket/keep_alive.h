// Keeps an idle WebSocket connection open through proxies and ends one whose peer is gone.
#pragma once

#include "stream/long_wait.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

namespace quarl::websocket {

// Pings every `interval`, so that idle time-outs of proxies on the way do not cut the connection,
// and closes it once nothing at all has come from the peer for three intervals (a dead peer) or a
// write has made no progress for three intervals (a peer that stopped reading, whose answer to a
// ping would queue behind the data it does not read). A ping waits for the write lock until the
// next one is due, never longer: one that does not get it is skipped, the stall is what counts.
// `timer` belongs to `conn`, which cancels it when it closes.
//
// Between checks the watch is only the timer's handler, which holds the connection and the few
// figures below: an idle connection's keep-alive costs no coroutine. A ping or the close runs as
// a task of its own while it lasts, then the watch goes on.
template <typename Connection>
class KeepAlive {
 public:
  using Clock = std::chrono::steady_clock;

  static void Start(std::shared_ptr<Connection> conn, boost::asio::steady_timer& timer,
                    Clock::duration interval) {
    const auto now = Clock::now();
    auto seen = conn->CurrentActivity().socketReads;
    // Nothing is due before the first ping: the first look is then.
    KeepAlive{std::move(conn), &timer, interval, now, now + interval, seen}.LookAt(now + interval);
  }

 private:
  KeepAlive(std::shared_ptr<Connection> conn, boost::asio::steady_timer* timer,
            Clock::duration interval, Clock::time_point lastHeard, Clock::time_point nextPing,
            std::uint64_t seenReads)
      : conn_(std::move(conn)),
        timer_(timer),
        interval_(interval),
        lastHeard_(lastHeard),
        nextPing_(nextPing),
        seenReads_(seenReads) {}

  // One look at the connection: close it, ping it, or set the timer for the next look.
  void Check() {
    if (conn_->IsClosing()) return;
    const auto limit = 3 * interval_;
    const auto now = Clock::now();
    const auto activity = conn_->CurrentActivity();
    // Input waiting in the socket counts too: the reader may be held up writing elsewhere.
    if (activity.socketReads != seenReads_ || activity.inputWaiting) lastHeard_ = now;
    seenReads_ = activity.socketReads;
    const auto stalledSince = activity.writeProgress.value_or(now);
    auto executor = timer_->get_executor();
    if (now - lastHeard_ >= limit || now - stalledSince >= limit) {
      // A write that has not moved for an interval would hold the close frame back for good.
      const bool writeStuck = now - stalledSince >= interval_;
      boost::asio::co_spawn(
          executor,
          [conn = std::move(conn_), writeStuck]() -> boost::asio::awaitable<void> {
            co_await conn->CloseUnresponsive(writeStuck);
          },
          boost::asio::detached);
      return;
    }
    const bool pingDue = now >= nextPing_;
    if (pingDue) nextPing_ = now + interval_;
    // Checked again when a limit is reached, not at the next ping after it.
    const auto wake = std::min(nextPing_, std::min(lastHeard_, stalledSince) + limit);
    if (pingDue) {
      boost::asio::co_spawn(
          executor,
          [watch = std::move(*this), wake]() mutable -> boost::asio::awaitable<void> {
            co_await watch.conn_->Ping(wake);
            watch.Check();
          },
          boost::asio::detached);
      return;
    }
    LookAt(wake);
  }

  // Sets the timer for the next look.
  void LookAt(Clock::time_point wake) {
    timer_->expires_at(wake);
    timer_->async_wait(
        stream::LongWait([watch = std::move(*this)](const boost::system::error_code& ec) mutable {
          if (!ec) watch.Check();
        }));
  }

  std::shared_ptr<Connection> conn_;
  boost::asio::steady_timer* timer_;
  Clock::duration interval_;
  Clock::time_point lastHeard_;
  Clock::time_point nextPing_;
  std::uint64_t seenReads_;
};

}  // namespace quarl::websocket
