// Closing a TCP socket so that the peer still reads everything that was sent to it.
#pragma once

#include "stream/error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>

namespace quarl::stream {

namespace asio = boost::asio;

// A socket closed while input waits unread makes the system answer with a reset, and a reset
// can cost the peer the bytes it had not read yet (a final reply, the last relayed bytes). So
// the sending side is shut first, what still arrives is read and thrown away for a while, and
// only then is the socket closed (as nginx's lingering close does).
struct LingerLimits {
  std::chrono::steady_clock::duration betweenReads = std::chrono::seconds(5);
  std::chrono::steady_clock::duration total = std::chrono::seconds(30);
};

// A relayed connection's peer reads our last bytes at once or not at all, and one that goes on
// sending (a backend in the middle of a download) should learn soon that nobody listens.
inline constexpr LingerLimits RelayLinger{std::chrono::seconds(2), std::chrono::seconds(5)};

// Ends with the socket closed: when the peer has closed its side, after `betweenReads` without
// input, or after `total`. Closing the socket from elsewhere ends it at once.
template <typename StreamSocket>
asio::awaitable<void> LingeringClose(StreamSocket& socket, LingerLimits limits = {}) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
  error_code ec;
  socket.shutdown(asio::socket_base::shutdown_send, ec);
  if (!ec) {
    const auto giveUp = std::chrono::steady_clock::now() + limits.total;
    asio::steady_timer timer(socket.get_executor());
    std::array<char, 2048> discarded;
    for (;;) {
      timer.expires_at(std::min(giveUp, std::chrono::steady_clock::now() + limits.betweenReads));
      auto outcome = co_await (socket.async_read_some(asio::buffer(discarded), asTuple) ||
                               timer.async_wait(asTuple));
      if (outcome.index() == 1 || std::get<0>(std::get<0>(outcome))) break;
    }
  }
  socket.close(ec);
}

}  // namespace quarl::stream
