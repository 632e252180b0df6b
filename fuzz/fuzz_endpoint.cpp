// A tunnel endpoint as the registry runs it: WSServer::NewWSServer on 127.0.0.1, path "tunnel",
// locked with the secret "fuzzing-secret-0123456789" (presented as a header or a subprotocol),
// relaying to an echo backend on loopback (TCP and UDP on the same port). The input is what one
// client sends on one connection: the upgrade request, then frames (masked, as a client must),
// whose payload starts with the tunnel header. The client half-closes and reads until the
// server closes. Then every relay the input started must end and let go of its backend
// connection.
#include "loopback_client.h"

#include "tunnel/ws_server.h"
#include "websocket/listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace quarl;

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

struct Endpoint {
  asio::io_context io;
  tcp::acceptor backendListener{io};
  udp::socket backendDatagrams{io};
  int openBackendConnections = 0;
  std::shared_ptr<tunnel::WSServer> server;
  unsigned short port = 0;
};

asio::awaitable<void> EchoStream(Endpoint& env, tcp::socket socket) {
  std::array<std::uint8_t, 16384> buffer;
  for (;;) {
    auto [readError, n] = co_await socket.async_read_some(asio::buffer(buffer), asTuple);
    if (n > 0) {
      auto [writeError, written] =
          co_await asio::async_write(socket, asio::buffer(buffer, n), asTuple);
      if (writeError) break;
    }
    if (readError) break;
  }
  --env.openBackendConnections;
}

asio::awaitable<void> AcceptBackendConnections(Endpoint& env) {
  for (;;) {
    auto [ec, socket] = co_await env.backendListener.async_accept(asTuple);
    if (ec) co_return;
    ++env.openBackendConnections;
    asio::co_spawn(env.io, EchoStream(env, std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> EchoDatagrams(Endpoint& env) {
  std::array<std::uint8_t, 65536> buffer;
  udp::endpoint sender;
  for (;;) {
    auto [ec, n] =
        co_await env.backendDatagrams.async_receive_from(asio::buffer(buffer), sender, asTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;  // an ICMP report about an earlier reply; the socket goes on
    co_await env.backendDatagrams.async_send_to(asio::buffer(buffer, n), sender, asTuple);
  }
}

// TCP and UDP backends on one loopback port, as a tunnel server has one backend address.
void OpenBackends(Endpoint& env) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    tcp::acceptor listener(env.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    udp::socket datagrams(env.io, udp::v4());
    boost::system::error_code ec;
    datagrams.bind(
        udp::endpoint(asio::ip::address_v4::loopback(), listener.local_endpoint().port()), ec);
    if (ec) continue;  // that UDP port is taken: try another TCP port
    env.backendListener = std::move(listener);
    env.backendDatagrams = std::move(datagrams);
    return;
  }
  std::fprintf(stderr, "fuzz: no loopback port free for both TCP and UDP\n");
  std::abort();
}

Endpoint& Env() {
  static Endpoint* env = [] {
    logx::SetDefaultSink(std::make_shared<fuzz::DiscardSink>());
    auto* endpoint = new Endpoint;
    OpenBackends(*endpoint);
    asio::co_spawn(endpoint->io, AcceptBackendConnections(*endpoint), asio::detached);
    asio::co_spawn(endpoint->io, EchoDatagrams(*endpoint), asio::detached);

    auto settings = std::make_unique<websocket::WSConfig>();
    settings->Host = "127.0.0.1";
    settings->Path = "tunnel";
    const std::string backend =
        "127.0.0.1:" + std::to_string(endpoint->backendListener.local_endpoint().port());
    auto secret = std::make_shared<websocket::EndpointSecret>();
    secret->Set("fuzzing-secret-0123456789");
    bool created = false;
    asio::co_spawn(
        endpoint->io,
        tunnel::WSServer::NewWSServer(endpoint->io.get_executor(), std::move(settings), backend, {},
                                      tunnel::TunnelSecrets{std::move(secret), nullptr}),
        [endpoint, &created](std::exception_ptr fault,
                             stream::Result<std::shared_ptr<tunnel::WSServer>> made) {
          if (fault) std::rethrow_exception(fault);
          if (made.error) {
            std::fprintf(stderr, "fuzz: cannot open the endpoint: %s\n",
                         made.error.Message().c_str());
            std::abort();
          }
          endpoint->server = std::move(made.value);
          created = true;
        });
    fuzz::RunUntil(
        endpoint->io, [&created] { return created; }, "opening the endpoint did not finish");
    endpoint->server->Run();
    endpoint->port = std::static_pointer_cast<websocket::WSListener>(endpoint->server->Listener())
                         ->ListeningPort();
    return endpoint;
  }();
  return *env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& env = Env();
  fuzz::SendAndReadUntilClosed(env.io, env.port, {data, size},
                               fuzz::Pace::RestAfterReplyToFirstHead);
  const auto& stats = *env.server->Stats();
  fuzz::RunUntil(
      env.io,
      [&] {
        return stats.activeTCPRelays.load() == 0 && stats.activeUDPRelays.load() == 0 &&
               env.openBackendConnections == 0;
      },
      "a relay or its backend connection outlived the client's connection");
  return 0;
}
