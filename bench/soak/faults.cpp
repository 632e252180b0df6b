#include "faults.h"

#include "context.h"
#include "loopback.h"
#include "raw_client.h"
#include "traffic.h"

#include "websocket/dial.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <array>
#include <vector>

namespace quarl::bench::soak {

namespace {

using namespace std::chrono_literals;

constexpr int BurstUpgrades = 129;  // one more than an endpoint's accept queue holds

// A TCP backend closed with all its connections, and opened again 2 s later.
asio::awaitable<void> KillBackend(Context& context, Tunnel& tunnel, Clock::time_point when) {
  co_await SleepUntil(when);
  tunnel.tcp.Close();
  ++context.tally.backendKills;
  co_await Sleep(2s);
  if (auto ec = tunnel.tcp.Open(context)) {
    context.tally.failures.push_back(
        fmt::format("reopening the backend of tunnel {}: {}", tunnel.index, ec.message()));
  }
}

// Upgrades at once on one endpoint; every one must complete with its bytes right.
asio::awaitable<void> Burst(Context& context, Tunnel& tunnel, Clock::time_point when) {
  co_await SleepUntil(when);
  Tally& tally = context.tally;
  const std::uint64_t before = tally.burstCompleted;
  auto done = std::make_shared<int>(0);
  for (int i = 0; i < BurstUpgrades; ++i) {
    asio::co_spawn(
        context.io,
        [&context, &tunnel, done]() -> asio::awaitable<void> {
          co_await CheckedTcpConnection(context, tunnel, context.dice.Between(1, 4096),
                                        context.dice.Between(1, 4096), true);
          ++*done;
        },
        asio::detached);
  }
  for (int i = 0; i < 600 && *done < BurstUpgrades; ++i) co_await Sleep(100ms);
  if (tally.burstCompleted - before != BurstUpgrades) {
    tally.failures.push_back(
        fmt::format("burst of 129 upgrades: {} completed", tally.burstCompleted - before));
  }
}

// Deletes a tunnel server while its relays run, checks that new connections are refused, and
// adds it again on a new port.
asio::awaitable<void> DeleteTunnel(Context& context, Tunnel& tunnel, Clock::time_point when) {
  co_await SleepUntil(when);
  Tally& tally = context.tally;
  const std::string id = co_await context.api.FindId(tunnel.port);
  if (id.empty()) {
    tally.failures.push_back("tunnel server to delete not found in /server/list");
    co_return;
  }
  const int running = tunnel.open;
  const std::uint64_t completedBefore = tally.tcpCompleted;
  tunnel.deleted = true;
  ++tunnel.generation;
  auto [status, reply] = co_await context.api.DeleteServer(id);
  if (status != 200) tally.failures.push_back(fmt::format("delete answered {}", status));
  ++tally.tunnelDeletes;
  tally.notes.push_back(
      fmt::format("tunnel {} deleted with {} relays running", tunnel.index, running));
  co_await Sleep(500ms);
  auto [conn, dialError] = co_await websocket::DialUrl(
      asio::any_io_executor(context.io.get_executor()), Url(tunnel), {});
  if (!dialError) {
    tally.failures.push_back("a deleted tunnel server still accepts connections");
    co_await conn->Close();
  }
  co_await Sleep(1500ms);
  const std::uint64_t oldPort = tunnel.port;
  if (!co_await AddTunnel(context, tunnel)) {
    tally.failures.push_back("adding the deleted tunnel server again failed");
    co_return;
  }
  ++tunnel.generation;
  tunnel.deleted = false;
  tally.notes.push_back(
      fmt::format("tunnel {} added again on port {} (was {}); {} connections "
                  "completed meanwhile",
                  tunnel.index, tunnel.port, oldPort, tally.tcpCompleted - completedBefore));
}

// A handshake sent one byte per second: the server must close it within its read time-out.
asio::awaitable<void> SlowHandshake(Context& context, Tunnel& tunnel, Clock::time_point when) {
  co_await SleepUntil(when);
  Tally& tally = context.tally;
  auto socket = std::make_shared<tcp::socket>(context.io);
  auto [ec] = co_await socket->async_connect(tcp::endpoint(Loopback(), tunnel.port), asTuple);
  if (ec) {
    tally.failures.push_back("slow handshake: connect failed");
    co_return;
  }
  const std::string request = UpgradeRequest(tunnel.port, tunnel.path);
  const auto started = Clock::now();
  struct Reading {
    bool closedByServer = false;
    bool done = false;
  };
  auto reading = std::make_shared<Reading>();
  // A reader notices the server's close; the writer drips one byte a second.
  asio::co_spawn(
      context.io,
      [socket, reading]() -> asio::awaitable<void> {
        std::array<char, 512> scratch;
        for (;;) {
          auto [readError, got] = co_await socket->async_read_some(asio::buffer(scratch), asTuple);
          if (readError) {
            reading->closedByServer = readError != asio::error::operation_aborted;
            break;
          }
        }
        reading->done = true;
      },
      asio::detached);
  for (std::size_t i = 0; i < request.size() && !reading->done && Clock::now() - started < 25s;
       ++i) {
    auto [writeError, n] =
        co_await asio::async_write(*socket, asio::buffer(&request[i], 1), asTuple);
    if (writeError) break;
    co_await Sleep(1s);
  }
  while (!reading->done && Clock::now() - started < 26s) co_await Sleep(100ms);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  boost::system::error_code ignored;
  socket->close(ignored);
  for (int i = 0; i < 50 && !reading->done; ++i) co_await Sleep(20ms);
  tally.notes.push_back(fmt::format("slow handshake closed by the server after {:.1f} s", seconds));
  if (!reading->closedByServer || seconds > 15) {
    tally.failures.push_back(
        fmt::format("slow handshake (one byte per second) was not closed by the server within 15 s "
                    "(closed_by_server={}, {:.1f} s)",
                    reading->closedByServer, seconds));
  }
}

// A client that opens a TCP tunnel connection, asks for a download, reads a little of it and
// vanishes without a close frame: by a reset, or a plain close. False when the upgrade failed.
asio::awaitable<bool> VanishingClient(Context& context, Tunnel& tunnel, bool reset) {
  auto socket = co_await RawUpgrade(tunnel.port, tunnel.path);
  if (!socket) {
    if (!tunnel.deleted) context.tally.failures.push_back("vanishing client: upgrade failed");
    co_return false;
  }
  Dice& dice = context.dice;
  const auto opening = TcpTunnelOpening(StreamHeader{
      true, context.nextId++, 0, static_cast<std::uint32_t>(dice.Between(0, 2 * 1024 * 1024))});
  co_await asio::async_write(*socket, asio::buffer(opening), asTuple);
  // Each read races the moment to vanish: a cancel from a timer's handler would miss a read
  // that had just completed, and the next read would then wait forever once the download is
  // used up.
  asio::steady_timer vanishAt(context.io, dice.Millis(0, 500));
  std::array<std::uint8_t, 8192> scratch;
  const std::size_t reads = dice.Between(0, 20);
  for (std::size_t r = 0; r < reads; ++r) {
    using namespace asio::experimental::awaitable_operators;
    auto outcome = co_await (socket->async_read_some(asio::buffer(scratch), asTuple) ||
                             vanishAt.async_wait(asTuple));
    if (outcome.index() == 1 || std::get<0>(std::get<0>(outcome))) break;
  }
  boost::system::error_code ignored;
  if (reset) socket->set_option(tcp::socket::linger(true, 0), ignored);
  socket->close(ignored);
  ++context.tally.vanished;
  co_return true;
}

asio::awaitable<void> Vanishers(Context& context) {
  co_await Sleep(2s);
  for (int i = 0; i < 10000 && context.timeline.Running(); ++i) {
    Tunnel& tunnel = PickTunnel(context);
    if (tunnel.tcp.Down()) continue;
    if (!co_await VanishingClient(context, tunnel, i % 2 == 0)) continue;
    co_await Sleep(context.dice.Millis(100, 400));
  }
}

// Random bytes, or a broken request line, to 127.0.0.1:`port`, reading what comes back for a
// while; false when the port did not take a connection.
asio::awaitable<bool> GarbageProbe(Context& context, unsigned short port, bool requestLine) {
  auto socket = std::make_shared<tcp::socket>(context.io);
  asio::steady_timer deadline = CloseAfter(socket, 3s);
  auto [ec] = co_await socket->async_connect(tcp::endpoint(Loopback(), port), asTuple);
  if (ec) co_return false;
  std::string bytes;
  if (requestLine) {
    bytes = "GET /\x01\x02 HTTP/9.9\r\nHost: \xff\xfe\r\n\r\n";
  } else {
    bytes.resize(context.dice.Between(1, 8192));
    for (auto& b : bytes) b = static_cast<char>(context.dice.Between(0, 255));
  }
  co_await asio::async_write(*socket, asio::buffer(bytes), asTuple);
  std::array<char, 1024> scratch;
  for (int i = 0; i < 16; ++i) {
    auto [readError, got] = co_await socket->async_read_some(asio::buffer(scratch), asTuple);
    if (readError) break;
  }
  deadline.cancel();
  boost::system::error_code ignored;
  socket->close(ignored);
  co_return true;
}

// Garbage to the management port and every endpoint; the management API must keep answering.
asio::awaitable<void> Garbage(Context& context) {
  co_await Sleep(1500ms);
  for (int round = 0; round < 1000 && context.timeline.Running(); ++round) {
    std::vector<unsigned short> ports{context.api.Port()};
    for (auto& tunnel : context.tunnels) {
      if (!tunnel->deleted) ports.push_back(tunnel->port);
    }
    for (unsigned short port : ports) {
      if (co_await GarbageProbe(context, port, round % 3 == 1)) ++context.tally.garbageProbes;
    }
    if (auto [status, body] = co_await context.api.Request("GET", "/ping"); status != 200) {
      context.tally.failures.push_back(fmt::format("/ping after garbage answered {}", status));
    }
    co_await Sleep(2s);
  }
}

// An operator's churn under the traffic: 1,000 tunnels added one after another, each saved to
// the state file, then deleted again. Relays must not notice (every one is still checked), and
// every change must succeed.
asio::awaitable<void> StateChurn(Context& context, Clock::time_point when) {
  constexpr int Churned = 1000;
  co_await SleepUntil(when);
  Tally& tally = context.tally;
  const unsigned short backendPort = context.tunnels[0]->tcp.Port();
  const auto started = Clock::now();
  int added = 0;
  for (int i = 0; i < Churned && context.timeline.Running(); ++i) {
    const ApiReply reply =
        co_await context.api.AddServer(0, fmt::format("churn{}", i), backendPort);
    if (reply.status != 200) {
      tally.failures.push_back(fmt::format("churn: add {} answered {}", i, reply.status));
      break;
    }
    ++added;
  }
  const double addSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  const std::string list = (co_await context.api.Request("GET", "/server/list")).body;
  int deleted = 0;
  for (int i = 0; i < added; ++i) {
    const auto listed = FindByPath(list, fmt::format("churn{}", i));
    if (!listed) {
      tally.failures.push_back(fmt::format("churn: tunnel churn{} is not listed", i));
      continue;
    }
    if (const ApiReply reply = co_await context.api.DeleteServer(listed->id); reply.status != 200) {
      tally.failures.push_back(fmt::format("churn: delete answered {}", reply.status));
      continue;
    }
    ++deleted;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  tally.notes.push_back(fmt::format(
      "state-file churn: {} tunnels added in {:.1f} s, {} deleted, {:.1f} s in all ({:.0f} "
      "saved changes a second)",
      added, addSeconds, deleted, seconds, (added + deleted) / seconds));
}

}  // namespace

void StartFaults(Context& context) {
  const auto& tunnels = context.tunnels;
  const Timeline& timeline = context.timeline;
  const double d = context.options.durationSeconds;
  auto start = [&context](asio::awaitable<void> fault) {
    asio::co_spawn(context.io, Counted(context.faultsRunning, std::move(fault)), asio::detached);
  };
  start(SlowHandshake(context, *tunnels[3 % tunnels.size()], timeline.At(0.02 * d)));
  start(KillBackend(context, *tunnels[0], timeline.At(0.2 * d)));
  start(Burst(context, *tunnels[2 % tunnels.size()], timeline.At(0.3 * d)));
  start(DeleteTunnel(context, *tunnels[1 % tunnels.size()], timeline.At(0.45 * d)));
  start(StateChurn(context, timeline.At(0.5 * d)));
  start(Vanishers(context));
  start(HostileClients(context));
  start(Garbage(context));
}

}  // namespace quarl::bench::soak
