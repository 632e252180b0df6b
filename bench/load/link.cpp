/*
 * Gives the load shapes one byte-stream interface over two transports, a WebSocket connection and
 * a plain TCP socket. OpenLink picks the transport from the target's kind, connects, and for a
 * WebSocket may send a two-byte opening before the caller gets the link. Both kinds report the end
 * of the peer's stream as eof, so callers need a single test. Errors come back as values, and only
 * OpenLinkOrFail turns them into the end of the run.
 */
#include "link.h"

#include "websocket/dial.h"
#include "websocket/errors.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <array>

namespace quarl::bench::load {

namespace {

using asio::ip::tcp;
using stream::Error;
using stream::IoResult;

// A close with status 1000, or with none at all (1005): the way plain bridges end a connection
// whose TCP side has ended.
bool IsCleanEnd(const stream::Error& error) {
  // The category is compared along with the number, since 1005 could mean something else in
  // another error category.
  return websocket::IsNormalClosure(error) ||
         (error.Code().category() == websocket::CloseCategory() && error.Code().value() == 1005);
}

class WsLink : public Link {
 public:
  explicit WsLink(std::shared_ptr<stream::StreamConn> conn) : conn_(std::move(conn)) {}

  asio::awaitable<IoResult> Read(asio::mutable_buffer buffer) override {
    // Only the error is replaced; the byte count stays as the connection returned it.
    IoResult result = co_await conn_->Read(buffer);
    if (IsCleanEnd(result.error)) result.error = stream::error_code(asio::error::eof);
    co_return result;
  }
  asio::awaitable<Error> Write(asio::const_buffer bytes) override {
    co_return (co_await conn_->Write(bytes)).error;
  }
  asio::awaitable<void> Close() override { co_await conn_->Close(); }

 private:
  std::shared_ptr<stream::StreamConn> conn_;
};

class TcpLink : public Link {
 public:
  explicit TcpLink(tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<IoResult> Read(asio::mutable_buffer buffer) override {
    auto [ec, got] = co_await socket_.async_read_some(buffer, asTuple);
    co_return IoResult{got, ec};
  }
  asio::awaitable<Error> Write(asio::const_buffer bytes) override {
    // async_write goes on until all of `bytes` is sent or an error occurs, so the written count
    // adds nothing and a short write shows up as an error.
    auto [ec, written] = co_await asio::async_write(socket_, bytes, asTuple);
    co_return ec;
  }
  // Shutting down first sends the end of our stream before the descriptor goes. Both errors are
  // dropped because the peer may already have closed or reset the connection.
  asio::awaitable<void> Close() override {
    stream::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
    co_return;
  }

 private:
  tcp::socket socket_;
};

// The ephemeral ports of 127.0.0.1 run out when closed connections pile up in TIME_WAIT faster
// than the system lets them be reused.
Error Explained(Error error) {
  // Compares with the portable condition, not a platform's number. The code is kept and only the
  // text grows, so callers can still test the error.
  if (error.Code() != boost::system::errc::address_not_available) return error;
  return Error(
      error.Code(),
      error.Message() + " (local ports used up by TIME_WAIT; is net.ipv4.tcp_tw_reuse 0?)");
}

}  // namespace

std::unique_ptr<Link> MakeTcpLink(tcp::socket socket) {
  stream::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  return std::make_unique<TcpLink>(std::move(socket));
}

Opening StreamOpening(const Options& options) {
  return options.wsTcpHeader ? Opening::TcpHeader : Opening::None;
}

asio::awaitable<std::pair<std::unique_ptr<Link>, Error>> OpenLink(const Options& options,
                                                                  Opening opening) {
  using Result = std::pair<std::unique_ptr<Link>, Error>;
  auto executor = co_await asio::this_coro::executor;
  if (options.kind == Options::Kind::Tcp) {
    tcp::socket socket(executor);
    stream::error_code ec;
    // The host must be a numeric address for tcp targets: no name is looked up, and anything else
    // is returned as an error.
    const auto address = asio::ip::make_address(options.host, ec);
    if (ec) co_return Result{nullptr, Error(ec, "bad target host " + options.host)};
    std::tie(ec) = co_await socket.async_connect(tcp::endpoint(address, options.port), asTuple);
    if (ec) co_return Result{nullptr, Explained(ec)};
    co_return Result{MakeTcpLink(std::move(socket)), Error{}};
  }
  websocket::DialOptions dial;
  dial.tls = options.tls;
  auto [conn, dialError] = co_await websocket::DialUrl(executor, options.url, std::move(dial));
  if (dialError) co_return Result{nullptr, Explained(dialError)};
  auto link = std::make_unique<WsLink>(std::move(conn));
  if (opening != Opening::None) {
    // The second byte is 1 for TcpHeader and 0 for UdpHeader, so the opening is 00 01 or 00 00. It
    // is a write of its own, ahead of the caller's data.
    const std::array<std::uint8_t, 2> header{0x00, std::uint8_t{opening == Opening::TcpHeader}};
    if (Error error = co_await link->Write(asio::buffer(header))) {
      co_return Result{nullptr, error};
    }
  }
  co_return Result{std::move(link), Error{}};
}

asio::awaitable<std::unique_ptr<Link>> OpenLinkOrFail(const Options& options, Opening opening,
                                                      std::size_t index) {
  auto [link, error] = co_await OpenLink(options, opening);
  if (error) Fail(IoFailure, fmt::format("client {}: connect: {}", index, error.Message()));
  // The move is required: `link` is a structured binding, which is not moved implicitly on return,
  // and a unique_ptr cannot be copied.
  co_return std::move(link);
}

// One Read may return less than asked, so a 10-byte buffer can take a read of 4 and then one of 6.
// On an error the buffer may be partly filled. An empty buffer succeeds without reading.
asio::awaitable<Error> ReadExactly(Link& link, asio::mutable_buffer buffer) {
  auto* at = static_cast<std::uint8_t*>(buffer.data());
  for (std::size_t left = buffer.size(); left > 0;) {
    auto [got, error] = co_await link.Read(asio::buffer(at, left));
    if (error) co_return error;
    at += got;
    left -= got;
  }
  co_return Error{};
}

}  // namespace quarl::bench::load
