// The forwards: each local TCP connection, UDP peer or the stdio stream gets a tunnel
// connection of its own; TCP and stdio share the server's pump, UDP frames each datagram.
#include "client/client.h"

#include "runtime/run_io.h"
#include "runtime/signal.h"
#include "stream/tcp_conn.h"
#include "tunnel/packet.h"
#include "tunnel/pump.h"
#include "tunnel/relay.h"
#include "utils/logx/logx.h"
#include "websocket/dial.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>
#include <vector>

namespace quarl::client {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using stream::Error;
using Clock = std::chrono::steady_clock;

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto ShutdownGrace = std::chrono::seconds(5);
constexpr std::size_t UdpQueueDepth = 512;
constexpr std::size_t UdpReceiveSize = 65536;  // above any UDP payload: nothing is ever cut

// What every forward shares: settings, the logger, and the live tunnel connections that a
// shutdown must close.
class Context {
 public:
  Context(const Options& options, asio::io_context& io)
      : options(options), io(io), lastSessionEnded(io.get_executor()) {}

  bool Normal() const { return options.verbosity != Verbosity::Quiet; }
  bool Verbose() const { return options.verbosity == Verbosity::Verbose; }

  // False once stopping: the caller closes the connection itself.
  bool Track(const std::shared_ptr<stream::StreamConn>& conn) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    live_.insert(conn);
    return true;
  }
  void Untrack(const std::shared_ptr<stream::StreamConn>& conn) {
    std::lock_guard lock(mutex_);
    live_.erase(conn);
  }
  // Runs `stop` at shutdown (at once if the shutdown has begun).
  void OnStop(std::function<void()> stop) {
    std::unique_lock lock(mutex_);
    if (!stopping_) {
      stoppers_.push_back(std::move(stop));
      return;
    }
    lock.unlock();
    stop();
  }
  bool Stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  // Stops listening, closes every tunnel connection with status 1000, waits (bounded) for the
  // sessions to end, then stops the io_context.
  asio::awaitable<void> Shutdown(int status) {
    std::vector<std::function<void()>> stoppers;
    std::set<std::shared_ptr<stream::StreamConn>> live;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) co_return;
      stopping_ = true;
      exitStatus = status;
      stoppers.swap(stoppers_);
      live.swap(live_);
    }
    for (auto& stop : stoppers) stop();
    for (const auto& conn : live) stream::CloseSoon(conn);
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer giveUp(co_await asio::this_coro::executor, ShutdownGrace);
    while (sessions > 0) {
      auto woken = co_await (lastSessionEnded.Wait() || giveUp.async_wait(asTuple));
      if (woken.index() == 1) break;  // the grace period is over
    }
    io.stop();
  }

  const Options& options;
  asio::io_context& io;
  websocket::DialOptions dial;
  std::shared_ptr<logx::Logger> log;
  std::atomic<int> sessions{0};
  runtime::Signal lastSessionEnded;  // raised when `sessions` drops to 0
  std::atomic<int> exitStatus{0};

 private:
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::set<std::shared_ptr<stream::StreamConn>> live_;
  std::vector<std::function<void()>> stoppers_;
};

// Counts a session for the shutdown's wait.
class SessionGuard {
 public:
  explicit SessionGuard(Context& context) : context_(context) { ++context_.sessions; }
  ~SessionGuard() {
    if (--context_.sessions == 0) context_.lastSessionEnded.Raise();
  }
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;

 private:
  Context& context_;
};

std::string Describe(const Forward& forward) {
  return forward.text;
}

// Dials the endpoint and sends the connection header; the result is tracked for shutdown.
asio::awaitable<std::pair<std::shared_ptr<stream::StreamConn>, Error>> OpenTunnel(
    std::shared_ptr<Context> context, asio::any_io_executor executor, std::string url,
    std::int16_t connectionType) {
  auto [conn, dialError] = co_await websocket::DialUrl(executor, url, context->dial);
  if (dialError) co_return std::pair{nullptr, dialError};
  if (!context->Track(conn)) {
    co_await conn->Close();
    co_return std::pair{nullptr, Error(asio::error::operation_aborted, "shutting down")};
  }
  auto [written, headerError] = co_await tunnel::ConnectionHeader{connectionType}.Write(*conn);
  if (headerError) {
    context->Untrack(conn);
    co_await conn->Close();
    co_return std::pair{nullptr, headerError};
  }
  co_return std::pair{std::move(conn), Error{}};
}

// Relays one local stream through one tunnel connection and logs how it ended.
asio::awaitable<bool> RelayStream(std::shared_ptr<Context> context, const std::string& what,
                                  std::shared_ptr<stream::StreamConn> local, std::string url) {
  auto [tunnelConn, openError] = co_await OpenTunnel(context, local->GetExecutor(), url, 1);
  if (openError) {
    context->log->Printf("{}: cannot open {}: {}", what, url, openError.Message());
    co_await local->Close();
    co_return false;
  }
  if (context->Verbose()) context->log->Printf("{}: tunnel open", what);
  std::int64_t total = 0;
  std::string errors;
  for (const auto& result : co_await tunnel::PumpBoth(local, tunnelConn)) {
    total += result.bytes;
    if (result.error) errors += (errors.empty() ? "" : "; ") + result.error.Message();
  }
  context->Untrack(tunnelConn);
  if (!errors.empty()) {
    context->log->Printf("{}: ended with error: {}; {} bytes relayed", what, errors, total);
  } else if (context->Normal()) {
    context->log->Printf("{}: closed, {} bytes relayed", what, total);
  }
  co_return true;
}

// ---- TCP ----

asio::awaitable<void> TcpSession(std::shared_ptr<Context> context, Forward forward,
                                 tcp::socket socket) {
  SessionGuard guard(*context);
  stream::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  socket.set_option(tcp::no_delay(true), ec);
  const auto what = fmt::format("{} from {}", Describe(forward), stream::FormatEndpoint(peer));
  auto local = std::make_shared<stream::TcpConn>(std::move(socket));
  co_await RelayStream(context, what, std::move(local), forward.url);
}

asio::awaitable<void> TcpAcceptLoop(std::shared_ptr<Context> context, Forward forward,
                                    std::shared_ptr<tcp::acceptor> acceptor) {
  asio::steady_timer pause(acceptor->get_executor());
  for (;;) {
    auto strand = asio::make_strand(context->io);
    auto [ec, socket] = co_await acceptor->async_accept(strand, asTuple);
    if (ec) {
      if (context->Stopping() || ec == asio::error::operation_aborted) break;
      context->log->Printf("{}: accept: {}", Describe(forward), ec.message());
      // Out of descriptors and the like: give sessions time to end instead of spinning.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asTuple);
      continue;
    }
    asio::co_spawn(strand, TcpSession(context, forward, std::move(socket)), asio::detached);
  }
}

// ---- UDP ----

struct UdpForward;

// One local peer: its datagrams queue up here while the tunnel connection opens and writes.
struct UdpPeer {
  UdpPeer(asio::any_io_executor executor, udp::endpoint peer)
      : peer(peer), queue(executor, UdpQueueDepth), idleTimer(executor) {}

  udp::endpoint peer;
  asio::experimental::channel<void(stream::error_code, std::vector<std::uint8_t>)> queue;
  asio::steady_timer idleTimer;
  std::shared_ptr<stream::StreamConn> conn;
  Clock::time_point lastActive = Clock::now();
  std::int64_t bytesUp = 0;
  std::int64_t bytesDown = 0;
  bool finished = false;
  bool idle = false;
  Error error;
};

struct UdpForward : std::enable_shared_from_this<UdpForward> {
  UdpForward(asio::any_io_executor strand, Forward forward)
      : strand(strand), socket(strand), forward(std::move(forward)) {}

  // Ends the peer's session once: forgets it, so its next datagram opens a new one.
  asio::awaitable<void> Finish(std::shared_ptr<UdpPeer> peer) {
    if (peer->finished) co_return;
    peer->finished = true;
    if (auto it = peers.find(peer->peer); it != peers.end() && it->second == peer) peers.erase(it);
    peer->queue.close();
    peer->idleTimer.cancel();
    if (peer->conn) co_await peer->conn->Close();
  }

  asio::awaitable<void> Upstream(std::shared_ptr<UdpPeer> peer) {
    for (;;) {
      auto [ec, datagram] = co_await peer->queue.async_receive(asTuple);
      if (ec) break;
      auto [written, error] = co_await tunnel::NewUDPPacket(datagram).Write(*peer->conn);
      if (error) {
        if (!peer->error && !peer->finished) peer->error = error;
        break;
      }
      peer->bytesUp += static_cast<std::int64_t>(datagram.size());
    }
    co_await Finish(peer);
  }

  asio::awaitable<void> Downstream(std::shared_ptr<UdpPeer> peer) {
    for (;;) {
      auto [packet, error] = co_await tunnel::ReadToUDPPacket(*peer->conn);
      if (error) {
        if (!peer->error && !peer->finished && !tunnel::IsNormalEnd(error)) peer->error = error;
        break;
      }
      peer->lastActive = Clock::now();
      auto [ec, sent] = co_await socket.async_send_to(
          asio::buffer(packet.Data.data(), packet.Data.size()), peer->peer, asTuple);
      if (!ec) peer->bytesDown += static_cast<std::int64_t>(sent);
    }
    co_await Finish(peer);
  }

  asio::awaitable<void> IdleWatch(std::shared_ptr<UdpPeer> peer) {
    const auto timeout = context->options.udpTimeout;
    if (timeout.count() == 0) co_return;
    while (!peer->finished) {
      peer->idleTimer.expires_at(peer->lastActive + timeout);
      co_await peer->idleTimer.async_wait(asTuple);
      if (!peer->finished && Clock::now() >= peer->lastActive + timeout) {
        peer->idle = true;
        co_await Finish(peer);
      }
    }
  }

  asio::awaitable<void> RunPeer(std::shared_ptr<UdpPeer> peer) {
    SessionGuard guard(*context);
    const auto what = fmt::format("{} peer {}", Describe(forward),
                                  stream::FormatEndpoint(peer->peer.address(), peer->peer.port()));
    auto [conn, openError] = co_await OpenTunnel(context, strand, forward.url, 0);
    if (openError) {
      context->log->Printf("{}: cannot open {}: {}", what, forward.url, openError.Message());
      co_await Finish(peer);
      co_return;
    }
    if (peer->finished) {  // shut down while dialling
      context->Untrack(conn);
      co_await conn->Close();
      co_return;
    }
    peer->conn = conn;
    if (context->Verbose()) context->log->Printf("{}: tunnel open", what);
    using namespace asio::experimental::awaitable_operators;
    co_await (Upstream(peer) && Downstream(peer) && IdleWatch(peer));
    context->Untrack(conn);
    const auto total = peer->bytesUp + peer->bytesDown;
    if (peer->error) {
      context->log->Printf("{}: ended with error: {}; {} bytes relayed", what,
                           peer->error.Message(), total);
    } else if (context->Normal()) {
      context->log->Printf("{}: closed{}, {} bytes relayed", what,
                           peer->idle ? " after the idle time-out" : "", total);
    }
  }

  asio::awaitable<void> ReceiveLoop() {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buffer(UdpReceiveSize);
    asio::steady_timer pause(strand);
    for (;;) {
      udp::endpoint sender;
      auto [ec, size] = co_await socket.async_receive_from(asio::buffer(buffer), sender, asTuple);
      if (ec) {
        if (context->Stopping() || ec == asio::error::operation_aborted) break;
        context->log->Printf("{}: receive: {}", Describe(forward), ec.message());
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(asTuple);
        continue;
      }
      if (size > tunnel::MaxUDPPacketSize) {
        context->log->Printf(
            "{}: dropped a datagram of {} bytes from {}: at most {} bytes fit in a frame",
            Describe(forward), size, stream::FormatEndpoint(sender.address(), sender.port()),
            tunnel::MaxUDPPacketSize);
        continue;
      }
      if (context->Stopping()) continue;
      auto& peer = peers[sender];
      if (!peer) {
        peer = std::make_shared<UdpPeer>(strand, sender);
        asio::co_spawn(strand, RunPeer(peer), asio::detached);
      }
      peer->lastActive = Clock::now();
      if (!peer->queue.try_send(stream::error_code{},
                                std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + size)) &&
          context->Verbose()) {
        context->log->Printf("{}: queue full, dropped a datagram from {}", Describe(forward),
                             stream::FormatEndpoint(sender.address(), sender.port()));
      }
    }
  }

  // At shutdown: stop receiving and end every peer (which closes its tunnel connection).
  asio::awaitable<void> Stop() {
    stream::error_code ignored;
    socket.close(ignored);
    auto all = peers;
    for (auto& [endpoint, peer] : all) co_await Finish(peer);
  }

  asio::any_io_executor strand;
  udp::socket socket;
  Forward forward;
  std::shared_ptr<Context> context;
  std::map<udp::endpoint, std::shared_ptr<UdpPeer>> peers;
};

// ---- stdio ----

// Standard input and output as one stream. Duplicated descriptors, so closing them leaves the
// process's own 0 and 1 alone.
class StdioConn : public stream::StreamConn {
 public:
  explicit StdioConn(asio::any_io_executor executor)
      : in_(executor, ::dup(STDIN_FILENO)), out_(executor, ::dup(STDOUT_FILENO)) {}

  asio::awaitable<stream::IoResult> Read(asio::mutable_buffer buffer) override {
    auto [ec, got] = co_await in_.async_read_some(buffer, asTuple);
    co_return stream::IoResult{got, MapError(ec)};
  }
  asio::awaitable<stream::IoResult> Write(asio::const_buffer bytes) override {
    auto [ec, written] = co_await asio::async_write(out_, bytes, asTuple);
    co_return stream::IoResult{written, MapError(ec)};
  }
  asio::awaitable<void> Close() override {
    closed_ = true;
    stream::error_code ignored;
    in_.close(ignored);
    out_.close(ignored);
    co_return;
  }
  stream::Endpoint LocalAddr() const override { return {}; }
  stream::Endpoint RemoteAddr() const override { return {}; }
  asio::any_io_executor GetExecutor() override { return in_.get_executor(); }

 private:
  Error MapError(const stream::error_code& ec) const {
    if (!ec) return {};
    if (closed_) return stream::MakeError(stream::Errc::ClosedLocally);
    return ec;
  }

  asio::posix::stream_descriptor in_;
  asio::posix::stream_descriptor out_;
  bool closed_ = false;
};

asio::awaitable<void> StdioSession(std::shared_ptr<Context> context, Forward forward) {
  int status = 0;
  {
    SessionGuard guard(*context);
    auto executor = co_await asio::this_coro::executor;
    auto local = std::make_shared<StdioConn>(executor);
    if (!co_await RelayStream(context, Describe(forward), local, forward.url)) status = 1;
  }
  // The one stdio connection is the client's purpose: once it ends, so does the process.
  co_await context->Shutdown(status);
}

// Restores the blocking mode of the standard descriptors, which Asio turns non-blocking and
// which the parent (a shell, ssh) shares.
class FdFlagsKeeper {
 public:
  FdFlagsKeeper() {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO}) flags_[fd] = ::fcntl(fd, F_GETFL);
  }
  ~FdFlagsKeeper() {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
      if (flags_[fd] >= 0) ::fcntl(fd, F_SETFL, flags_[fd]);
    }
  }

 private:
  int flags_[2] = {-1, -1};
};

template <typename Socket>
Error OpenListener(Socket& socket, const Forward& forward) {
  using Protocol = typename Socket::protocol_type;
  const typename Protocol::endpoint endpoint(forward.bind, forward.port);
  stream::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (!ec && endpoint.protocol() == Protocol::v6()) socket.set_option(asio::ip::v6_only(true), ec);
  if constexpr (std::is_same_v<Socket, tcp::acceptor>) {
    if (!ec) socket.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) socket.bind(endpoint, ec);
  if constexpr (std::is_same_v<Socket, tcp::acceptor>) {
    if (!ec) socket.listen(asio::socket_base::max_listen_connections, ec);
  }
  return ec;
}

}  // namespace

int Run(const Options& options) {
  std::signal(SIGPIPE, SIG_IGN);
  // Standard output may be the stdio forward's stream: log lines go to standard error.
  logx::SetDefaultSink(std::make_shared<logx::FdSink>(STDERR_FILENO));
  FdFlagsKeeper keepFlags;
  asio::io_context io;
  auto context = std::make_shared<Context>(options, io);
  context->log = logx::NewGeneraLog("quarl-client ");

  bool anyTls = false;
  for (const auto& forward : options.forwards) anyTls |= forward.url.rfind("wss:", 0) == 0;
  if (anyTls || !options.caFile.empty() || options.insecure) {
    auto [tls, tlsError] = websocket::NewTlsContext(options.caFile, options.insecure);
    if (tlsError) {
      context->log->Printf("TLS settings: {}", tlsError.Message());
      return 2;
    }
    context->dial.tls = std::move(tls);
    if (options.insecure) {
      context->log->Printf(
          "warning: --insecure: server certificates are not verified, "
          "anyone on the path can read and change the traffic");
    }
  }
  context->dial.headers = options.headers;
  if (!options.origin.empty()) context->dial.headers.emplace_back("Origin", options.origin);
  context->dial.pingInterval = options.pingInterval;
  if (context->Verbose()) {
    context->log->Printf("keep-alive ping every {} ms (0: off), UDP idle time-out {} ms (0: none)",
                         options.pingInterval.count(), options.udpTimeout.count());
  }

  // Every listener opens before anything is served, so a bad one fails the start.
  for (const auto& forward : options.forwards) {
    auto strand = asio::make_strand(io);
    if (forward.kind == ForwardKind::Tcp) {
      auto acceptor = std::make_shared<tcp::acceptor>(strand);
      if (auto error = OpenListener(*acceptor, forward)) {
        context->log->Printf("{}: cannot listen: {}", Describe(forward), error.Message());
        return 1;
      }
      const auto bound = acceptor->local_endpoint();
      if (context->Normal()) {
        context->log->Printf("{}: listening on tcp {}", Describe(forward),
                             stream::FormatEndpoint(bound));
      }
      context->OnStop([acceptor] {
        asio::post(acceptor->get_executor(), [acceptor] {
          stream::error_code ignored;
          acceptor->close(ignored);
        });
      });
      asio::co_spawn(strand, TcpAcceptLoop(context, forward, acceptor), asio::detached);
    } else if (forward.kind == ForwardKind::Udp) {
      auto udpForward = std::make_shared<UdpForward>(strand, forward);
      udpForward->context = context;
      if (auto error = OpenListener(udpForward->socket, forward)) {
        context->log->Printf("{}: cannot listen: {}", Describe(forward), error.Message());
        return 1;
      }
      const auto bound = udpForward->socket.local_endpoint();
      if (context->Normal()) {
        context->log->Printf("{}: listening on udp {}", Describe(forward),
                             stream::FormatEndpoint(bound.address(), bound.port()));
      }
      context->OnStop(
          [udpForward] { asio::co_spawn(udpForward->strand, udpForward->Stop(), asio::detached); });
      asio::co_spawn(strand, udpForward->ReceiveLoop(), asio::detached);
    } else {
      asio::co_spawn(strand, StdioSession(context, forward), asio::detached);
    }
  }

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([context](const stream::error_code& ec, int signal) {
    if (ec) return;
    if (context->Normal()) context->log->Printf("signal {}: closing", signal);
    asio::co_spawn(context->io, context->Shutdown(0), asio::detached);
  });

  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i)
    workers.emplace_back([&io] { runtime::RunIoContext(io, "quarl-client"); });
  runtime::RunIoContext(io, "quarl-client");
  for (auto& worker : workers) worker.join();
  if (context->Normal()) context->log->Printf("stopped");
  return context->exitStatus;
}

}  // namespace quarl::client
