// Peers that hold what they can until a deadline of the server ends them: a client silent after
// its upgrade (header deadline, 10 s), a client that stops reading a download (keep-alive: three
// ping intervals, its stuck write not waited for), a management client dripping its head (head
// deadline, 10 s), a client behind a backend that never accepts (connect deadline, 10 s) and a
// client that floods a connection the server is closing (the lingering close's 4 MiB). And
// peers that make the server log (lines of one kind are limited, however fast they come), and
// clients over a tunnel's connection limit (refused at the upgrade).
#include "context.h"
#include "faults.h"
#include "loopback.h"
#include "raw_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <fstream>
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

// A request the endpoint answers with 413 and closes, then bytes without pause: the lingering
// close must end on its total bound even though every read finds more. The server has ended it
// when a write fails; a timer closes the socket if none does within the bound.
asio::awaitable<void> FloodIntoLingeringClose(Context& context, const Tunnel& tunnel) {
  constexpr auto Bound = 8s;
  Tally& tally = context.tally;
  auto socket = std::make_shared<tcp::socket>(context.io);
  auto [connectError] =
      co_await socket->async_connect(tcp::endpoint(Loopback(), tunnel.port), asTuple);
  if (connectError) {
    tally.failures.push_back("client flooding a closing connection: could not connect");
    co_return;
  }
  const auto started = Clock::now();
  asio::steady_timer deadline = CloseAfter(socket, Bound);
  const std::string head = fmt::format(
      "POST /{} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000\r\n\r\n", tunnel.path);
  auto [headError, headBytes] = co_await asio::async_write(*socket, asio::buffer(head), asTuple);
  const std::vector<char> flood(64 << 10, 'F');
  std::uint64_t flooded = 0;
  for (boost::system::error_code ec = headError; !ec;) {
    std::size_t n = 0;
    std::tie(ec, n) = co_await asio::async_write(*socket, asio::buffer(flood), asTuple);
    flooded += n;
  }
  const bool endedByServer = socket->is_open();
  deadline.cancel();
  boost::system::error_code ignored;
  socket->close(ignored);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (!endedByServer) {
    tally.failures.push_back(
        fmt::format("client flooding a closing connection: not ended by the server within {} s",
                    std::chrono::duration_cast<std::chrono::seconds>(Bound).count()));
    co_return;
  }
  ++tally.hostilesEnded;
  tally.notes.push_back(
      fmt::format("client flooding a closing connection: ended by the server after {:.1f} s, "
                  "{} MiB taken",
                  seconds, flooded >> 20));
}

// The lines of `path` that contain `text`.
std::size_t LinesWith(const std::string& path, std::string_view text) {
  std::ifstream in(path);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos;
  return count;
}

// Relays whose header names no protocol, as fast as upgrades complete, for 3 s: each would be a
// log line of one kind. Counts the lines of that kind the server wrote meanwhile.
asio::awaitable<void> LogProvokers(Context& context, const Tunnel& tunnel) {
  const std::string& log = context.options.serverLog;
  constexpr std::string_view Provoked = "未知头部协议";
  const std::size_t linesBefore = log.empty() ? 0 : LinesWith(log, Provoked);
  const auto started = Clock::now();
  int provoked = 0;
  const std::array<std::uint8_t, 2> unknownProtocol{0x00, 0x07};
  const auto frame = ClientFrame(unknownProtocol);
  while (Clock::now() - started < 3s && provoked < 5000) {
    auto socket = co_await RawUpgrade(tunnel.port, tunnel.path);
    if (!socket) break;
    co_await asio::async_write(*socket, asio::buffer(frame), asTuple);
    co_await ClosedByServerWithin(*socket, 2s);
    ++provoked;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (log.empty()) co_return;
  // Let the log's writer catch up with what was queued.
  co_await Sleep(500ms);
  const std::size_t lines = LinesWith(log, Provoked) - linesBefore;
  const double perSecond = static_cast<double>(lines) / seconds;
  context.tally.notes.push_back(
      fmt::format("{} relays with an unknown protocol in {:.1f} s: {} lines of that kind in the "
                  "server's log ({:.0f} a second)",
                  provoked, seconds, lines, perSecond));
  // Twenty a second are written; a second begun just before the attack adds its own twenty.
  constexpr double MostLinesPerSecond = 40;
  if (provoked > 100 && perSecond > MostLinesPerSecond) {
    context.tally.failures.push_back(fmt::format(
        "log lines were not limited: {:.0f} a second while clients provoked one kind", perSecond));
  }
}

// A tunnel that admits two connections from one client: the third upgrade is refused with 503
// and "Retry-After: 1" while two are held, and a freed place is given out again.
asio::awaitable<void> ClientsOverTheLimit(Context& context) {
  Tally& tally = context.tally;
  const auto backendPort = context.tunnels[0]->tcp.Port();
  const ApiReply added = co_await context.api.Request(
      "POST", "/server/add",
      fmt::format(R"({{"local":{{"host":"127.0.0.1","port":0,"path":"limited"}},)"
                  R"("remote":{{"host":"127.0.0.1","port":{}}},)"
                  R"("limits":{{"connections":8,"connections_per_client":2}}}})",
                  backendPort));
  const auto listed =
      FindByPath((co_await context.api.Request("GET", "/server/list")).body, "limited");
  if (added.status != 200 || !listed) {
    tally.failures.push_back(fmt::format("adding a limited tunnel answered {}", added.status));
    co_return;
  }
  std::vector<std::shared_ptr<tcp::socket>> held;
  for (int i = 0; i < 2; ++i) held.push_back(co_await RawUpgrade(listed->port, "limited"));
  const auto over = co_await RawHandshake(listed->port, "limited");
  const bool refused = over.head.starts_with("HTTP/1.1 503") &&
                       over.head.find("\r\nRetry-After: 1\r\n") != std::string::npos;
  boost::system::error_code ignored;
  held[0]->close(ignored);
  std::shared_ptr<tcp::socket> again;
  for (int i = 0; i < 20 && !again; ++i) {
    co_await Sleep(100ms);
    again = co_await RawUpgrade(listed->port, "limited");
  }
  if (!held[1] || !refused || !again) {
    tally.failures.push_back(
        fmt::format("a tunnel's connection limit: held {}, third {}, freed place given again {}",
                    held[1] != nullptr, refused ? "refused with 503 and Retry-After" : over.head,
                    again != nullptr));
  } else {
    ++tally.hostilesEnded;
    tally.notes.push_back(
        "a client over its tunnel's connection limit: refused with 503 and Retry-After: 1, "
        "admitted again once a place was free");
  }
  for (auto& socket : held) {
    if (socket) socket->close(ignored);
  }
  if (again) again->close(ignored);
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
  asio::co_spawn(context.io,
                 Counted(context.faultsRunning, FloodIntoLingeringClose(context, tunnel)),
                 asio::detached);
  co_await ClientOfBackendThatNeverAccepts(context);
  co_await LogProvokers(context, *context.tunnels[4 % context.tunnels.size()]);
  co_await ClientsOverTheLimit(context);
}

}  // namespace quarl::bench::soak
