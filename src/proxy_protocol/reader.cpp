#include "proxy_protocol/reader.h"

#include "stream/deadline.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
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
    stream::error_code ec;
    const std::size_t room = arrived.size() - received.size();
    const std::size_t n =
        socket.receive(asio::buffer(arrived.data(), room), asio::socket_base::message_peek, ec);
    if (ec) co_return stream::Error(ec);
    if (n == 0) co_return stream::Error(asio::error::eof);
    const std::string candidate = received + arrived.substr(0, n);
    auto [progress, error] = Parse(candidate);
    if (error) co_return error;
    // Every byte peeked belongs to the header when it is not complete yet; otherwise only its
    // length does. Those bytes are in the socket already: the read returns at once.
    const std::size_t take = progress.header ? progress.header->length - received.size() : n;
    asio::read(socket, asio::buffer(arrived.data(), take), ec);
    if (ec) co_return stream::Error(ec);
    if (progress.header) co_return *progress.header;
    received = candidate;
  }
}

}  // namespace quarl::proxy_protocol
