// Peers that hold what they can until a deadline of the server ends them: a client silent after
// its upgrade (header deadline, 10 s), a client that stops reading a download (keep-alive: three
// ping intervals, its stuck write not waited for), a management client dripping its head (head
// deadline, 10 s) and a client behind a backend that never accepts (connect deadline, 10 s).
#include "context.h"
#include "faults.h"
#include "loopback.h"
#include "raw_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <vector>

namespace quarl::bench::soak {

namespace {

using namespace std::chrono_literals;

constexpr auto HostileBound = 14s;

// The server must end `socket`'s connection within `bound`.
asio::awaitable<void> ExpectEnded(Context& context, std::string what,
                                  std::shared_ptr<tcp::socket> socket, Clock::duration bound) {
  Tally& tally = context.tally;
  if (!socket) {
    tally.failures.push_back(what + ": could not connect");
    co_return;
  }
  const double seconds = co_await ClosedByServerWithin(*socket, bound);
  if (seconds < 0) {
    tally.failures.push_back(
        fmt::format("{}: not ended by the server within {} s", what,
                    std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
  } else {
    ++tally.hostilesEnded;
    tally.notes.push_back(fmt::format("{}: ended by the server after {:.1f} s", what, seconds));
  }
  boost::system::error_code ignored;
  socket->close(ignored);
}

// After its last ping interval and the close's grace, what is left to read ends soon.
asio::awaitable<void> ExpectStoppedReaderEnded(Context& context,
                                               std::shared_ptr<tcp::socket> socket) {
  Tally& tally = context.tally;
  const auto started = Clock::now();
  co_await Sleep(std::chrono::milliseconds(context.options.pingIntervalMs * 3 + 6000));
  const double more = co_await ClosedByServerWithin(*socket, 10s);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (more < 0) {
    tally.failures.push_back("client that stopped reading: not ended by the server");
  } else {
    ++tally.hostilesEnded;
    tally.notes.push_back(
        fmt::format("client that stopped reading: connection over within {:.1f} s", seconds));
  }
  ++tally.vanished;
}

// Asks for far more download than the socket buffers hold, then reads nothing.
asio::awaitable<void> StopReading(Context& context, const Tunnel& tunnel) {
  auto socket = co_await RawUpgrade(tunnel.port, tunnel.path);
  if (!socket) {
    context.tally.failures.push_back("client that stops reading: upgrade failed");
    co_return;
  }
  const auto opening = TcpTunnelOpening(StreamHeader{true, context.nextId++, 0, 64u << 20});
  co_await asio::async_write(*socket, asio::buffer(opening), asTuple);
  asio::co_spawn(context.io, ExpectStoppedReaderEnded(context, std::move(socket)), asio::detached);
}

asio::awaitable<void> Drip(std::shared_ptr<tcp::socket> socket) {
  asio::steady_timer pause(socket->get_executor());
  for (int i = 0; i < 30; ++i) {
    pause.expires_after(1s);
    co_await pause.async_wait(asTuple);
    auto [ec, n] = co_await asio::async_write(*socket, asio::buffer("X", 1), asTuple);
    if (ec) break;
  }
}

// A request head to the management API, one byte a second after its first line.
asio::awaitable<void> DripManagementHead(Context& context) {
  const ManagementApi& api = context.api;
  auto socket = std::make_shared<tcp::socket>(context.io);
  auto [connectError] = co_await socket->async_connect(
      tcp::endpoint(asio::ip::make_address(api.Host()), api.Port()), asTuple);
  if (!connectError) {
    co_await asio::async_write(*socket, asio::buffer(std::string_view("GET /ping HTTP/1.1\r\n")),
                               asTuple);
    asio::co_spawn(context.io, Drip(socket), asio::detached);
  }
  asio::co_spawn(context.io,
                 ExpectEnded(context, "management client dripping its head",
                             connectError ? nullptr : socket, HostileBound),
                 asio::detached);
}

// A tunnel server whose backend's listen backlog is full, so that connects to it hang, and a
// client of it.
asio::awaitable<void> ClientOfBackendThatNeverAccepts(Context& context) {
  Tally& tally = context.tally;
  tcp::acceptor full(context.io);
  if (auto ec = ListenOnLoopback(full, 0, 0)) {
    tally.failures.push_back("a backend that never accepts: listen: " + ec.message());
    co_return;
  }
  std::vector<tcp::socket> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.emplace_back(context.io);
    fillers.back().async_connect(full.local_endpoint(), [](const boost::system::error_code&) {});
  }
  const ApiReply added =
      co_await context.api.AddServer(0, "blackhole", full.local_endpoint().port());
  if (added.status != 200) tally.failures.push_back("adding the never-accepting backend failed");
  const auto listed =
      FindByPath((co_await context.api.Request("GET", "/server/list")).body, "blackhole");
  if (added.status != 200 || !listed) co_return;
  auto client = co_await RawUpgrade(listed->port, "blackhole");
  if (client) {
    const std::array<std::uint8_t, 2> tcpHeader{0x00, 0x01};
    const auto frame = ClientFrame(tcpHeader);
    co_await asio::async_write(*client, asio::buffer(frame), asTuple);
  }
  co_await ExpectEnded(context, "client of a backend that never accepts", client, HostileBound);
  co_await context.api.DeleteServer(listed->id);
}

}  // namespace

asio::awaitable<void> HostileClients(Context& context) {
  co_await Sleep(1s);
  const Tunnel& tunnel = *context.tunnels[1 % context.tunnels.size()];
  auto silent = co_await RawUpgrade(tunnel.port, tunnel.path);
  asio::co_spawn(context.io,
                 ExpectEnded(context, "client silent after its upgrade", silent, HostileBound),
                 asio::detached);
  co_await StopReading(context, tunnel);
  co_await DripManagementHead(context);
  co_await ClientOfBackendThatNeverAccepts(context);
}

}  // namespace quarl::bench::soak
