// Closing a TCP socket so that the peer still reads everything that was sent to it.
#pragma once

#include "stream/buffer_cache.h"
#include "stream/deadline.h"
#include "stream/error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace quarl::stream {

namespace asio = boost::asio;

struct LingerLimits {
  std::chrono::steady_clock::duration betweenReads = std::chrono::seconds(5);
  std::chrono::steady_clock::duration total = std::chrono::seconds(30);
  // What is thrown away before the close, in bytes: far more than a peer still sends while our
  // last bytes reach it, so one that goes on is not waiting for them (without it, a flood kept a
  // core busy for the whole `total`: 128 GB in 30 s over loopback).
  std::size_t mostBytes = 4 << 20;
};

// A relayed connection's peer reads our last bytes at once or not at all, and one that goes on
// sending (a backend in the middle of a download) should learn soon that nobody listens.
inline constexpr LingerLimits RelayLinger{std::chrono::seconds(2), std::chrono::seconds(5)};

// Throws away what has arrived, without waiting, and counts it down from `left`; false once the
// peer has ended its side, the socket has failed or `left` is used up. The buffer is big, so that a
// peer that goes on sending costs few system calls, and borrowed from the thread only while bytes
// are in hand: a lingering close that waits holds none, so thousands of them at once cost no
// memory. The reads of one call are bounded, so that a fast peer cannot keep the thread from its
// other work.
template <typename StreamSocket>
bool DiscardArrived(StreamSocket& socket, std::size_t& left) {
  constexpr std::size_t DiscardBufferSize = 64 * 1024;
  constexpr int MostReadsAtOnce = 16;
  const auto buffer = BufferCache<DiscardBufferSize, 1>::Take();
  for (int reads = 0; reads < MostReadsAtOnce; ++reads) {
    error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(buffer.get(), DiscardBufferSize), ec);
    if (ec) return ec == asio::error::would_block;
    left -= std::min(left, n);
    if (left == 0) return false;
    if (n < DiscardBufferSize) break;  // the socket is empty for now
  }
  return true;
}

// A socket closed while input waits unread makes the system answer with a reset, and a reset
// can cost the peer the bytes it had not read yet (a final reply, the last relayed bytes). So
// the sending side is shut first, what still arrives is read and thrown away for a while, and
// only then is the socket closed (as nginx's lingering close does). The wait ends when the
// peer closes its side, after `betweenReads` without input, after `total` or `mostBytes`
// (however busy the peer is), or when the socket is closed from elsewhere. (A peer that has ended
// its side already needs none of this: nothing more can come from it, and a plain close is enough.)
template <typename StreamSocket>
asio::awaitable<void> LingeringClose(StreamSocket& socket, LingerLimits limits = {}) {
  error_code ec;
  socket.shutdown(asio::socket_base::shutdown_send, ec);
  // DiscardArrived must never block.
  if (!ec && !socket.non_blocking()) socket.non_blocking(true, ec);
  if (!ec) {
    const auto giveUp = Clock::now() + limits.total;
    std::size_t left = limits.mostBytes;
    for (;;) {
      auto readable =
          socket.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
      auto [waited, waitError] = co_await WithDeadline(
          std::move(readable), std::min(giveUp, Clock::now() + limits.betweenReads));
      if (waitError || std::get<0>(waited) || !DiscardArrived(socket, left)) break;
    }
  }
  socket.close(ec);
}

// Ends a relayed connection's socket, which it takes over: reads and writes pending on it in
// other tasks fail at once; it closes at once when the peer has ended its side (nothing more
// can come from it), else after a lingering close with RelayLinger, in a task that owns it.
template <typename StreamSocket>
void EndRelayedSocket(StreamSocket socket, bool peerEnded) {
  error_code ignored;
  if (peerEnded) {
    socket.close(ignored);
    return;
  }
  socket.cancel(ignored);
  auto executor = socket.get_executor();
  asio::co_spawn(
      executor,
      [](StreamSocket owned) -> asio::awaitable<void> {
        co_await LingeringClose(owned, RelayLinger);
      }(std::move(socket)),
      asio::detached);
}

}  // namespace quarl::stream
