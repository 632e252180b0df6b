// Keeps an idle WebSocket connection open through proxies and ends one whose peer is gone.
#pragma once

#include "stream/watch_schedule.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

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
//
// A member of the connection it watches. Between looks it waits in its event loop's
// stream::WatchSchedule and holds the connection; an idle connection's keep-alive costs no
// coroutine, no timer and no pending operation. A ping or the close runs as a task of its own
// while it lasts, then the watch goes on.
template <typename Connection>
class KeepAlive final : public stream::WatchSchedule::Watch {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts watching `conn`, whose member this is.
  void Start(std::shared_ptr<Connection> conn, Clock::duration interval) {
    const auto now = Clock::now();
    interval_ = interval;
    lastHeard_ = now;
    nextPing_ = now + interval;
    seenReads_ = conn->CurrentActivity().socketReads;
    schedule_ = &stream::WatchSchedule::Of(conn->GetExecutor());
    // Nothing is due before the first ping: the first look is then.
    LookAt(std::move(conn), nextPing_);
  }

  // The connection is closing: no more looks. Called on the connection's loop; a ping under way
  // sees the connection closing when it ends.
  void Stop() {
    // Not waiting: never started, or a look under way, which sees the connection closing.
    if (schedule_ == nullptr || !schedule_->Remove(*this)) return;
    // Let go of the connection later, as a cancelled wait's handler would: the caller may be
    // the connection's last holder but one.
    auto conn = std::move(conn_);
    auto executor = conn->GetExecutor();
    boost::asio::post(executor, [conn = std::move(conn)] {});
  }

 private:
  void Run() override { Check(std::move(conn_)); }
  void Abandon() override { conn_.reset(); }

  // One look at the connection: close it, ping it, or wait for the next look.
  void Check(std::shared_ptr<Connection> conn) {
    if (conn->IsClosing()) return;
    const auto limit = 3 * interval_;
    const auto now = Clock::now();
    const auto activity = conn->CurrentActivity();
    // Input waiting in the socket counts too: the reader may be held up writing elsewhere.
    if (activity.socketReads != seenReads_ || activity.inputWaiting) lastHeard_ = now;
    seenReads_ = activity.socketReads;
    const auto stalledSince = activity.writeProgress.value_or(now);
    auto executor = conn->GetExecutor();
    if (now - lastHeard_ >= limit || now - stalledSince >= limit) {
      // A write that has not moved for an interval would hold the close frame back for good.
      const bool writeStuck = now - stalledSince >= interval_;
      boost::asio::co_spawn(
          executor,
          [conn = std::move(conn), writeStuck]() -> boost::asio::awaitable<void> {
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
          [this, conn = std::move(conn), wake]() mutable -> boost::asio::awaitable<void> {
            co_await conn->Ping(wake);
            Check(std::move(conn));
          },
          boost::asio::detached);
      return;
    }
    LookAt(std::move(conn), wake);
  }

  void LookAt(std::shared_ptr<Connection> conn, Clock::time_point wake) {
    auto executor = conn->GetExecutor();
    conn_ = std::move(conn);
    schedule_->Add(*this, wake, executor);
  }

  std::shared_ptr<Connection> conn_;  // while waiting: the connection is held
  stream::WatchSchedule* schedule_ = nullptr;
  Clock::duration interval_{};
  Clock::time_point lastHeard_;
  Clock::time_point nextPing_;
  std::uint64_t seenReads_ = 0;
};

}  // namespace quarl::websocket
