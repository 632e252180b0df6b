#include "stream/socket_conn.h"

#include "stream/lingering_close.h"
#include "stream/long_wait.h"
#include "stream/write_all.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

namespace quarl::stream {

namespace {
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
}

Endpoint Unmapped(const Endpoint& endpoint) {
  const auto& address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()), endpoint.port()};
  }
  return endpoint;
}

std::string FormatEndpoint(const asio::ip::address& address, unsigned short port) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return FormatEndpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()), port);
  }
  if (address.is_v6()) {
    // to_string() already appends "%zone" for scoped addresses.
    return fmt::format("[{}]:{}", address.to_string(), port);
  }
  return fmt::format("{}:{}", address.to_string(), port);
}

std::string FormatEndpoint(const Endpoint& endpoint) {
  return FormatEndpoint(endpoint.address(), endpoint.port());
}

namespace {
// ReadAvailable asks the socket without waiting.
void MakeNonBlocking(asio::generic::stream_protocol::socket& socket) {
  error_code ignored;
  if (!socket.non_blocking()) socket.non_blocking(true, ignored);
}
// A peer that has gone already has no address: the unspecified one then.
Endpoint LocalOf(const asio::ip::tcp::socket& socket) {
  error_code ignored;
  return socket.local_endpoint(ignored);
}
Endpoint RemoteOf(const asio::ip::tcp::socket& socket) {
  error_code ignored;
  return Unmapped(socket.remote_endpoint(ignored));
}
}  // namespace

SocketConn::SocketConn(asio::ip::tcp::socket socket)
    : local_(LocalOf(socket)), remote_(RemoteOf(socket)), socket_(std::move(socket)) {
  MakeNonBlocking(socket_);
}

SocketConn::SocketConn(asio::local::stream_protocol::socket socket) : socket_(std::move(socket)) {
  MakeNonBlocking(socket_);
}

Error SocketConn::MapError(const error_code& ec) const {
  if (closed_) return MakeError(Errc::ClosedLocally);
  return ec;
}

asio::awaitable<IoResult> SocketConn::Read(asio::mutable_buffer buffer) {
  if (closed_) co_return IoResult{0, MakeError(Errc::ClosedLocally)};
  // A reader that waited for readiness finds its bytes at once: taken here, they cost no trip
  // through the loop that an asynchronous read completes by.
  error_code ec;
  std::size_t n = socket_.read_some(buffer, ec);
  if (ec == asio::error::would_block)
    std::tie(ec, n) = co_await socket_.async_read_some(buffer, asTuple);
  if (ec == asio::error::eof) peerEnded_ = true;
  if (ec) co_return IoResult{n, MapError(ec)};
  co_return IoResult{n, {}};
}

asio::awaitable<IoResult> SocketConn::ReadAvailable(asio::mutable_buffer buffer) {
  if (closed_) co_return IoResult{0, MakeError(Errc::ClosedLocally)};
  error_code ec;
  const std::size_t n = socket_.read_some(buffer, ec);
  if (ec == asio::error::would_block) co_return IoResult{};
  if (ec == asio::error::eof) peerEnded_ = true;
  if (ec) co_return IoResult{n, MapError(ec)};
  co_return IoResult{n, {}};
}

asio::awaitable<void> SocketConn::WaitReadable() {
  if (closed_) co_return;
  // Any outcome is Read's to report.
  co_await socket_.async_wait(asio::socket_base::wait_read, asTuple);
}

void SocketConn::AsyncWaitReadable(std::shared_ptr<ReadableListener> listener, std::size_t tag) {
  // Any outcome is Read's to report.
  socket_.async_wait(asio::socket_base::wait_read,
                     LongWait([listener = std::move(listener), tag](const error_code&) {
                       listener->Readable(tag);
                     }));
}

asio::awaitable<bool> SocketConn::TakeReadable(bool woken) {
  co_return closed_ || woken || ReadableNow(socket_.native_handle());
}

asio::awaitable<IoResult> SocketConn::Write(asio::const_buffer bytes) {
  co_return co_await WriteEach(std::span(&bytes, 1));
}

asio::awaitable<IoResult> SocketConn::WriteEach(std::span<const asio::const_buffer> pieces) {
  if (closed_) co_return IoResult{0, MakeError(Errc::ClosedLocally)};
  auto [ec, n] = co_await WriteAll(socket_, pieces);
  if (ec) co_return IoResult{n, MapError(ec)};
  co_return IoResult{n, {}};
}

asio::awaitable<Error> SocketConn::EndSending() {
  if (closed_) co_return MakeError(Errc::ClosedLocally);
  error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  co_return ec;
}

asio::awaitable<void> SocketConn::Close() {
  if (closed_) co_return;
  closed_ = true;
  EndRelayedSocket(std::move(socket_), peerEnded_);
  co_return;
}

}  // namespace quarl::stream
