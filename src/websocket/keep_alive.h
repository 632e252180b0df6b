// Keeps an idle WebSocket connection open through proxies and ends one whose peer is gone.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>

namespace quarl::websocket {

// Pings every `interval`, so that idle time-outs of proxies on the way do not cut the connection,
// and closes it once nothing at all has come from the peer for three intervals (a dead peer) or a
// write has made no progress for three intervals (a peer that stopped reading, whose answer to a
// ping would queue behind the data it does not read). `timer` belongs to `conn`, which cancels it
// when it closes.
template <typename Connection>
boost::asio::awaitable<void> KeepAlive(std::shared_ptr<Connection> conn,
                                       boost::asio::steady_timer& timer,
                                       std::chrono::steady_clock::duration interval) {
  using Clock = std::chrono::steady_clock;
  auto lastHeard = Clock::now();
  auto lastWriteProgress = lastHeard;
  auto seen = conn->CurrentActivity();
  while (!conn->IsClosing()) {
    timer.expires_after(interval);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec || conn->IsClosing()) break;
    const auto now = Clock::now();
    const auto activity = conn->CurrentActivity();
    // Input waiting in the socket counts too: the reader may be held up writing elsewhere.
    if (activity.socketReads != seen.socketReads || activity.inputWaiting) lastHeard = now;
    if (!activity.writing || activity.writesDone != seen.writesDone) lastWriteProgress = now;
    seen = activity;
    if (now - lastHeard >= 3 * interval || now - lastWriteProgress >= 3 * interval) {
      co_await conn->Close();
      break;
    }
    // Waits for a write under way at most one interval; a stuck one is caught above.
    co_await conn->Ping(now + interval);
  }
}

}  // namespace quarl::websocket
