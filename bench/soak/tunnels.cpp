/*
 * Sets up the tunnel servers of a run and gives the clients their way in. SetUpTunnels opens the
 * TCP and UDP backends and then adds each server through AddTunnel, which settles the tunnel's
 * port. A UDP worker then takes a tunnel from PickTunnel, connects with Dial and puts a Watchdog
 * on the connection. Results go into the tally of the shared context, where a dial that fails
 * because its tunnel was deleted is kept apart from the failures.
 */
#include "tunnels.h"

#include "context.h"

#include "websocket/dial.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

namespace quarl::bench::soak {

std::string Url(const Tunnel& tunnel) {
  return fmt::format("ws://127.0.0.1:{}/{}", tunnel.port, tunnel.path);
}

asio::awaitable<bool> SetUpTunnels(Context& context) {
  for (int i = 0; i < context.options.tunnels; ++i) {
    auto tunnel = std::make_unique<Tunnel>(i, FreePort(context.io.get_executor()));
    const unsigned short backendPort = tunnel->tcp.Port();
    auto ec = tunnel->tcp.Open(context);
    if (!ec) ec = ServeUdpBackend(context, backendPort, i);
    if (ec) {
      context.tally.failures.push_back(
          fmt::format("backends of tunnel {} on 127.0.0.1:{}: {}", i, backendPort, ec.message()));
      co_return false;
    }
    context.tunnels.push_back(std::move(tunnel));
  }
  // Servers are added only once all backends are open, so a backend that cannot open ends the
  // set-up before the API is called.
  for (auto& tunnel : context.tunnels) {
    if (!co_await AddTunnel(context, *tunnel)) {
      context.tally.failures.push_back(
          fmt::format("adding tunnel server {} failed", tunnel->index));
      co_return false;
    }
  }
  co_return true;
}

asio::awaitable<bool> AddTunnel(Context& context, Tunnel& tunnel) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const unsigned short port = FreePort(context.io.get_executor());
    auto [status, reply] = co_await context.api.AddServer(port, tunnel.path, tunnel.tcp.Port());
    // Status 200 alone is not success: the reply text must say so too. Until then tunnel.port
    // keeps its old value, and the next attempt asks for another port.
    if (status == 200 && reply.find("success") != std::string::npos &&
        reply.find("error") == std::string::npos) {
      tunnel.port = port;
      co_return true;
    }
    context.tally.notes.push_back(
        fmt::format("add on port {} answered {} {}", port, status, reply));
  }
  co_return false;
}

// Needs at least one tunnel, as size() - 1 would wrap on an empty list. After 100 draws of deleted
// tunnels it settles for the first, deleted or not.
Tunnel& PickTunnel(Context& context) {
  auto& tunnels = context.tunnels;
  for (int attempt = 0; attempt < 100; ++attempt) {
    Tunnel& tunnel = *tunnels[context.dice.Between(0, tunnels.size() - 1)];
    if (!tunnel.deleted) return tunnel;
  }
  return *tunnels.front();
}

asio::awaitable<std::shared_ptr<stream::StreamConn>> Dial(Context& context, Tunnel& tunnel,
                                                          std::uint64_t generation,
                                                          std::string what) {
  auto [conn, dialError] = co_await websocket::DialUrl(
      asio::any_io_executor(context.io.get_executor()), Url(tunnel), {});
  if (!dialError) co_return conn;
  // The tunnel may be deleted, or deleted and added again, while the dial is suspended. The first
  // shows in `deleted`, the second only in a changed generation, so callers read the generation
  // before dialing.
  if (tunnel.generation != generation || tunnel.deleted) {
    ++context.tally.tcpRefusedByFault;
  } else {
    context.tally.failures.push_back(
        fmt::format("{} to tunnel {}: dial: {}", what, tunnel.index, dialError.Message()));
  }
  co_return nullptr;
}

Watchdog::Watchdog(asio::any_io_executor executor, std::shared_ptr<stream::StreamConn> conn,
                   Clock::duration limit)
    : timer_(executor, limit) {
  // The handler captures no `this`, because it can run after the Watchdog is gone; the flag and
  // the connection are shared to outlive it. Cancelling the timer arrives here as an error and
  // leaves the connection alone.
  timer_.async_wait([executor, conn, fired = fired_](const boost::system::error_code& ec) {
    if (ec) return;
    *fired = true;
    asio::co_spawn(executor, conn->Close(), asio::detached);
  });
}

}  // namespace quarl::bench::soak
