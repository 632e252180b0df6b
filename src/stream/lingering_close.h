// Closing a TCP socket so that the peer still reads everything that was sent to it.
#pragma once

#include "stream/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <memory>

namespace quarl::stream {

namespace asio = boost::asio;

struct LingerLimits {
  std::chrono::steady_clock::duration betweenReads = std::chrono::seconds(5);
  std::chrono::steady_clock::duration total = std::chrono::seconds(30);
};

// A relayed connection's peer reads our last bytes at once or not at all, and one that goes on
// sending (a backend in the middle of a download) should learn soon that nobody listens.
inline constexpr LingerLimits RelayLinger{std::chrono::seconds(2), std::chrono::seconds(5)};

// A socket closed while input waits unread makes the system answer with a reset, and a reset
// can cost the peer the bytes it had not read yet (a final reply, the last relayed bytes). So
// the sending side is shut first, what still arrives is read and thrown away for a while, and
// only then is the socket closed (as nginx's lingering close does). The wait ends when the
// peer closes its side, after `betweenReads` without input, after `total`, or when the socket
// is closed from elsewhere. (A peer that has ended its side already needs none of this: nothing
// more can come from it, and a plain close is enough.)
template <typename StreamSocket>
asio::awaitable<void> LingeringClose(StreamSocket& socket, LingerLimits limits = {}) {
  error_code ec;
  socket.shutdown(asio::socket_base::shutdown_send, ec);
  if (!ec) {
    const auto giveUp = std::chrono::steady_clock::now() + limits.total;
    asio::steady_timer timer(socket.get_executor());
    std::array<char, 2048> discarded;
    for (;;) {
      timer.expires_at(std::min(giveUp, std::chrono::steady_clock::now() + limits.betweenReads));
      auto [order, readError, n, timerError] =
          co_await asio::experimental::make_parallel_group(
              socket.async_read_some(asio::buffer(discarded), asio::deferred),
              timer.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (order[0] == 1 || readError) break;
    }
  }
  socket.close(ec);
}

// Ends a relayed connection's socket, which `owner` keeps alive until it is closed: reads and
// writes pending on it fail at once; it closes at once when the peer has ended its side
// (nothing more can come from it), else after a lingering close with RelayLinger.
inline void EndRelayedSocket(std::shared_ptr<void> owner, asio::ip::tcp::socket& socket,
                             bool peerEnded) {
  error_code ignored;
  if (peerEnded) {
    socket.close(ignored);
    return;
  }
  socket.cancel(ignored);
  asio::co_spawn(
      socket.get_executor(),
      [owner = std::move(owner), &socket]() -> asio::awaitable<void> {
        co_await LingeringClose(socket, RelayLinger);
      },
      asio::detached);
}

}  // namespace quarl::stream
