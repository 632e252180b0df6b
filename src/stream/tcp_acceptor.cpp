#include "stream/tcp_acceptor.h"

#include "runtime/fd_limit.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>

namespace quarl::stream {

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto FirstPause = 5ms;
constexpr auto LongestPause = 1s;

// Whether `socket` took a descriptor that `use` leaves to others; such a socket is closed.
template <typename Socket>
bool TookReserved(Socket& socket, Descriptors use) {
  if (use == Descriptors::All || !socket.is_open()) return false;
  if (socket.native_handle() < runtime::FirstReservedDescriptor()) return false;
  error_code ignored;
  socket.close(ignored);
  return true;
}

const error_code ReserveReached = make_error_code(boost::system::errc::too_many_files_open);

}  // namespace

bool IsPassingAcceptError(const error_code& ec) {
  // The cases below are errno values, which mean something else in another category, so asio's own
  // errors must not reach the switch.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPERM:  // a firewall refused the connection
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

template <typename Protocol>
StreamAcceptor<Protocol>::StreamAcceptor(typename Protocol::acceptor acceptor, Descriptors use)
    : acceptor_(std::move(acceptor)), use_(use), pause_(acceptor_.get_executor()) {}

template <>
Result<TcpAcceptor> TcpAcceptor::Listen(asio::any_io_executor executor, tcp::endpoint address,
                                        Ipv4Too ipv4Too, Descriptors use) {
  tcp::acceptor acceptor(executor);
  const bool anyIpv6 = address.address().is_v6() && address.address().is_unspecified();
  error_code ec;
  acceptor.open(address.protocol(), ec);
  if (TookReserved(acceptor, use)) {
    return {TcpAcceptor(std::move(acceptor), use),
            Error(ReserveReached, "too many open files: the rest are kept for the management API")};
  }
  if (ec && anyIpv6 && ipv4Too == Ipv4Too::Yes) {
    // No IPv6 on this machine: every IPv4 address is what "all addresses" can mean here.
    address = tcp::endpoint(tcp::v4(), address.port());
    acceptor.open(address.protocol(), ec);
  }
  if (!ec && address.protocol() == tcp::v6()) {
    acceptor.set_option(asio::ip::v6_only(ipv4Too == Ipv4Too::No), ec);
  }
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(address, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return {TcpAcceptor(std::move(acceptor), use), ec};
}

template <typename Protocol>
asio::awaitable<std::tuple<error_code, typename Protocol::socket>> StreamAcceptor<Protocol>::Accept(
    asio::any_io_executor executor) {
  if (backoff_ > 0ms) {
    pause_.expires_after(backoff_);
    // Cut short only by Close, which the accept below then reports.
    std::ignore = co_await pause_.async_wait(asTuple);
  }
  auto [ec, socket] = co_await acceptor_.async_accept(executor, asTuple);
  if (!ec && TookReserved(socket, use_)) ec = ReserveReached;
  if (!ec) {
    backoff_ = 0ms;
  } else if (IsPassingAcceptError(ec)) {
    backoff_ = std::min<std::chrono::milliseconds>(backoff_ == 0ms ? FirstPause : backoff_ * 2,
                                                   LongestPause);
  }
  co_return std::tuple{ec, std::move(socket)};
}

template <typename Protocol>
void StreamAcceptor<Protocol>::Close() {
  error_code ignored;
  acceptor_.close(ignored);
  pause_.cancel();
}

template <typename Protocol>
typename Protocol::endpoint StreamAcceptor<Protocol>::LocalEndpoint() const {
  error_code ignored;
  return acceptor_.local_endpoint(ignored);
}

template class StreamAcceptor<asio::ip::tcp>;
template class StreamAcceptor<asio::local::stream_protocol>;

}  // namespace quarl::stream
