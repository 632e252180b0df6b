// Keeps an idle WebSocket connection open through proxies and ends one whose peer is gone.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <memory>

namespace quarl::websocket {

// Pings every `interval`, so that idle time-outs of proxies on the way do not cut the connection,
// and closes it once nothing at all has come from the peer for three intervals (a dead peer) or a
// write has made no progress for three intervals (a peer that stopped reading, whose answer to a
// ping would queue behind the data it does not read). A ping waits for the write lock until the
// next one is due, never longer: one that does not get it is skipped, the stall is what counts.
// `timer` belongs to `conn`, which cancels it when it closes.
template <typename Connection>
boost::asio::awaitable<void> KeepAlive(std::shared_ptr<Connection> conn,
                                       boost::asio::steady_timer& timer,
                                       std::chrono::steady_clock::duration interval) {
  using Clock = std::chrono::steady_clock;
  const auto limit = 3 * interval;
  auto lastHeard = Clock::now();
  auto nextPing = lastHeard + interval;
  auto seen = conn->CurrentActivity();
  // Nothing is due before the first ping: the first look is then.
  timer.expires_at(nextPing);
  if (auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)); ec)
    co_return;
  while (!conn->IsClosing()) {
    const auto now = Clock::now();
    const auto activity = conn->CurrentActivity();
    // Input waiting in the socket counts too: the reader may be held up writing elsewhere.
    if (activity.socketReads != seen.socketReads || activity.inputWaiting) lastHeard = now;
    seen = activity;
    const auto stalledSince = activity.writeProgress.value_or(now);
    if (now - lastHeard >= limit || now - stalledSince >= limit) {
      // A write that has not moved for an interval would hold the close frame back for good.
      co_await conn->CloseUnresponsive(now - stalledSince >= interval);
      break;
    }
    const bool pingDue = now >= nextPing;
    if (pingDue) nextPing = now + interval;
    // Checked again when a limit is reached, not at the next ping after it.
    const auto wake = std::min(nextPing, std::min(lastHeard, stalledSince) + limit);
    if (pingDue) {
      co_await conn->Ping(wake);
      continue;
    }
    timer.expires_at(wake);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) break;
  }
}

}  // namespace quarl::websocket
