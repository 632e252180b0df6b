#include "raw_client.h"

#include "loopback.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace quarl::bench::soak {

using namespace std::chrono_literals;

std::string UpgradeRequest(unsigned short port, const std::string& path) {
  return fmt::format(
      "GET /{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      path, port);
}

asio::awaitable<Handshake> RawHandshake(unsigned short port, std::string path) {
  auto socket = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
  asio::steady_timer deadline = CloseAfter(socket, 10s);
  auto [ec] = co_await socket->async_connect(tcp::endpoint(Loopback(), port), asTuple);
  if (ec) co_return Handshake{};
  const std::string request = UpgradeRequest(port, path);
  auto [writeError, n] = co_await asio::async_write(*socket, asio::buffer(request), asTuple);
  if (writeError) co_return Handshake{};
  asio::streambuf response;
  auto [readError, got] = co_await asio::async_read_until(*socket, response, "\r\n\r\n", asTuple);
  deadline.cancel();
  if (readError) co_return Handshake{};
  co_return Handshake{socket, std::string(asio::buffers_begin(response.data()),
                                          asio::buffers_begin(response.data()) + got)};
}

asio::awaitable<std::shared_ptr<tcp::socket>> RawUpgrade(unsigned short port, std::string path) {
  auto [socket, head] = co_await RawHandshake(port, std::move(path));
  if (!head.starts_with("HTTP/1.1 101")) co_return nullptr;
  co_return socket;
}

std::vector<std::uint8_t> ClientFrame(std::span<const std::uint8_t> payload) {
  // Two header bytes, four mask bytes, then the payload. XOR with a zero mask changes nothing, so
  // the payload is copied as it is.
  std::vector<std::uint8_t> frame(6 + payload.size(), 0);
  frame[0] = 0x82;
  // The top bit marks the frame as masked, the low seven hold the length: 5 bytes give 0x85.
  // Lengths of 126 and 127 would announce a longer length field, hence the limit.
  frame[1] = static_cast<std::uint8_t>(0x80 | payload.size());
  std::copy(payload.begin(), payload.end(), frame.begin() + 6);
  return frame;
}

std::vector<std::uint8_t> TcpTunnelOpening(const StreamHeader& header) {
  std::vector<std::uint8_t> payload{0x00, 0x01};
  const auto bytes = header.Encode();
  payload.insert(payload.end(), bytes.begin(), bytes.end());
  return ClientFrame(payload);
}

asio::awaitable<double> ClosedByServerWithin(tcp::socket& socket, Clock::duration bound) {
  using namespace asio::experimental::awaitable_operators;
  const auto started = Clock::now();
  asio::steady_timer deadline(socket.get_executor(), bound);
  std::array<char, 4096> scratch;
  for (;;) {
    // Whichever finishes first cancels the other. One timer spans all the reads, so a server that
    // keeps sending does not extend the bound.
    auto outcome = co_await (socket.async_read_some(asio::buffer(scratch), asTuple) ||
                             deadline.async_wait(asTuple));
    if (outcome.index() == 1) co_return -1.0;
    // Any read error counts as closed, a reset as much as an orderly end.
    if (std::get<0>(std::get<0>(outcome))) break;
  }
  co_return std::chrono::duration<double>(Clock::now() - started).count();
}

}  // namespace quarl::bench::soak
