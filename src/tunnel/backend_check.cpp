#include "tunnel/backend_check.h"

#include "stream/deadline.h"
#include "stream/resolve.h"
#include "stream/stream_conn.h"
#include "tunnel/relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <utility>

namespace quarl::tunnel {

namespace {

using Clock = std::chrono::steady_clock;

BackendCheck Outcome(Clock::time_point started, std::string address, std::string error) {
  BackendCheck check;
  check.elapsed = Clock::now() - started;
  // An empty error text is what marks success, so a caller passes either a message or nothing.
  check.ok = error.empty();
  check.address = std::move(address);
  check.error = std::move(error);
  return check;
}

}  // namespace

asio::awaitable<BackendCheck> CheckTcpBackend(std::string backendAddr, Clock::duration timeout) {
  const auto started = Clock::now();
  if (const auto path = stream::UnixPathOf(backendAddr)) {
    asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
    const stream::error_code connectError =
        co_await ConnectWithin(socket, asio::local::stream_protocol::endpoint(*path), timeout);
    co_return Outcome(started, backendAddr, connectError ? connectError.message() : std::string());
  }
  auto [addr, resolveError] = co_await stream::ResolveTcpAddr(std::move(backendAddr));
  if (resolveError) co_return Outcome(started, {}, resolveError.Message());
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  const stream::error_code connectError = co_await ConnectWithin(socket, addr, timeout);
  co_return Outcome(started, stream::FormatEndpoint(addr),
                    connectError ? connectError.message() : std::string());
}

asio::awaitable<BackendCheck> CheckUdpBackend(std::string backendAddr, std::string datagram,
                                              std::optional<std::string> expect,
                                              Clock::duration timeout) {
  const auto started = Clock::now();
  auto [addr, resolveError] = co_await stream::ResolveUdpAddr(std::move(backendAddr));
  if (resolveError) co_return Outcome(started, {}, resolveError.Message());
  const std::string address = stream::FormatEndpoint(addr.address(), addr.port());

  // Connected, as a relay's socket is: the system then reports an ICMP refusal to the receive.
  asio::ip::udp::socket socket(co_await asio::this_coro::executor);
  stream::error_code ec;
  socket.open(addr.protocol(), ec);
  if (!ec) socket.connect(addr, ec);
  if (!ec) socket.send(asio::buffer(datagram), 0, ec);
  if (ec || !expect) co_return Outcome(started, address, ec ? ec.message() : std::string());

  std::array<char, 65536> received;
  auto receiving =
      socket.async_receive(asio::buffer(received), asio::as_tuple(asio::use_awaitable));
  auto [outcome, timeoutError] = co_await stream::WithTimeout(std::move(receiving), timeout);
  if (timeoutError) co_return Outcome(started, address, timeoutError.Message());
  auto [receiveError, size] = outcome;
  if (receiveError) co_return Outcome(started, address, receiveError.message());
  std::string reply(received.data(), size);
  const bool expected = reply == *expect;
  BackendCheck check =
      Outcome(started, address, expected ? std::string() : "the reply is not the one expected");
  check.reply = std::move(reply);
  co_return check;
}

}  // namespace quarl::tunnel
