#include "backend.h"

#include "loopback.h"
#include "proxy_protocol/reader.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/socket_base.hpp>

#include <fmt/format.h>

#include <chrono>
#include <span>
#include <vector>

namespace quarl::bench::load {

namespace {

using asio::ip::tcp;
using asio::ip::udp;

// Large enough that bursts the pacer sends are queued, not dropped, by this process.
constexpr int UdpSocketBufferSize = 4 * 1024 * 1024;
constexpr std::size_t LargestUdpDatagram = 64 * 1024;

[[noreturn]] void FailBackend(std::string_view step, const stream::error_code& ec) {
  Fail(IoFailure, fmt::format("backend: {}: {}", step, ec.message()));
}

// A connection's PROXY header, read and checked before its session starts.
asio::awaitable<void> AfterProxyHeader(tcp::socket socket, Session session) {
  auto [header, error] = co_await proxy_protocol::ReadHeader(
      socket, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  if (error || !header.source) {
    Fail(IoFailure, fmt::format("backend: no PROXY header with an address: {}", error.Message()));
  }
  co_await session(MakeTcpLink(std::move(socket)));
}

asio::awaitable<void> AcceptLoop(tcp::acceptor acceptor, Session session, bool proxyHeader) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asTuple);
    if (ec == asio::error::no_descriptors) {
      Fail(IoFailure, "backend: accept: out of file descriptors (raise ulimit -Hn)");
    }
    if (ec) FailBackend("accept", ec);
    if (proxyHeader) {
      asio::co_spawn(executor, AfterProxyHeader(std::move(socket), session), Rethrow);
    } else {
      asio::co_spawn(executor, session(MakeTcpLink(std::move(socket))), Rethrow);
    }
  }
}

// Where a datagram's payload starts: after its PROXY header when the backend expects one.
std::size_t PayloadStart(std::span<const std::uint8_t> datagram, bool proxyHeader) {
  if (!proxyHeader) return 0;
  auto [progress, error] = proxy_protocol::Parse(
      std::string_view(reinterpret_cast<const char*>(datagram.data()), datagram.size()));
  if (error || !progress.header || !progress.header->source) {
    Fail(IoFailure, "backend: a datagram without a PROXY header with an address");
  }
  return progress.header->length;
}

// Answers every datagram queued on the socket with plain non-blocking calls, then waits for
// more: one wake-up per burst, not two scheduler turns per datagram, so that the echo keeps up
// with the relay while the same thread drives the clients.
asio::awaitable<void> UdpEchoLoop(udp::socket socket, bool proxyHeader) {
  std::vector<std::uint8_t> datagram(LargestUdpDatagram);
  socket.non_blocking(true);
  for (;;) {
    auto [waitError] = co_await socket.async_wait(udp::socket::wait_read, asTuple);
    if (waitError) FailBackend("udp wait", waitError);
    for (;;) {
      udp::endpoint sender;
      stream::error_code ec;
      const std::size_t size = socket.receive_from(asio::buffer(datagram), sender, 0, ec);
      if (ec == asio::error::would_block) break;
      if (ec) FailBackend("udp receive", ec);
      const std::size_t start = PayloadStart(std::span(datagram.data(), size), proxyHeader);
      socket.send_to(asio::buffer(datagram.data() + start, size - start), sender, 0, ec);
      // A full send buffer drops the echo, as the network would; the client counts it lost.
      if (ec && ec != asio::error::would_block) FailBackend("udp send", ec);
    }
  }
}

}  // namespace

void ServeTcpBackend(const Context& context, Session session) {
  if (context.options.role == Role::Client) return;  // another process serves it
  tcp::acceptor acceptor(context.executor);
  const unsigned short port = context.options.backendPort;
  // Backend processes of their own may be several, sharing the port.
  const bool sharePort = context.options.role == Role::Backend;
  if (auto ec =
          ListenOnLoopback(acceptor, port, tcp::acceptor::max_listen_connections, sharePort)) {
    FailBackend(fmt::format("listen on 127.0.0.1:{}", port), ec);
  }
  asio::co_spawn(
      context.executor,
      AcceptLoop(std::move(acceptor), std::move(session), context.options.backendProxyHeader),
      Rethrow);
}

asio::awaitable<void> EchoSession(std::unique_ptr<Link> link, std::size_t bufferSize) {
  std::vector<std::uint8_t> buffer(bufferSize);
  for (;;) {
    auto [got, readError] = co_await link->Read(asio::buffer(buffer));
    // The relay ends a backend connection once its client has gone, by a reset as well; lost or
    // wrong bytes show at the client, which checks every one.
    if (readError == asio::error::eof || readError == asio::error::connection_reset) break;
    if (readError) FailBackend("echo read", readError.Code());
    if (auto writeError = co_await link->Write(asio::buffer(buffer.data(), got))) {
      if (writeError == asio::error::connection_reset || writeError == asio::error::broken_pipe) {
        break;
      }
      FailBackend("echo write", writeError.Code());
    }
  }
  co_await link->Close();
}

void ServeUdpEcho(const Context& context) {
  udp::socket socket(context.executor);
  const udp::endpoint endpoint(Loopback(), context.options.backendPort);
  stream::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.set_option(asio::socket_base::receive_buffer_size(UdpSocketBufferSize), ec);
  if (!ec) socket.set_option(asio::socket_base::send_buffer_size(UdpSocketBufferSize), ec);
  if (!ec) socket.bind(endpoint, ec);
  if (ec) FailBackend(fmt::format("udp bind to 127.0.0.1:{}", endpoint.port()), ec);
  asio::co_spawn(context.executor,
                 UdpEchoLoop(std::move(socket), context.options.backendProxyHeader), Rethrow);
}

}  // namespace quarl::bench::load
