#include "proxy_protocol/reader.h"

#include "stream/deadline.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace quarl::proxy_protocol {

asio::awaitable<stream::Result<Header>> ReadHeader(asio::ip::tcp::socket& socket,
                                                   std::chrono::steady_clock::time_point deadline) {
  // Whatever has arrived is looked at in place (a peek) and only the header's own bytes are
  // taken: a header that came in one segment, as every balancer sends it, costs one wait, one
  // peek and one read. Each round takes at least a byte, and never more than the longest
  // header, so the rounds are bounded too.
  std::string received;
  std::string arrived(std::max(LongestV1Header, LongestV2Header) + 1, '\0');
  for (;;) {
    auto waiting =
        socket.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    auto [waitError] = co_await stream::WithDeadlineAsTuple(std::move(waiting), deadline);
    if (waitError) co_return stream::Error(waitError);
    // Plain system calls that never wait: a socket reported ready may have nothing to read
    // (Asio's own calls would then block the thread in poll).
    const std::size_t room = arrived.size() - received.size();
    const ssize_t n = ::recv(socket.native_handle(), arrived.data(), room, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n < 0) co_return stream::Error(stream::error_code(errno, boost::system::system_category()));
    if (n == 0) co_return stream::Error(asio::error::eof);
    const std::string candidate = received + arrived.substr(0, static_cast<std::size_t>(n));
    auto [progress, error] = Parse(candidate);
    if (error) co_return error;
    // Every byte peeked belongs to the header when it is not complete yet; otherwise only its
    // length does. Those bytes are queued in the socket: one receive takes them all.
    const std::size_t take =
        progress.header ? progress.header->length - received.size() : static_cast<std::size_t>(n);
    if (::recv(socket.native_handle(), arrived.data(), take, MSG_DONTWAIT) !=
        static_cast<ssize_t>(take)) {
      co_return stream::Error(asio::error::connection_aborted);
    }
    if (progress.header) co_return *progress.header;
    received = candidate;
  }
}

}  // namespace quarl::proxy_protocol
