// quarl-soak: a long run of mixed tunnel traffic against a running quarl-tunnel, with faults
// injected on the way, and checks on the server process afterwards.
//
//   quarl-soak --api 127.0.0.1:PORT --pid PID [--duration S] [--tunnels N] [--tcp N] [--udp N]
//              [--max-payload BYTES] [--ping-interval-ms MS]
//   quarl-soak --free-port          (prints a loopback port free for TCP and UDP, then exits)
//
// The tool is every party: it adds the tunnel servers through the management API, runs the TCP
// and UDP backends they relay to, and drives the tunnel clients. Each TCP tunnel connection opens
// with a header naming its id and the sizes to send each way; both directions carry a byte
// pattern keyed by the id and are checked in full. UDP tunnel connections send request datagrams
// that the backend checks and answers with a reply of the requested size, checked by the client.
//
// Faults: a TCP backend closed with all its connections and reopened; clients that vanish without
// a close frame; a tunnel server deleted while its relays run and added again on a new port; 129
// upgrades at once on one endpoint; a handshake sent one byte per second; garbage bytes on every
// port. Connections cut by a fault are counted apart; any other failure is a loss.
//
// Exit status: 0 when every check passed, 1 otherwise, 2 for bad arguments.
#include "pattern.h"
#include "tunnel/packet.h"
#include "websocket/connection.h"
#include "websocket/dial.h"
#include "websocket/errors.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <dirent.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace quarl;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Makes an asio operation hand back its error code as the first tuple element instead of throwing.
// Cut, refused and closed sockets are expected results in this tool, so each caller can sort them
// into a fault's effect, a loss or a failed check.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t MagicNormal = 0x31534b51;  // "QKS1": a checked connection
constexpr std::uint32_t MagicVanish = 0x32534b51;  // "QKS2": a client that will vanish
constexpr std::uint32_t MagicUdp = 0x33534b51;     // "QKS3": a request datagram
// Layout of the TCP header: magic at 0, four zero bytes at 4, connection id at 8, upload size at
// 16 and download size at 20, which ends at 24. TcpConnection, Vanishers and Hostiles write it and
// ServeBackend reads it, so these places must change together.
constexpr std::size_t HeaderSize = 24;
// Layout of both datagram kinds: magic at 0, id at 4, sequence number at 12 and a size at 16, with
// the body from 20 on. In a request the size is the wanted reply length; in a reply it is the
// length of the request as the backend received it.
constexpr std::size_t UdpHeaderSize = 20;
// The longest a checked connection may run before its watchdog closes it. The drain in Main and
// the hard stop in main() are computed from it too, so raising it lengthens them as well.
constexpr auto ConnectionDeadline = 90s;

using bench::Pattern;

// Odd keys carry uploads and even keys downloads, so no two streams of a run share a key: id 1
// gives 3 and 4, id 2 gives 5 and 6. Bytes delivered to the wrong connection or sent back in the
// wrong direction then fail the compare.
std::uint64_t UploadKey(std::uint64_t id) {
  return id * 2 + 1;
}
std::uint64_t DownloadKey(std::uint64_t id) {
  return id * 2 + 2;
}

// These four helpers copy in host byte order. That is enough because the clients and the backends
// live in this same process, and memcpy keeps the odd offsets free of alignment trouble.
void Put32(std::uint8_t* at, std::uint32_t v) {
  std::memcpy(at, &v, 4);
}
void Put64(std::uint8_t* at, std::uint64_t v) {
  std::memcpy(at, &v, 8);
}
std::uint32_t Get32(const std::uint8_t* at) {
  std::uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}
std::uint64_t Get64(const std::uint8_t* at) {
  std::uint64_t v;
  std::memcpy(&v, at, 8);
  return v;
}

struct Options {
  std::string apiHost = "127.0.0.1";
  unsigned short apiPort = 0;
  int pid = 0;
  int durationSeconds = 30;
  // ParseOptions wants at least 4, so that the kill, the deletion, the burst and the slow
  // handshake in Main each get a tunnel of their own.
  int tunnels = 10;
  int tcpClients = 500;
  int udpClients = 100;
  // Upper bound for each direction of a checked TCP connection; the actual sizes are drawn from 0
  // up to and including this value.
  std::size_t maxPayload = 64 * 1024;
  int pingIntervalMs = 2000;  // the server's QUARL_PING_INTERVAL, which soak.sh sets
};

// The figures of the server process read from /proc.
struct ProcFigures {
  bool alive = false;
  int fds = 0;
  int threads = 0;
  long rssKiB = 0;
};

// Reads the figures from /proc. `alive` is set last, so a process that is gone or a zombie comes
// back with `alive` false whatever else was filled in.
ProcFigures ReadProc(int pid) {
  ProcFigures figures;
  const std::string base = fmt::format("/proc/{}", pid);
  std::ifstream status(base + "/status");
  if (!status) return figures;
  std::string line;
  while (std::getline(status, line)) {
    // A zombie keeps its /proc entry until its parent collects it, so the mere presence of the
    // status file does not prove that the server still runs.
    if (line.starts_with("State:") && line.find('Z') != std::string::npos) return figures;
    // The offsets 8 and 6 are the lengths of "Threads:" and "VmRSS:"; atoi and atol skip the
    // blanks that follow and stop at the unit.
    if (line.starts_with("Threads:")) figures.threads = std::atoi(line.c_str() + 8);
    if (line.starts_with("VmRSS:")) figures.rssKiB = std::atol(line.c_str() + 6);
  }
  if (DIR* dir = opendir((base + "/fd").c_str())) {
    while (dirent* entry = readdir(dir)) {
      // Skips "." and "..", leaving one entry per open descriptor. If the directory cannot be
      // opened, the count stays 0 while the process still counts as alive.
      if (entry->d_name[0] != '.') ++figures.fds;
    }
    closedir(dir);
  }
  figures.alive = true;
  return figures;
}

// UDP datagrams the kernel dropped because a socket's receive buffer was full, machine-wide
// (RcvbufErrors of /proc/net/snmp); -1 when unknown.
long long UdpReceiveBufferDrops() {
  std::ifstream snmp("/proc/net/snmp");
  std::string names, values;
  // The file comes in pairs of lines, one with the column names and one with the values, both
  // starting with the protocol's prefix. Reading two at a time keeps the pairs aligned.
  while (std::getline(snmp, names) && std::getline(snmp, values)) {
    if (!names.starts_with("Udp:")) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    // Walks both lines in step, so the value is found by its column's name and not by a fixed
    // position, which may differ between kernels.
    while (n >> name && v >> value) {
      if (name == "RcvbufErrors") return std::stoll(value);
    }
  }
  return -1;
}

// A loopback port that is free for TCP and UDP right now.
unsigned short FreePort(asio::io_context& io) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Port 0 lets the kernel choose the TCP port. The acceptor keeps it occupied while the same
    // number is tried for UDP; both sockets close on return, so the port is free again but not
    // reserved, and another process may take it before the caller binds it.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const unsigned short port = acceptor.local_endpoint().port();
    boost::system::error_code ec;
    udp::socket probe(io);
    probe.open(udp::v4(), ec);
    probe.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return port;
  }
  // Zero means that 50 ports in a row were taken for UDP.
  return 0;
}

// Touched only from the one thread that runs the io_context, so plain integers do. A non-empty
// `losses` or `failures` makes the run fail; the other figures are for the summary, apart from the
// cross-check of completed against verified connections in Report.
struct Counters {
  std::uint64_t tcpStarted = 0, tcpCompleted = 0, tcpCutByFault = 0, tcpRefusedByFault = 0;
  std::uint64_t udpStarted = 0, udpCompleted = 0, udpDatagrams = 0;
  std::uint64_t backendVerified = 0, backendCut = 0;
  std::uint64_t bytesUp = 0, bytesDown = 0, udpBytes = 0;
  std::uint64_t vanished = 0, garbageProbes = 0, burstCompleted = 0;
  // Raised by ExpectEnded and by the client that stops reading; the slow handshake is judged
  // separately and does not add to it.
  std::uint64_t hostilesEnded = 0;  // clients and backends ended by a deadline of the server
  std::uint64_t backendKills = 0, tunnelDeletes = 0;
  int open = 0, peakOpen = 0, peakTcpOpen = 0, tcpOpen = 0;
  std::vector<std::string> losses;    // wrong, missing or extra bytes, stalls
  std::vector<std::string> failures;  // failed checks that are not about bytes
};

class Soak;

// A TCP echo-style backend: reads the header, checks the upload, sends the download.
struct TcpBackend {
  // Serves TCP and UDP alike, since a tunnel server is given a single remote port. It stays the
  // same over a kill, because the server keeps relaying to the address it was added with.
  unsigned short port = 0;
  std::optional<tcp::acceptor> acceptor;
  // A list, because each session keeps an iterator to its own entry and these must stay valid
  // while other sessions are added and erased.
  std::list<std::shared_ptr<tcp::socket>> sessions;
  std::uint64_t epoch = 0;  // changes when the backend is closed and when it is reopened
  bool down = false;
};

// One tunnel server together with the backends behind it. Coroutines hold references to it across
// suspensions, so it must not move; `tunnels_` therefore stores pointers.
struct Tunnel {
  int index = 0;
  // Where the tunnel server listens, as opposed to `tcp.port`, the backend it relays to. It
  // changes when the server is deleted and added again.
  unsigned short port = 0;
  std::string path;
  std::uint64_t generation = 0;  // changes when the tunnel server is deleted and added again
  bool deleted = false;
  // Checked TCP connections open now; UDP connections and the raw sockets of the fault tasks are
  // not included. DeleteTunnel notes it down to show how many relays the deletion met.
  int open = 0;
  TcpBackend tcp;
  std::optional<udp::socket> udpSocket;
};

class Soak {
 public:
  Soak(asio::io_context& io, Options options)
      : io_(io), options_(std::move(options)), rng_(0x5eed) {}

  // Runs the whole test in order: backends, tunnel servers, baseline figures, traffic with faults,
  // drain, final figures. The order matters: the baseline must already include the tunnel servers
  // but no traffic, and `start_` and `end_` must be set before any task that calls At or Running
  // is started.
  asio::awaitable<void> Main() {
    // Tunnel servers and their backends.
    for (int i = 0; i < options_.tunnels; ++i) {
      auto tunnel = std::make_unique<Tunnel>();
      tunnel->index = i;
      tunnel->path = fmt::format("soak{}", i);
      // The backend is opened right after the port is picked and the UDP socket takes the same
      // number just below, which keeps short the time in which another process could grab it.
      tunnel->tcp.port = FreePort(io_);
      OpenBackend(*tunnel);
      tunnel->udpSocket.emplace(
          io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), tunnel->tcp.port));
      // One socket takes the datagrams of every UDP client of its tunnel, while this one thread
      // may be busy elsewhere: at the default size (about 200 KiB) a burst could fill it, and a
      // datagram the kernel drops is a reply that never comes. SO_RCVBUFFORCE passes
      // net.core.rmem_max where the tool may (root); elsewhere the capped size is taken.
      const int bytes = 8 << 20;
      const int fd = tunnel->udpSocket->native_handle();
      if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
      }
      tunnels_.push_back(std::move(tunnel));
      asio::co_spawn(io_, UdpBackend(*tunnels_.back()), asio::detached);
    }
    // The servers are added only once all backends listen, so the first relayed connection already
    // finds its target.
    for (auto& tunnel : tunnels_) {
      if (!co_await AddTunnel(*tunnel)) {
        counters_.failures.push_back(fmt::format("adding tunnel server {} failed", tunnel->index));
        co_return;
      }
    }
    // Lets the server settle after the additions; what it holds from here on is the baseline that
    // the figures at the end are compared with.
    co_await Sleep(1s);
    before_ = ReadProc(options_.pid);
    udpDropsBefore_ = UdpReceiveBufferDrops();
    start_ = Clock::now();
    end_ = start_ + std::chrono::seconds(options_.durationSeconds);

    for (int i = 0; i < options_.tcpClients; ++i) {
      asio::co_spawn(io_, TcpWorker(), asio::detached);
    }
    for (int i = 0; i < options_.udpClients; ++i) {
      asio::co_spawn(io_, UdpWorker(), asio::detached);
    }
    // The faults are placed as fractions of the run. With the default 30 seconds the slow
    // handshake starts at 0.6 s, the backend is killed at 6 s, the burst comes at 9 s and the
    // deletion at 13.5 s.
    const double d = options_.durationSeconds;
    asio::co_spawn(io_, SlowHandshake(*tunnels_[3 % tunnels_.size()], At(0.02 * d)),
                   asio::detached);
    asio::co_spawn(io_, KillBackend(*tunnels_[0], At(0.2 * d)), asio::detached);
    asio::co_spawn(io_, Burst(*tunnels_[2 % tunnels_.size()], At(0.3 * d)), asio::detached);
    asio::co_spawn(io_, DeleteTunnel(*tunnels_[1 % tunnels_.size()], At(0.45 * d)), asio::detached);
    asio::co_spawn(io_, Vanishers(), asio::detached);
    asio::co_spawn(io_, Hostiles(), asio::detached);
    asio::co_spawn(io_, Garbage(), asio::detached);
    asio::co_spawn(io_, Sampler(), asio::detached);

    // Wait for the run to end and every connection to finish (bounded).
    co_await Sleep(end_ - Clock::now());
    // A connection opened just before `end_` may use its full 90 s, and 20 s more cover the
    // closing, so the drain lasts at most 110 s. The counters it waits on are raised by the tasks
    // themselves when they start, long before this point.
    const auto drainLimit = Clock::now() + ConnectionDeadline + 20s;
    while ((workersRunning_ > 0 || faultsRunning_ > 0) && Clock::now() < drainLimit) {
      co_await Sleep(200ms);
    }
    if (workersRunning_ > 0 || faultsRunning_ > 0) {
      counters_.failures.push_back(fmt::format("{} workers and {} fault tasks did not finish",
                                               workersRunning_, faultsRunning_));
    }
    // Backend sessions finish on EOF from the relay; give them a moment.
    for (int i = 0; i < 50 && backendSessions_ > 0; ++i) co_await Sleep(100ms);
    if (backendSessions_ > 0) {
      counters_.failures.push_back(fmt::format(
          "{} backend connections still open: the relay did not close them", backendSessions_));
    }
    // Let the server close what it still holds, then read its figures.
    for (int i = 0; i < 20; ++i) {
      co_await Sleep(500ms);
      after_ = ReadProc(options_.pid);
      if (after_.alive && after_.fds <= before_.fds + FdTolerance &&
          after_.threads <= before_.threads + ThreadTolerance) {
        break;
      }
    }
    if (auto [status, body] = co_await Http("GET", "/ping", ""); status != 200) {
      counters_.failures.push_back("management API does not answer /ping after the run");
    }
    auto [status, list] = co_await Http("GET", "/server/list", "");
    // Kept for Report, which prints it only when the run failed.
    stats_ = (co_await Http("GET", "/server/stats", "")).second;
    // Must be set before the stop: Report runs as soon as io.run() returns and takes a false value
    // for a run that was cut off by the hard limit.
    finished_ = true;
    io_.stop();
  }

  // Called after io.run() has returned, so no coroutine changes the figures any more. It adds the
  // last checks itself before printing, which is why the counts and the result come after them.
  int Report() {
    auto& c = counters_;
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    if (!finished_) c.failures.push_back("the run did not finish in time");
    if (!after_.alive) c.failures.push_back("server process is not alive after the run");
    if (after_.fds > before_.fds + FdTolerance) {
      c.failures.push_back(
          fmt::format("open fds {} -> {} (tolerance +{})", before_.fds, after_.fds, FdTolerance));
    }
    if (after_.threads > before_.threads + ThreadTolerance) {
      c.failures.push_back(fmt::format("threads {} -> {} (tolerance +{})", before_.threads,
                                       after_.threads, ThreadTolerance));
    }
    if (after_.rssKiB > before_.rssKiB + RssToleranceKiB) {
      c.failures.push_back(fmt::format("RSS {} KiB -> {} KiB (tolerance +{} KiB)", before_.rssKiB,
                                       after_.rssKiB, RssToleranceKiB));
    }
    // A connection that completed at the client must also have reached a session at the backend.
    // Cut sessions are added because a kill can strike after the client got its bytes but before
    // the backend saw the end of the stream. With 1000 completed, 995 verified and 3 cut, 998 is
    // less than 1000 and a loss is recorded.
    if (c.backendVerified + c.backendCut < c.tcpCompleted) {
      c.losses.push_back(
          fmt::format("{} connections completed at the client but only {} verified "
                      "at the backend",
                      c.tcpCompleted, c.backendVerified));
    }
    fmt::print("quarl-soak summary\n");
    fmt::print("  duration_seconds={:.1f} tunnels={} tcp_clients={} udp_clients={}\n", seconds,
               tunnels_.size(), options_.tcpClients, options_.udpClients);
    fmt::print(
        "  connections: peak_open={} peak_tcp_open={} tcp_started={} tcp_completed={} "
        "backend_verified={} udp_started={} udp_completed={} udp_datagrams={} "
        "burst_completed={}\n",
        c.peakOpen, c.peakTcpOpen, c.tcpStarted, c.tcpCompleted, c.backendVerified, c.udpStarted,
        c.udpCompleted, c.udpDatagrams, c.burstCompleted);
    fmt::print("  bytes: client_to_backend={} backend_to_client={} udp_payload={} total={}\n",
               c.bytesUp, c.bytesDown, c.udpBytes, c.bytesUp + c.bytesDown + c.udpBytes);
    fmt::print(
        "  faults: backend_kills={} cut_by_fault={} refused_by_fault={} backend_cut={} "
        "tunnel_deletes={} vanished_clients={} garbage_probes={} burst_upgrades=129 "
        "slow_handshakes=1 ended_by_deadline={}\n",
        c.backendKills, c.tcpCutByFault, c.tcpRefusedByFault, c.backendCut, c.tunnelDeletes,
        c.vanished, c.garbageProbes, c.hostilesEnded);
    for (const auto& note : notes_) fmt::print("  note: {}\n", note);
    fmt::print(
        "  server: alive={} fds {} -> {} (tolerance +{}), threads {} -> {} (tolerance +{}), "
        "rss_kib {} -> {} (tolerance +{}), peak_fds={} peak_threads={} peak_rss_kib={}\n",
        after_.alive, before_.fds, after_.fds, FdTolerance, before_.threads, after_.threads,
        ThreadTolerance, before_.rssKiB, after_.rssKiB, RssToleranceKiB, peak_.fds, peak_.threads,
        peak_.rssKiB);
    // A stalled UDP round trip with drops counted here was lost by a kernel buffer, not a relay.
    const long long udpDrops = UdpReceiveBufferDrops();
    fmt::print("  udp_datagrams_dropped_by_full_receive_buffers_machine_wide={}\n",
               udpDropsBefore_ < 0 || udpDrops < 0 ? -1 : udpDrops - udpDropsBefore_);
    fmt::print("  losses={} failed_checks={}\n", c.losses.size(), c.failures.size());
    // At most 20 lines of each kind are shown; the line above gives the full counts.
    for (std::size_t i = 0; i < c.losses.size() && i < 20; ++i) {
      fmt::print("  LOSS: {}\n", c.losses[i]);
    }
    for (std::size_t i = 0; i < c.failures.size() && i < 20; ++i) {
      fmt::print("  FAILED: {}\n", c.failures[i]);
    }
    const bool ok = c.losses.empty() && c.failures.empty();
    fmt::print("  result={}\n", ok ? "PASS" : "FAIL");
    if (!ok && !stats_.empty()) fmt::print("  server stats: {}\n", stats_);
    std::fflush(stdout);
    return ok ? 0 : 1;
  }

  // Slack between the baseline and the final figures. The peaks seen by Sampler are printed but
  // not judged.
  static constexpr int FdTolerance = 4;
  static constexpr int ThreadTolerance = 2;
  // In KiB, so 128 MiB over the baseline.
  static constexpr long RssToleranceKiB = 128 * 1024;

 private:
  // Turns an offset into the run into a point in time, cut to whole milliseconds. Right only after
  // Main has set `start_`.
  Clock::time_point At(double seconds) const {
    return start_ + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  }
  // Governs whether new work begins. Connections already open at `end_` are not interrupted; Main
  // waits for them.
  bool Running() const { return Clock::now() < end_; }
  // Both ends are included: Random(0, 3) == 0 holds one time in four, and an index needs size - 1
  // as its upper end.
  std::uint64_t Random(std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(rng_);
  }

  asio::awaitable<void> Sleep(Clock::duration duration) {
    // Differences to a moment already past are negative, as when SleepUntil gets a time that has
    // gone by; these return at once.
    if (duration <= Clock::duration::zero()) co_return;
    asio::steady_timer timer(io_, duration);
    co_await timer.async_wait(asTuple);
  }
  asio::awaitable<void> SleepUntil(Clock::time_point when) { co_await Sleep(when - Clock::now()); }

  // Must be matched by exactly one Closed with the same flag, otherwise the open counts drift and
  // the peaks become meaningless.
  void Opened(bool tcpConn) {
    counters_.peakOpen = std::max(counters_.peakOpen, ++counters_.open);
    if (tcpConn) counters_.peakTcpOpen = std::max(counters_.peakTcpOpen, ++counters_.tcpOpen);
  }
  void Closed(bool tcpConn) {
    --counters_.open;
    if (tcpConn) --counters_.tcpOpen;
  }

  // ---- management API -------------------------------------------------------------------

  asio::awaitable<std::pair<int, std::string>> Http(std::string method, std::string path,
                                                    std::string body) {
    // Shared with the deadline's handler, which can still be queued when this coroutine has
    // returned. On every return the timer is cancelled or destroyed, the handler then gets an
    // error and leaves the socket alone.
    auto socket = std::make_shared<tcp::socket>(io_);
    asio::steady_timer deadline(io_, 10s);
    deadline.async_wait([socket](const boost::system::error_code& ec) {
      if (!ec) socket->close();
    });
    auto [ec] = co_await socket->async_connect(
        tcp::endpoint(asio::ip::make_address(options_.apiHost), options_.apiPort), asTuple);
    // Status 0 stands for "no HTTP answer"; the second member then holds the error text or
    // whatever bytes arrived, which callers put into their notes.
    if (ec) co_return std::pair{0, ec.message()};
    // "Connection: close" matters, because the loop below takes the end of the stream as the end
    // of the reply and does not look at a length.
    std::string request = fmt::format(
        "{} {} HTTP/1.1\r\nHost: {}:{}\r\nContent-Type: application/json\r\nContent-Length: "
        "{}\r\nConnection: close\r\n\r\n{}",
        method, path, options_.apiHost, options_.apiPort, body.size(), body);
    auto [writeError, written] =
        co_await asio::async_write(*socket, asio::buffer(request), asTuple);
    if (writeError) co_return std::pair{0, writeError.message()};
    std::string reply;
    std::array<char, 4096> buffer;
    for (;;) {
      auto [readError, got] = co_await socket->async_read_some(asio::buffer(buffer), asTuple);
      // Appended before the error is looked at, so bytes that come along with the end of the
      // stream are kept.
      reply.append(buffer.data(), got);
      if (readError) break;
    }
    deadline.cancel();
    // "HTTP/1.1 " is 9 characters and the status has 3 digits, so 12 is the shortest reply that
    // holds a status, and atoi starts at offset 9.
    if (!reply.starts_with("HTTP/1.1 ") || reply.size() < 12) co_return std::pair{0, reply};
    const int status = std::atoi(reply.c_str() + 9);
    const auto bodyAt = reply.find("\r\n\r\n");
    co_return std::pair{status, bodyAt == std::string::npos ? "" : reply.substr(bodyAt + 4)};
  }

  asio::awaitable<bool> AddTunnel(Tunnel& tunnel) {
    // A port found free can be taken by someone else before the server binds it, so a failed
    // addition is repeated with a new port, up to five times. `tunnel.port` changes only on
    // success.
    for (int attempt = 0; attempt < 5; ++attempt) {
      const unsigned short port = FreePort(io_);
      const std::string body = fmt::format(
          R"({{"local":{{"host":"127.0.0.1","port":{},"path":"{}"}},"remote":{{"host":"127.0.0.1","port":{}}}}})",
          port, tunnel.path, tunnel.tcp.port);
      auto [status, reply] = co_await Http("POST", "/server/add", body);
      // Status 200 alone is not accepted: the body must contain "success" and must not contain
      // "error".
      if (status == 200 && reply.find("success") != std::string::npos &&
          reply.find("error") == std::string::npos) {
        tunnel.port = port;
        co_return true;
      }
      notes_.push_back(fmt::format("add on port {} answered {} {}", port, status, reply));
    }
    co_return false;
  }

  // The identifier of the tunnel server listening on `port`, from /server/list.
  asio::awaitable<std::string> FindId(unsigned short port) {
    auto [status, list] = co_await Http("GET", "/server/list", "");
    // The comma closes the number, so looking for port 1234 does not hit 12345. It also means that
    // the port must not be the last member of its object.
    const std::string needle = fmt::format("\"port\":{},", port);
    for (std::size_t at = list.find("\"id\":\""); at != std::string::npos;
         at = list.find("\"id\":\"", at + 1)) {
      // 6 is the length of the text searched for, so this is the first character of the identifier
      // itself.
      const std::size_t idStart = at + 6;
      const std::size_t idEnd = list.find('"', idStart);
      const std::size_t next = list.find("\"id\":\"", idEnd);
      const std::size_t portAt = list.find(needle, idEnd);
      // The port belongs to this entry only if it comes before the next entry's id. With ids at 10
      // and 150 and the port at 300, the first entry is passed over and the second one is taken.
      if (portAt != std::string::npos && (next == std::string::npos || portAt < next)) {
        co_return list.substr(idStart, idEnd - idStart);
      }
    }
    co_return "";
  }

  // ---- backends ---------------------------------------------------------------------------

  void OpenBackend(Tunnel& tunnel) {
    auto& backend = tunnel.tcp;
    // Builds a fresh acceptor each time, since this is used both at the start and after a kill.
    backend.acceptor.emplace(io_);
    backend.acceptor->open(tcp::v4());
    // Needed to bind the same port again while connections of the closed backend may still linger
    // in TIME_WAIT.
    backend.acceptor->set_option(tcp::acceptor::reuse_address(true));
    backend.acceptor->bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), backend.port));
    backend.acceptor->listen(1024);
    backend.down = false;
    // Each opening has its own epoch: 1 after the first, 2 once killed, 3 when reopened. The
    // accept loop started here lives only as long as its own number is current.
    ++backend.epoch;
    asio::co_spawn(io_, AcceptLoop(tunnel, backend.epoch), asio::detached);
  }

  void CloseBackend(Tunnel& tunnel) {
    auto& backend = tunnel.tcp;
    // The flag, the epoch and the closing of the sockets change without a suspension in between,
    // so the accept loop and the sessions woken by the closed sockets already see the new epoch
    // and know that a fault hit them.
    backend.down = true;
    ++backend.epoch;
    boost::system::error_code ec;
    backend.acceptor->close(ec);
    for (auto& session : backend.sessions) session->close(ec);
    // Drops only the list's share of the sockets; each session's coroutine keeps its own until it
    // ends. From here on the iterators held by the sessions are invalid.
    backend.sessions.clear();
  }

  asio::awaitable<void> AcceptLoop(Tunnel& tunnel, std::uint64_t epoch) {
    auto& backend = tunnel.tcp;
    while (backend.epoch == epoch) {
      auto [ec, socket] = co_await backend.acceptor->async_accept(asTuple);
      if (ec) {
        // A changed epoch means that the backend was closed on purpose. Any other accept error,
        // such as running out of descriptors, gets a short pause so that the loop does not spin.
        if (backend.epoch != epoch) break;
        co_await Sleep(10ms);
        continue;
      }
      auto shared = std::make_shared<tcp::socket>(std::move(socket));
      backend.sessions.push_back(shared);
      // The session takes its own position along, which lets it remove itself without searching
      // the list.
      auto where = std::prev(backend.sessions.end());
      asio::co_spawn(io_, BackendSession(tunnel, shared, where, epoch), asio::detached);
    }
  }

  asio::awaitable<void> BackendSession(Tunnel& tunnel, std::shared_ptr<tcp::socket> socket,
                                       std::list<std::shared_ptr<tcp::socket>>::iterator where,
                                       std::uint64_t epoch) {
    ++backendSessions_;
    const std::string failure = co_await ServeBackend(*socket);
    // Compared after the session has ended: another epoch than the one it was accepted in means
    // that CloseBackend ran meanwhile.
    const bool cut = tunnel.tcp.epoch != epoch;
    // After a cut CloseBackend has already closed the socket and cleared the list, so `where` must
    // not be used; erasing through it would be undefined behaviour.
    if (!cut) {
      tunnel.tcp.sessions.erase(where);
      boost::system::error_code ec;
      socket->close(ec);
    }
    if (failure == "vanish") {
      // a vanishing client: nothing to check
    } else if (failure.empty()) {
      // A session that got all its bytes counts as verified even if the backend was closed at the
      // same moment; only an incomplete one is put down to the cut.
      ++counters_.backendVerified;
    } else if (cut) {
      ++counters_.backendCut;
    } else {
      counters_.losses.push_back(fmt::format("backend of tunnel {}: {}", tunnel.index, failure));
    }
    --backendSessions_;
  }

  // Empty when the connection's upload arrived whole and its download was sent.
  asio::awaitable<std::string> ServeBackend(tcp::socket& socket) {
    using namespace asio::experimental::awaitable_operators;
    // async_read returns once all 24 bytes are there, however the relay split them; fewer than
    // that is reported as a failure.
    std::array<std::uint8_t, HeaderSize> header;
    auto [ec, got] = co_await asio::async_read(socket, asio::buffer(header), asTuple);
    if (ec) co_return fmt::format("header: {} after {} bytes", ec.message(), got);
    const std::uint32_t magic = Get32(header.data());
    const std::uint64_t id = Get64(header.data() + 8);
    const std::uint32_t upload = Get32(header.data() + 16);
    const std::uint32_t download = Get32(header.data() + 20);
    if (magic != MagicNormal && magic != MagicVanish)
      co_return "bad header (bytes lost or reordered)";
    const bool vanish = magic == MagicVanish;
    // Receives and sends at the same time. Both helpers report trouble as text and not by an
    // exception, so the && operator does not cancel one when the other fails: it waits for both
    // and yields both texts.
    auto [readResult, writeResult] =
        co_await (BackendReceive(socket, id, upload, vanish) && BackendSend(socket, id, download));
    // Whatever went wrong with such a client was intended, so both results are dropped before they
    // are looked at.
    if (vanish) co_return "vanish";
    if (!readResult.empty()) co_return fmt::format("connection {}: {}", id, readResult);
    if (!writeResult.empty()) co_return fmt::format("connection {}: {}", id, writeResult);
    co_return "";
  }

  asio::awaitable<std::string> BackendReceive(tcp::socket& socket, std::uint64_t id,
                                              std::uint64_t size, bool vanish) {
    std::vector<std::uint8_t> buffer(32 * 1024);
    std::uint64_t received = 0;
    // Goes on until the stream ends and does not stop at `size`, since only then would surplus
    // bytes at the end be noticed. For a vanishing client the bytes are read and dropped.
    for (;;) {
      auto [ec, got] = co_await socket.async_read_some(asio::buffer(buffer), asTuple);
      if (got > 0 && !vanish) {
        // Checked before the compare, so an overlong upload is reported as such and not as a
        // mismatch.
        if (received + got > size) co_return "more upload bytes than sent";
        if (!pattern_.Matches(UploadKey(id), received, buffer.data(), got)) {
          co_return fmt::format("upload byte mismatch within bytes {}..{}", received,
                                received + got);
        }
        received += got;
        counters_.bytesUp += got;
      }
      if (ec) break;  // the end of the stream (a reset after every byte arrived is fine too)
    }
    if (!vanish && received != size) {
      co_return fmt::format("upload ended after {} of {} bytes", received, size);
    }
    co_return "";
  }

  asio::awaitable<std::string> BackendSend(tcp::socket& socket, std::uint64_t id,
                                           std::uint64_t size) {
    for (std::uint64_t sent = 0; sent < size;) {
      // Random pieces and pauses make the relay see many different write boundaries. With 20000
      // bytes to send and a first piece of 16000, a draw of 10000 is cut to the remaining 4000, so
      // exactly `size` bytes go out; a size of 0 sends nothing.
      const std::size_t piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(Random(1, 16 * 1024), size - sent));
      auto [ec, n] = co_await asio::async_write(
          socket, asio::buffer(pattern_.At(DownloadKey(id), sent), piece), asTuple);
      if (ec) co_return fmt::format("download write: {}", ec.message());
      sent += piece;
      if (Random(0, 3) == 0) co_await Sleep(std::chrono::milliseconds(Random(0, 20)));
    }
    co_return "";
  }

  asio::awaitable<void> UdpBackend(Tunnel& tunnel) {
    // Larger than any UDP payload can be, so no datagram is truncated and a wrong length is always
    // the relay's or the sender's.
    std::vector<std::uint8_t> buffer(65536);
    std::vector<std::uint8_t> reply;
    for (;;) {
      udp::endpoint peer;
      auto [ec, got] =
          co_await tunnel.udpSocket->async_receive_from(asio::buffer(buffer), peer, asTuple);
      // Leaves only when the socket was closed or the wait aborted. Other errors concern a single
      // datagram or peer and must not end the backend for the remaining clients.
      if (ec == asio::error::operation_aborted || !tunnel.udpSocket->is_open()) co_return;
      if (ec) continue;
      // The length test comes first, because the header fields may be read only if 20 bytes
      // arrived.
      if (got < UdpHeaderSize || Get32(buffer.data()) != MagicUdp) {
        counters_.losses.push_back(
            fmt::format("udp backend {}: bad datagram of {} bytes", tunnel.index, got));
        continue;
      }
      const std::uint64_t id = Get64(buffer.data() + 4);
      const std::uint32_t seq = Get32(buffer.data() + 12);
      const std::uint32_t replySize = Get32(buffer.data() + 16);
      // Each sequence number starts 7919 bytes further into the stream: number 3 starts at 23757.
      // Bodies are at most 4000 bytes, so neighbouring datagrams do not overlap and swapped
      // contents are detected. The ULL suffix has the product computed in 64 bits.
      if (!pattern_.Matches(UploadKey(id), seq * 7919ULL, buffer.data() + UdpHeaderSize,
                            got - UdpHeaderSize)) {
        counters_.losses.push_back(
            fmt::format("udp backend {}: connection {} datagram {} "
                        "corrupted",
                        tunnel.index, id, seq));
        continue;
      }
      reply.assign(UdpHeaderSize, 0);
      Put32(reply.data(), MagicUdp);
      Put64(reply.data() + 4, id);
      Put32(reply.data() + 12, seq);
      // Tells the client how many bytes reached the backend; UdpConnection compares it with what
      // it sent and so notices a datagram that was cut or padded on the way.
      Put32(reply.data() + 16, static_cast<std::uint32_t>(got));
      const std::uint8_t* body = pattern_.At(DownloadKey(id), seq * 7919ULL);
      reply.insert(reply.end(), body, body + replySize);
      // Awaited before the next receive, because `reply` and `peer` must stay unchanged until the
      // datagram is handed over.
      co_await tunnel.udpSocket->async_send_to(asio::buffer(reply), peer, asTuple);
    }
  }

  // ---- clients ----------------------------------------------------------------------------

  Tunnel& PickTunnel() {
    // Draws again while it hits a deleted tunnel. The fallback is sound because DeleteTunnel is
    // only started for the second tunnel, so the first one is not taken away.
    for (int attempt = 0; attempt < 100; ++attempt) {
      Tunnel& tunnel = *tunnels_[Random(0, tunnels_.size() - 1)];
      if (!tunnel.deleted) return tunnel;
    }
    return *tunnels_.front();
  }

  std::string Url(const Tunnel& tunnel) const {
    // Built from the current port at each call, so a tunnel that was added again is dialled at its
    // new address.
    return fmt::format("ws://127.0.0.1:{}/{}", tunnel.port, tunnel.path);
  }

  // Closes `conn` if it is still running at the deadline; the returned flag tells.
  struct Watchdog {
    // The owner cancels this when its connection is over; the handler then receives an error and
    // does nothing.
    std::shared_ptr<asio::steady_timer> timer;
    // Shared with the handler, so it can be set or read whichever of the two outlives the other.
    // It adds "(stalled)" to the text of a loss.
    std::shared_ptr<bool> fired = std::make_shared<bool>(false);
  };
  Watchdog Watch(std::shared_ptr<stream::StreamConn> conn, Clock::duration limit) {
    Watchdog dog{std::make_shared<asio::steady_timer>(io_, limit)};
    dog.timer->async_wait([this, conn, fired = dog.fired](const boost::system::error_code& ec) {
      if (ec) return;
      *fired = true;
      // A timer's handler cannot wait for a coroutine, so the close is started as a task of its
      // own. The owner's pending read or write then fails and it goes on to its usual clean-up.
      asio::co_spawn(io_, conn->Close(), asio::detached);
    });
    return dog;
  }

  // Holds one connection at a time, so the number of workers bounds the checked TCP connections
  // open at once, the burst aside. The random first pause spreads the dials over the first second.
  asio::awaitable<void> TcpWorker() {
    ++workersRunning_;
    co_await Sleep(std::chrono::milliseconds(Random(0, 1000)));
    for (int round = 0; round < 100000 && Running(); ++round) {
      co_await TcpConnection(PickTunnel(), Random(0, options_.maxPayload),
                             Random(0, options_.maxPayload), false);
      co_await Sleep(std::chrono::milliseconds(Random(0, 100)));
    }
    --workersRunning_;
  }

  // One checked TCP tunnel connection; true when it completed with every byte right.
  // Dials the tunnel; a refusal caused by the tunnel's deletion counts as a fault's effect, any
  // other failure as a loss. Returns nothing when the dial failed.
  asio::awaitable<std::shared_ptr<stream::StreamConn>> Dial(Tunnel& tunnel,
                                                            std::uint64_t generation,
                                                            std::string what) {
    auto [conn, dialError] =
        co_await websocket::DialUrl(asio::any_io_executor(io_.get_executor()), Url(tunnel), {});
    if (!dialError) co_return conn;
    // The dial suspends, so the tunnel may change meanwhile. A dial begun at generation 0 may fail
    // only after the deletion (1) and the new addition (2): `deleted` is false again by then, but
    // 2 differs from 0 and the refusal is still put down to the fault.
    if (tunnel.generation != generation || tunnel.deleted) {
      // UDP dials refused for this reason are counted here too, as both kinds of connection dial
      // through this method.
      ++counters_.tcpRefusedByFault;
    } else {
      counters_.failures.push_back(
          fmt::format("{} to tunnel {}: dial: {}", what, tunnel.index, dialError.Message()));
    }
    co_return nullptr;
  }

  // Sends and checks one connection: it notes the backend's state, dials, writes both headers,
  // runs the two directions together, closes, and only then decides whether a failure is a fault's
  // effect or a loss.
  asio::awaitable<bool> TcpConnection(Tunnel& tunnel, std::uint64_t upload, std::uint64_t download,
                                      bool burst) {
    using namespace asio::experimental::awaitable_operators;
    const std::uint64_t id = nextId_++;
    const std::uint64_t generation = tunnel.generation;
    // Noted before the first suspension, so that a kill at any later moment, even during the dial,
    // shows up as a changed epoch.
    const std::uint64_t backendEpoch = tunnel.tcp.epoch;
    const bool backendDown = tunnel.tcp.down;
    ++counters_.tcpStarted;
    auto conn = co_await Dial(tunnel, generation, fmt::format("connection {}", id));
    if (!conn) co_return false;
    Opened(true);
    ++tunnel.open;
    // Started after the dial, so the 90 s cover the headers, the transfer and nothing before them.
    auto dog = Watch(conn, ConnectionDeadline);
    std::array<std::uint8_t, HeaderSize> header{};
    Put32(header.data(), MagicNormal);
    Put64(header.data() + 8, id);
    Put32(header.data() + 16, static_cast<std::uint32_t>(upload));
    Put32(header.data() + 20, static_cast<std::uint32_t>(download));
    std::string failure;
    // Two headers go out in turn: first the one for the tunnel server, 1 here and 0 in
    // UdpConnection, then the 24 bytes for the backend. A failed write skips all that follows.
    if (auto [n, error] = co_await tunnel::ConnectionHeader{1}.Write(*conn); error) {
      failure = "write header: " + error.Message();
    } else if (auto [m, error2] = co_await conn->Write(asio::buffer(header)); error2) {
      failure = "write header: " + error2.Message();
    } else {
      auto [sendFailure, receiveFailure] =
          co_await (ClientSend(*conn, id, upload) && ClientReceive(*conn, id, download));
      failure = !sendFailure.empty() ? sendFailure : receiveFailure;
    }
    // Cancelled before the regular close, so that the watchdog does not start a second one while
    // this one is under way.
    dog.timer->cancel();
    co_await conn->Close();
    --tunnel.open;
    Closed(true);
    // True if the backend was down at the start, is down now, or was closed in between. The
    // deletion of the tunnel server is left out on purpose: running relays are expected to outlive
    // it, so a connection it cuts is a loss.
    const bool faulted = backendDown || tunnel.tcp.epoch != backendEpoch || tunnel.tcp.down;
    if (failure.empty()) {
      ++counters_.tcpCompleted;
      if (burst) ++counters_.burstCompleted;
      co_return true;
    }
    // The prefix is agreed with ClientReceive. A kill may explain missing bytes but not wrong
    // ones, so such a failure is a loss even while the backend is down.
    if (faulted && !failure.starts_with("MISMATCH")) {
      ++counters_.tcpCutByFault;
    } else {
      counters_.losses.push_back(fmt::format("connection {} via tunnel {}{}: {}", id, tunnel.index,
                                             *dog.fired ? " (stalled)" : "", failure));
    }
    co_return false;
  }

  asio::awaitable<std::string> ClientSend(stream::StreamConn& conn, std::uint64_t id,
                                          std::uint64_t size) {
    for (std::uint64_t sent = 0; sent < size;) {
      const std::size_t piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(Random(1, 16 * 1024), size - sent));
      // Points straight into the pattern's memory, so nothing is copied; pieces stay at or under
      // 16 KiB, well within the contiguous window that At offers.
      auto [n, error] = co_await conn.Write(asio::buffer(pattern_.At(UploadKey(id), sent), piece));
      if (error) co_return fmt::format("upload write after {} bytes: {}", sent, error.Message());
      sent += piece;
      if (Random(0, 3) == 0) co_await Sleep(std::chrono::milliseconds(Random(0, 20)));
    }
    co_return "";
  }

  asio::awaitable<std::string> ClientReceive(stream::StreamConn& conn, std::uint64_t id,
                                             std::uint64_t size) {
    std::vector<std::uint8_t> buffer(32 * 1024);
    std::uint64_t received = 0;
    // Stops as soon as `size` bytes are there, without waiting for the stream to end; the client
    // is the one that closes. A size of 0 returns without reading.
    while (received < size) {
      auto [got, error] = co_await conn.Read(asio::buffer(buffer));
      // Data is handled before the error, since a read may deliver its last bytes together with
      // one.
      if (got > 0) {
        if (received + got > size) co_return "MISMATCH: more download bytes than sent";
        if (!pattern_.Matches(DownloadKey(id), received, buffer.data(), got)) {
          co_return fmt::format("MISMATCH: download bytes {}..{} differ", received, received + got);
        }
        received += got;
        counters_.bytesDown += got;
      }
      if (error) {
        co_return fmt::format("download ended after {} of {} bytes: {}", received, size,
                              error.Message());
      }
    }
    co_return "";
  }

  asio::awaitable<void> UdpWorker() {
    ++workersRunning_;
    co_await Sleep(std::chrono::milliseconds(Random(0, 1000)));
    for (int round = 0; round < 100000 && Running(); ++round) {
      co_await UdpConnection(PickTunnel());
      co_await Sleep(std::chrono::milliseconds(Random(0, 100)));
    }
    --workersRunning_;
  }

  // Works in lockstep: one request, then its reply, 5 to 30 times. A datagram lost anywhere leaves
  // the client waiting until the connection ends, and so surfaces as a failure.
  asio::awaitable<void> UdpConnection(Tunnel& tunnel) {
    const std::uint64_t id = nextId_++;
    const std::uint64_t generation = tunnel.generation;
    ++counters_.udpStarted;
    auto conn = co_await Dial(tunnel, generation, fmt::format("udp connection {}", id));
    if (!conn) co_return;
    Opened(false);
    auto dog = Watch(conn, ConnectionDeadline);
    std::string failure;
    if (auto [n, error] = co_await tunnel::ConnectionHeader{0}.Write(*conn); error) {
      failure = "write header: " + error.Message();
    }
    const std::uint32_t datagrams = static_cast<std::uint32_t>(Random(5, 30));
    std::vector<std::uint8_t> request;
    // The test of `failure` skips the whole exchange when the tunnel header could not be written,
    // while the clean-up below still runs.
    for (std::uint32_t seq = 0; failure.empty() && seq < datagrams; ++seq) {
      const std::size_t size = Random(0, 4000);
      const std::uint32_t replySize = static_cast<std::uint32_t>(Random(0, 4000));
      request.assign(UdpHeaderSize, 0);
      Put32(request.data(), MagicUdp);
      Put64(request.data() + 4, id);
      Put32(request.data() + 12, seq);
      Put32(request.data() + 16, replySize);
      const std::uint8_t* body = pattern_.At(UploadKey(id), seq * 7919ULL);
      request.insert(request.end(), body, body + size);
      if (auto [n, error] = co_await tunnel::NewUDPPacket(request).Write(*conn); error) {
        failure = fmt::format("datagram {} write: {}", seq, error.Message());
        break;
      }
      auto [packet, error] = co_await tunnel::ReadToUDPPacket(*conn);
      if (error) {
        failure = fmt::format("datagram {} reply: {}", seq, error.Message());
        break;
      }
      const auto& data = packet.Data;
      // The length is compared first, which makes the later field reads valid: with a wanted reply
      // of 100 bytes the packet must have 120. Then come the magic, the id, the sequence number,
      // the echoed request length and the body.
      if (data.size() != UdpHeaderSize + replySize || Get32(data.data()) != MagicUdp ||
          Get64(data.data() + 4) != id || Get32(data.data() + 12) != seq ||
          Get32(data.data() + 16) != request.size() ||
          !pattern_.Matches(DownloadKey(id), seq * 7919ULL, data.data() + UdpHeaderSize,
                            replySize)) {
        failure = fmt::format("MISMATCH: reply to datagram {} ({} bytes, expected {})", seq,
                              data.size(), UdpHeaderSize + replySize);
        break;
      }
      ++counters_.udpDatagrams;
      counters_.udpBytes += request.size() + data.size();
      if (Random(0, 2) == 0) co_await Sleep(std::chrono::milliseconds(Random(0, 50)));
    }
    dog.timer->cancel();
    co_await conn->Close();
    Closed(false);
    if (failure.empty()) {
      ++counters_.udpCompleted;
    } else {
      // No fault is accepted as an excuse here: KillBackend leaves the UDP socket open, and relays
      // must survive the deletion of their tunnel server.
      counters_.losses.push_back(fmt::format("udp connection {} via tunnel {}{}: {}", id,
                                             tunnel.index, *dog.fired ? " (stalled)" : "",
                                             failure));
    }
  }

  // ---- faults -----------------------------------------------------------------------------

  // A raw socket that has completed the opening handshake on `tunnel`; nullptr on failure.
  asio::awaitable<std::shared_ptr<tcp::socket>> RawUpgrade(const Tunnel& tunnel) {
    // Shared with the deadline's handler for the same reason as in Http. Only the port and the
    // path of `tunnel` are used, so a Tunnel that is not in `tunnels_` will do.
    auto socket = std::make_shared<tcp::socket>(io_);
    asio::steady_timer deadline(io_, 10s);
    deadline.async_wait([socket](const boost::system::error_code& ec) {
      if (!ec) socket->close();
    });
    auto [ec] = co_await socket->async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), tunnel.port), asTuple);
    if (ec) co_return nullptr;
    const std::string request = fmt::format(
        "GET /{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
        tunnel.path, tunnel.port);
    auto [writeError, n] = co_await asio::async_write(*socket, asio::buffer(request), asTuple);
    if (writeError) co_return nullptr;
    asio::streambuf response;
    auto [readError, got] = co_await asio::async_read_until(*socket, response, "\r\n\r\n", asTuple);
    deadline.cancel();
    if (readError) co_return nullptr;
    // Takes just the response head; async_read_until may have read beyond it, and those bytes are
    // dropped. The callers do not check what they receive, so nothing is missed.
    std::string head(asio::buffers_begin(response.data()),
                     asio::buffers_begin(response.data()) + got);
    if (!head.starts_with("HTTP/1.1 101")) co_return nullptr;
    co_return socket;
  }

  // A masked binary frame (mask key zero) carrying `payload` (under 126 bytes).
  static std::vector<std::uint8_t> ClientFrame(std::span<const std::uint8_t> payload) {
    // Two bytes of frame header and four of mask key, all zero at first. Masking is an XOR, so a
    // zero key leaves the payload as it is.
    std::vector<std::uint8_t> frame(6 + payload.size(), 0);
    frame[0] = 0x82;
    // The top bit says that a mask follows and the low seven hold the length: 26 payload bytes
    // give 0x9a. From 126 on these bits announce an extended length, hence the limit.
    frame[1] = static_cast<std::uint8_t>(0x80 | payload.size());
    std::copy(payload.begin(), payload.end(), frame.begin() + 6);
    return frame;
  }

  // Clients that open a TCP tunnel, ask for a download, and vanish without a close frame.
  asio::awaitable<void> Vanishers() {
    ++faultsRunning_;
    co_await Sleep(2s);
    for (int i = 0; i < 10000 && Running(); ++i) {
      Tunnel& tunnel = PickTunnel();
      if (tunnel.tcp.down) continue;
      auto socket = co_await RawUpgrade(tunnel);
      if (!socket) {
        if (!tunnel.deleted) counters_.failures.push_back("vanishing client: upgrade failed");
        continue;
      }
      // The two bytes of the tunnel header that ask for TCP. The backend's header follows in the
      // same message, so the server has to pass on what comes after its own two bytes.
      std::vector<std::uint8_t> payload{0x00, 0x01};
      std::array<std::uint8_t, HeaderSize> header{};
      Put32(header.data(), MagicVanish);
      Put64(header.data() + 8, nextId_++);
      Put32(header.data() + 16, 0);
      Put32(header.data() + 20, static_cast<std::uint32_t>(Random(0, 2 * 1024 * 1024)));
      payload.insert(payload.end(), header.begin(), header.end());
      const auto frame = ClientFrame(payload);
      co_await asio::async_write(*socket, asio::buffer(frame), asTuple);
      // Read a little of the download, then vanish. Each read races the deadline: a cancel from
      // the timer's handler would miss a read that had just completed, and the next read would
      // then wait forever once the download is used up.
      asio::steady_timer vanishAt(io_, std::chrono::milliseconds(Random(0, 500)));
      std::array<std::uint8_t, 8192> scratch;
      // At most 20 reads of 8 KiB, while the download may be up to 2 MiB, so the client often
      // leaves with data still on its way.
      const std::size_t reads = Random(0, 20);
      for (std::size_t r = 0; r < reads; ++r) {
        using namespace asio::experimental::awaitable_operators;
        auto outcome = co_await (socket->async_read_some(asio::buffer(scratch), asTuple) ||
                                 vanishAt.async_wait(asTuple));
        // Index 1 means that the timer won; otherwise the inner tuple starts with the read's
        // error. An expired timer stays expired, so the loop cannot pass the deadline by more than
        // one step.
        if (outcome.index() == 1 || std::get<0>(std::get<0>(outcome))) break;
      }
      boost::system::error_code ignored;
      // Lingering for zero seconds makes close send a reset. Odd rounds leave the close to the
      // kernel's usual way, so the server meets both.
      if (i % 2 == 0) socket->set_option(tcp::socket::linger(true, 0), ignored);  // reset
      socket->close(ignored);
      ++counters_.vanished;
      co_await Sleep(std::chrono::milliseconds(Random(100, 400)));
    }
    --faultsRunning_;
  }

  // Only the TCP side goes down, for two seconds. Connections begun in that time see `down` set,
  // and those open before it see the epoch change, so both are counted as cut by the fault.
  asio::awaitable<void> KillBackend(Tunnel& tunnel, Clock::time_point when) {
    ++faultsRunning_;
    co_await SleepUntil(when);
    CloseBackend(tunnel);
    ++counters_.backendKills;
    co_await Sleep(2s);
    OpenBackend(tunnel);
    --faultsRunning_;
  }

  // 129 upgrades at once on one endpoint; every one must complete with its bytes right.
  asio::awaitable<void> Burst(Tunnel& tunnel, Clock::time_point when) {
    ++faultsRunning_;
    co_await SleepUntil(when);
    const std::uint64_t before = counters_.burstCompleted;
    // Shared because this coroutine gives up after 60 s, while a connection may run for up to 90 s
    // and raises the counter when it ends.
    auto done = std::make_shared<int>(0);
    for (int i = 0; i < 129; ++i) {
      asio::co_spawn(
          io_,
          [this, &tunnel, done]() -> asio::awaitable<void> {
            // Sizes start at 1 so that each connection carries checked bytes both ways. The last
            // argument makes it count in `burstCompleted`, which nothing else raises.
            co_await TcpConnection(tunnel, Random(1, 4096), Random(1, 4096), true);
            ++*done;
          },
          asio::detached);
    }
    for (int i = 0; i < 600 && *done < 129; ++i) co_await Sleep(100ms);
    if (counters_.burstCompleted - before != 129) {
      counters_.failures.push_back(
          fmt::format("burst of 129 upgrades: {} completed", counters_.burstCompleted - before));
    }
    --faultsRunning_;
  }

  // Deletes a tunnel server while its relays run, checks that new connections are refused,
  // and adds it again on a new port.
  asio::awaitable<void> DeleteTunnel(Tunnel& tunnel, Clock::time_point when) {
    ++faultsRunning_;
    co_await SleepUntil(when);
    // The identifier is looked up by the port, so this has to happen while the server is still
    // listed.
    const std::string id = co_await FindId(tunnel.port);
    if (id.empty()) {
      counters_.failures.push_back("tunnel server to delete not found in /server/list");
      --faultsRunning_;
      co_return;
    }
    const int running = tunnel.open;
    const std::uint64_t completedBefore = counters_.tcpCompleted;
    // Marked before the request is sent, because dials can be refused from the moment the server
    // acts on it, which may be before the reply arrives here.
    tunnel.deleted = true;
    ++tunnel.generation;
    auto [status, reply] = co_await Http("POST", "/server/del/" + id, "");
    if (status != 200) counters_.failures.push_back(fmt::format("delete answered {}", status));
    ++counters_.tunnelDeletes;
    notes_.push_back(
        fmt::format("tunnel {} deleted with {} relays running", tunnel.index, running));
    // Gives the server time to close its listener; `tunnel.port` still holds the old port, so the
    // dial below goes to the deleted endpoint.
    co_await Sleep(500ms);
    // New connections to the deleted endpoint must be refused.
    auto [conn, dialError] =
        co_await websocket::DialUrl(asio::any_io_executor(io_.get_executor()), Url(tunnel), {});
    if (!dialError) {
      counters_.failures.push_back("a deleted tunnel server still accepts connections");
      co_await conn->Close();
    }
    co_await Sleep(1500ms);
    const std::uint64_t oldPort = tunnel.port;
    if (!co_await AddTunnel(tunnel)) {
      counters_.failures.push_back("adding the deleted tunnel server again failed");
    } else {
      // Done only once the server is back. If adding it failed, `deleted` stays true and
      // PickTunnel and Garbage go on avoiding the tunnel.
      ++tunnel.generation;
      tunnel.deleted = false;
      notes_.push_back(fmt::format(
          "tunnel {} added again on port {} (was {}); {} connections "
          "completed meanwhile",
          tunnel.index, tunnel.port, oldPort, counters_.tcpCompleted - completedBefore));
    }
    --faultsRunning_;
  }

  // A handshake sent one byte per second: the server must close it within its read time-out.
  asio::awaitable<void> SlowHandshake(Tunnel& tunnel, Clock::time_point when) {
    ++faultsRunning_;
    co_await SleepUntil(when);
    auto socket = std::make_shared<tcp::socket>(io_);
    auto [ec] = co_await socket->async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), tunnel.port), asTuple);
    if (ec) {
      counters_.failures.push_back("slow handshake: connect failed");
      --faultsRunning_;
      co_return;
    }
    const std::string request = fmt::format(
        "GET /{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
        tunnel.path, tunnel.port);
    const auto started = Clock::now();
    bool closedByServer = false;
    bool readDone = false;
    // A reader notices the server's close; the writer drips one byte a second.
    asio::co_spawn(
        io_,
        [socket, &closedByServer, &readDone]() -> asio::awaitable<void> {
          std::array<char, 512> scratch;
          for (;;) {
            auto [readError, got] =
                co_await socket->async_read_some(asio::buffer(scratch), asTuple);
            if (readError) {
              // Our own close aborts the read, and that must not be taken for the server's doing.
              // Any other error, end of stream or reset, means that the other side ended it.
              closedByServer = readError != asio::error::operation_aborted;
              break;
            }
          }
          readDone = true;
        },
        asio::detached);
    // The request is far longer than 25 bytes, so at one byte per second it is never completed
    // within the 25 s; the loop ends because the server closes or the time is up.
    for (std::size_t i = 0; i < request.size() && !readDone && Clock::now() - started < 25s; ++i) {
      auto [writeError, n] =
          co_await asio::async_write(*socket, asio::buffer(&request[i], 1), asTuple);
      if (writeError) break;
      co_await Sleep(1s);
    }
    while (!readDone && Clock::now() - started < 26s) co_await Sleep(100ms);
    // Taken before the socket is closed here, so the figure does not include our own clean-up.
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    boost::system::error_code ignored;
    socket->close(ignored);
    // The reader refers to `closedByServer` and `readDone` in this coroutine's frame, so it has to
    // finish before the frame goes away; the close above makes its read return.
    for (int i = 0; i < 50 && !readDone; ++i) co_await Sleep(20ms);
    notes_.push_back(fmt::format("slow handshake closed by the server after {:.1f} s", seconds));
    if (!closedByServer || seconds > 15) {
      counters_.failures.push_back(fmt::format(
          "slow handshake (one byte per second) was not closed by the server within 15 s "
          "(closed_by_server={}, {:.1f} s)",
          closedByServer, seconds));
    }
    --faultsRunning_;
  }

  // Reads (and drops) whatever comes until the server closes the socket or `bound` passes;
  // the seconds it took, or -1 if the server did not close it in time.
  asio::awaitable<double> ClosedByServerWithin(tcp::socket& socket, Clock::duration bound) {
    using namespace asio::experimental::awaitable_operators;
    const auto started = Clock::now();
    // One timer for all reads, so a server that keeps sending does not push the limit back.
    asio::steady_timer deadline(io_, bound);
    std::array<char, 4096> scratch;
    for (;;) {
      auto outcome = co_await (socket.async_read_some(asio::buffer(scratch), asTuple) ||
                               deadline.async_wait(asTuple));
      if (outcome.index() == 1) co_return -1.0;
      // Any read error ends the wait, be it the end of the stream or a reset; both show that the
      // server let go.
      if (std::get<0>(std::get<0>(outcome))) break;
    }
    co_return std::chrono::duration<double>(Clock::now() - started).count();
  }

  // One hostile peer: each must be ended by a deadline of the server, within `bound`.
  asio::awaitable<void> ExpectEnded(std::string what, std::shared_ptr<tcp::socket> socket,
                                    Clock::duration bound) {
    // Lets callers pass on the result of a failed upgrade or connect unchanged; it is recorded
    // here as a failed check.
    if (!socket) {
      counters_.failures.push_back(what + ": could not connect");
      co_return;
    }
    const double seconds = co_await ClosedByServerWithin(*socket, bound);
    if (seconds < 0) {
      counters_.failures.push_back(
          fmt::format("{}: not ended by the server within {} s", what,
                      std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
    } else {
      ++counters_.hostilesEnded;
      notes_.push_back(fmt::format("{}: ended by the server after {:.1f} s", what, seconds));
    }
    boost::system::error_code ignored;
    socket->close(ignored);
  }

  // Peers that hold what they can until a deadline ends them: a client silent after its
  // upgrade (header deadline, 10 s), a management client dripping its head (head deadline,
  // 10 s), a client behind a backend that never accepts (connect deadline, 10 s) and a client
  // that stops reading a download (keep-alive: three ping intervals, then the close's 5 s).
  asio::awaitable<void> Hostiles() {
    ++faultsRunning_;
    co_await Sleep(1s);
    Tunnel& tunnel = *tunnels_[1 % tunnels_.size()];
    auto silent = co_await RawUpgrade(tunnel);
    // Run as tasks of their own, so that the waits of the different peers overlap instead of
    // adding up.
    asio::co_spawn(io_, ExpectEnded("client silent after its upgrade", silent, 14s),
                   asio::detached);

    auto stalled = co_await RawUpgrade(tunnel);
    if (stalled) {
      std::vector<std::uint8_t> payload{0x00, 0x01};
      std::array<std::uint8_t, HeaderSize> header{};
      // The magic of a vanishing client is used because this one never takes its 64 MiB: the
      // backend must not report the unfinished download as a loss.
      Put32(header.data(), MagicVanish);
      Put64(header.data() + 8, nextId_++);
      Put32(header.data() + 20, 64u << 20);  // far more than the socket buffers hold
      payload.insert(payload.end(), header.begin(), header.end());
      const auto frame = ClientFrame(payload);
      co_await asio::async_write(*stalled, asio::buffer(frame), asTuple);
      // Reads nothing from now on; ClosedByServerWithin starts reading only at its bound.
      asio::co_spawn(
          io_,
          [this, stalled]() -> asio::awaitable<void> {
            const auto started = Clock::now();
            // With the default interval of 2000 ms this is 12 s. Reading earlier would empty the
            // socket buffers and let the server's blocked writes go on, which would undo the
            // stall.
            co_await Sleep(std::chrono::milliseconds(options_.pingIntervalMs * 3 + 6000));
            // The server must have given up by now: what is left to read ends soon.
            const double more = co_await ClosedByServerWithin(*stalled, 10s);
            const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
            if (more < 0) {
              counters_.failures.push_back("client that stopped reading: not ended by the server");
            } else {
              ++counters_.hostilesEnded;
              notes_.push_back(fmt::format(
                  "client that stopped reading: connection over within {:.1f} s", seconds));
            }
            ++counters_.vanished;
          },
          asio::detached);
    } else {
      counters_.failures.push_back("client that stops reading: upgrade failed");
    }

    auto dripping = std::make_shared<tcp::socket>(io_);
    auto [connectError] = co_await dripping->async_connect(
        tcp::endpoint(asio::ip::make_address(options_.apiHost), options_.apiPort), asTuple);
    if (!connectError) {
      // The request line is complete, but the blank line that ends the head never comes: the task
      // below only adds one more "X" each second.
      co_await asio::async_write(*dripping,
                                 asio::buffer(std::string_view("GET /ping HTTP/1.1\r\n")), asTuple);
      asio::co_spawn(
          io_,
          [dripping]() -> asio::awaitable<void> {
            asio::steady_timer pause(dripping->get_executor());
            // Thirty seconds outlast the 14 s allowed below. The loop normally ends sooner, with a
            // write error once either side has closed the socket.
            for (int i = 0; i < 30; ++i) {
              pause.expires_after(1s);
              co_await pause.async_wait(asTuple);
              auto [ec, n] = co_await asio::async_write(*dripping, asio::buffer("X", 1), asTuple);
              if (ec) break;
            }
          },
          asio::detached);
    }
    asio::co_spawn(
        io_,
        ExpectEnded("management client dripping its head", connectError ? nullptr : dripping, 14s),
        asio::detached);

    // A backend whose backlog is full: connects to it hang until the connect deadline.
    tcp::acceptor full(io_);
    // This acceptor listens but never accepts. It and the fillers live until this coroutine ends,
    // so the queue stays full for as long as the client is being watched.
    full.open(tcp::v4());
    full.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    full.listen(0);
    std::vector<tcp::socket> fillers;
    for (int i = 0; i < 4; ++i) {
      fillers.emplace_back(io_);
      // Not waited for: with the queue full some of these connects do not complete, and their
      // result does not matter.
      fillers.back().async_connect(full.local_endpoint(), [](const boost::system::error_code&) {});
    }
    // Port 0 leaves the choice of the listening port to the server, so it has to be read back from
    // the list below. The doubled braces are fmt's way to write single ones.
    const std::string body = fmt::format(
        R"({{"local":{{"host":"127.0.0.1","port":0,"path":"blackhole"}},"remote":{{"host":"127.0.0.1","port":{}}}}})",
        full.local_endpoint().port());
    auto [status, reply] = co_await Http("POST", "/server/add", body);
    if (status != 200) counters_.failures.push_back("adding the never-accepting backend failed");
    const std::string blackholeList = (co_await Http("GET", "/server/list", "")).second;
    const auto at = blackholeList.find("\"path\":\"blackhole\"");
    if (status == 200 && at != std::string::npos) {
      // Searches backwards from the path, so the nearest port and id before it are taken; this
      // relies on both being listed ahead of the path within an entry.
      const auto portAt = blackholeList.rfind("\"port\":", at);
      const auto idAt = blackholeList.rfind("\"id\":\"", at);
      Tunnel blackhole;
      // 7 is the length of the member name with its quotes and colon. This Tunnel is not put into
      // `tunnels_`, so no worker or other fault task picks it.
      blackhole.port = static_cast<unsigned short>(std::atoi(blackholeList.c_str() + portAt + 7));
      blackhole.path = "blackhole";
      auto client = co_await RawUpgrade(blackhole);
      if (client) {
        const std::array<std::uint8_t, 2> tcpHeader{0x00, 0x01};
        const auto frame = ClientFrame(tcpHeader);
        co_await asio::async_write(*client, asio::buffer(frame), asTuple);
      }
      co_await ExpectEnded("client of a backend that never accepts", client, 14s);
      const std::string id =
          blackholeList.substr(idAt + 6, blackholeList.find('"', idAt + 6) - idAt - 6);
      // This server was added after the baseline was taken, so leaving it in place would count
      // against the descriptor tolerance at the end.
      co_await Http("POST", "/server/del/" + id, "");
    }
    --faultsRunning_;
  }

  // Random bytes, and a broken request line, to the management port and every endpoint.
  asio::awaitable<void> Garbage() {
    ++faultsRunning_;
    co_await Sleep(1500ms);
    for (int round = 0; round < 1000 && Running(); ++round) {
      // Built anew each round, because a deleted tunnel must be left out and one added again has
      // another port.
      std::vector<unsigned short> ports{options_.apiPort};
      for (auto& tunnel : tunnels_) {
        if (!tunnel->deleted) ports.push_back(tunnel->port);
      }
      for (unsigned short port : ports) {
        auto socket = std::make_shared<tcp::socket>(io_);
        asio::steady_timer deadline(io_, 3s);
        // Closing the socket after 3 s ends a pending write or read, so an endpoint that simply
        // waits for more input cannot hold up the round.
        deadline.async_wait([socket](const boost::system::error_code& ec) {
          if (!ec) socket->close();
        });
        auto [ec] = co_await socket->async_connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asTuple);
        if (ec) continue;
        std::string bytes;
        // Rounds 1, 4, 7 and so on send the broken request line; the others send 1 to 8192 random
        // bytes.
        if (round % 3 == 1) {
          bytes = "GET /\x01\x02 HTTP/9.9\r\nHost: \xff\xfe\r\n\r\n";
        } else {
          bytes.resize(Random(1, 8192));
          for (auto& b : bytes) b = static_cast<char>(Random(0, 255));
        }
        // The result is ignored, since a server that closes on the first bad byte is behaving
        // acceptably; the /ping after the round is the actual check.
        co_await asio::async_write(*socket, asio::buffer(bytes), asTuple);
        std::array<char, 1024> scratch;
        for (int i = 0; i < 16; ++i) {
          auto [readError, got] = co_await socket->async_read_some(asio::buffer(scratch), asTuple);
          if (readError) break;
        }
        deadline.cancel();
        boost::system::error_code ignored;
        socket->close(ignored);
        ++counters_.garbageProbes;
      }
      if (auto [status, body] = co_await Http("GET", "/ping", ""); status != 200) {
        counters_.failures.push_back(fmt::format("/ping after garbage answered {}", status));
      }
      co_await Sleep(2s);
    }
    --faultsRunning_;
  }

  // Peak figures of the server process, and a stop if it dies.
  asio::awaitable<void> Sampler() {
    // Looks every half second until `end_`; what happens during the drain is covered by the final
    // reading in Main.
    while (Running()) {
      const ProcFigures now = ReadProc(options_.pid);
      if (!now.alive) {
        counters_.failures.push_back("server process died during the run");
        // Hands the dead figures to Report and marks the run as finished, so that the summary
        // speaks of the dead process and not also of a run that took too long.
        after_ = now;
        finished_ = true;
        io_.stop();
        co_return;
      }
      peak_.fds = std::max(peak_.fds, now.fds);
      peak_.threads = std::max(peak_.threads, now.threads);
      peak_.rssKiB = std::max(peak_.rssKiB, now.rssKiB);
      co_await Sleep(500ms);
    }
  }

  asio::io_context& io_;
  Options options_;
  // The seed is fixed, but all tasks draw from this one generator, so which task gets which number
  // still depends on the timing of the run.
  std::mt19937_64 rng_;
  // Built once and then only read, so all connections share it.
  Pattern pattern_;
  std::vector<std::unique_ptr<Tunnel>> tunnels_;
  Counters counters_;
  std::vector<std::string> notes_;
  ProcFigures before_, after_, peak_;
  std::string stats_;
  Clock::time_point start_ = Clock::now(), end_ = Clock::now();
  long long udpDropsBefore_ = -1;
  // Shared by TCP, UDP and the vanishing clients, so ids, and with them the pattern keys, are not
  // reused within a run.
  std::uint64_t nextId_ = 1;
  int workersRunning_ = 0;
  int faultsRunning_ = 0;
  // Sessions of the TCP backends that have not ended yet, including those whose sockets a kill has
  // already closed.
  int backendSessions_ = 0;
  bool finished_ = false;
};

// Takes the arguments as pairs of name and value; an unknown name or a value out of range gives no
// options, and main() then prints the usage.
std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--api") {
      // Splits at the last colon. The host must be a numeric address, since it goes to
      // make_address, which does not resolve names.
      const auto colon = value.rfind(':');
      if (colon == std::string::npos) return std::nullopt;
      options.apiHost = value.substr(0, colon);
      options.apiPort = static_cast<unsigned short>(std::stoul(value.substr(colon + 1)));
    } else if (name == "--pid") {
      options.pid = std::stoi(value);
    } else if (name == "--duration") {
      options.durationSeconds = std::stoi(value);
    } else if (name == "--tunnels") {
      options.tunnels = std::stoi(value);
    } else if (name == "--tcp") {
      options.tcpClients = std::stoi(value);
    } else if (name == "--udp") {
      options.udpClients = std::stoi(value);
    } else if (name == "--max-payload") {
      options.maxPayload = std::stoul(value);
    } else if (name == "--ping-interval-ms") {
      options.pingIntervalMs = std::stoi(value);
    } else {
      return std::nullopt;
    }
  }
  // Besides the lower bounds, the payload is held to one period of the pattern, so a checked
  // stream never comes round to bytes it has already carried, and data shifted by a whole period
  // cannot pass unnoticed.
  if (options.apiPort == 0 || options.pid <= 0 || options.durationSeconds < 10 ||
      options.tunnels < 4 || options.maxPayload > Pattern::Period) {
    return std::nullopt;
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--free-port") {
    asio::io_context io(1);
    fmt::print("{}\n", FreePort(io));
    return 0;
  }
  auto options = ParseOptions(argc, argv);
  if (!options) {
    fmt::print(stderr,
               "usage: quarl-soak --api HOST:PORT --pid PID [--duration S>=10] [--tunnels N>=4] "
               "[--tcp N] [--udp N] [--max-payload BYTES] [--ping-interval-ms MS]\n");
    return 2;
  }
  // Run by this thread alone. The counters, tunnels and flags in Soak rely on that: code between
  // two suspensions is not interrupted by other tasks, so no locks are needed.
  asio::io_context io(1);
  Soak soak(io, *options);
  // A hard stop: the run, the drain and the checks fit well inside it.
  asio::steady_timer limit(
      io, std::chrono::seconds(options->durationSeconds) + ConnectionDeadline + 90s);
  // With the default 30 s this fires after 210 s. It leaves `finished_` false, which Report turns
  // into a failed check.
  limit.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) io.stop();
  });
  asio::co_spawn(io, soak.Main(), asio::detached);
  // Returns when Main, Sampler or the limit stops the context; the accept loops and UDP backends
  // would otherwise keep it busy.
  io.run();
  return soak.Report();
}
