#include "client/udp_forward.h"

#include "tunnel/datagram_relay.h"
#include "tunnel/relay.h"
#include "tunnel/udp_buffers.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <tuple>
#include <vector>

namespace quarl::client {

namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t QueueDepth = 512;
// The forward's one socket takes every local peer's datagrams while their tunnel connections
// write: at the system's default (about 200 KiB) a 1 Gbit/s burst of 8000-byte datagrams
// overflowed it.
constexpr int ForwardBufferSize = 8 * 1024 * 1024;

// One local peer and its tunnel connection: the source of the datagrams that become frames (its
// queue, filled while the tunnel connection opens and writes) and the sink of those that frames
// become. Everything of a forward runs on its executor: one context, run by one thread.
struct UdpPeer {
  UdpPeer(asio::any_io_executor executor, udp::endpoint endpoint,
          std::shared_ptr<udp::socket> socket)
      : endpoint(endpoint),
        socket(std::move(socket)),
        queue(executor, QueueDepth),
        idleTimer(executor) {}

  // Waits for one datagram. Finish closes the queue, which turns the wait into an error and so
  // ends the upstream direction.
  asio::awaitable<stream::Error> Receive(tunnel::DatagramBatch& batch) {
    auto [ec, datagram] = co_await queue.async_receive(asTuple);
    if (ec) co_return ec;
    batch.Add(std::move(datagram));
    co_return stream::Error{};
  }
  // Takes one more datagram without waiting, and would_block says that none was there, so a batch
  // can grow by what is already queued.
  stream::Error ReceiveReady(tunnel::DatagramBatch& batch) {
    const bool taken =
        queue.try_receive([&batch](stream::error_code, std::vector<std::uint8_t> datagram) {
          batch.Add(std::move(datagram));
        });
    return taken ? stream::Error{} : stream::Error(asio::error::would_block);
  }
  void Framed(std::size_t, std::size_t bytes) { bytesUp += static_cast<std::int64_t>(bytes); }

  // A send that fails loses the datagram, as UDP may; the session goes on.
  asio::awaitable<stream::Error> Send(std::span<const std::uint8_t> datagram) {
    // Traffic from the tunnel counts as activity too, even when the send fails.
    lastActive = Clock::now();
    // Sent from the socket the peer wrote to, so the reply comes from the address it expects.
    auto [ec, sent] = co_await socket->async_send_to(asio::buffer(datagram), endpoint, asTuple);
    if (!ec) bytesDown += static_cast<std::int64_t>(sent);
    co_return stream::Error{};
  }

  udp::endpoint endpoint;
  std::shared_ptr<udp::socket> socket;  // the forward's, shared with its other peers
  asio::experimental::channel<void(stream::error_code, std::vector<std::uint8_t>)> queue;
  asio::steady_timer idleTimer;
  // Null until the tunnel connection is open, so Finish has to test it.
  std::shared_ptr<stream::StreamConn> conn;
  Clock::time_point lastActive = Clock::now();
  std::int64_t bytesUp = 0;
  std::int64_t bytesDown = 0;
  // Set once, by Finish. Errors seen after that come from the closing itself and are not recorded.
  bool finished = false;
  bool idle = false;
  // The first error of either direction; later ones do not replace it.
  stream::Error error;
};

// The forward's socket and its current peers, as its receive loop and its peers' sessions
// share them.
struct UdpForward {
  std::shared_ptr<Context> context;
  std::string name;  // the forward as given, for log lines
  std::string url;
  asio::any_io_executor executor;
  std::shared_ptr<udp::socket> socket;
  std::map<udp::endpoint, std::shared_ptr<UdpPeer>> peers;
  // What the system last reported it dropped on the socket for want of room.
  std::uint32_t dropped = 0;
};

// Ends the peer's session once: forgets it, so that its next datagram opens a new one.
asio::awaitable<void> Finish(std::shared_ptr<UdpForward> forward, std::shared_ptr<UdpPeer> peer) {
  if (peer->finished) co_return;
  // Set before the first suspension, so when both directions, the idle watch or Stop call this for
  // the same peer, only the first does the work.
  peer->finished = true;
  // Removes the entry only if it still is this peer, never a newer one under the same address.
  if (auto it = forward->peers.find(peer->endpoint);
      it != forward->peers.end() && it->second == peer) {
    forward->peers.erase(it);
  }
  // The queue, the timer and the connection are what the three coroutines of RunPeer wait on. Each
  // must be ended here, or RunPeer would never get past its joint wait and the session would stay
  // counted.
  peer->queue.close();
  peer->idleTimer.cancel();
  if (peer->conn) co_await peer->conn->Close();
}

asio::awaitable<void> Upstream(std::shared_ptr<UdpForward> forward, std::shared_ptr<UdpPeer> peer) {
  // The queue ends when the session does: only a failed write is an error.
  const auto end = co_await tunnel::DatagramsToFrames(peer, peer->conn);
  if (end.writeError && !peer->error && !peer->finished) peer->error = end.writeError;
  co_await Finish(forward, peer);
}

asio::awaitable<void> Downstream(std::shared_ptr<UdpForward> forward,
                                 std::shared_ptr<UdpPeer> peer) {
  const auto end = co_await tunnel::FramesToDatagrams(peer->conn, peer);
  if (end.readError && !peer->error && !peer->finished && !tunnel::IsNormalEnd(end.readError)) {
    peer->error = end.readError;
  }
  co_await Finish(forward, peer);
}

asio::awaitable<void> IdleWatch(std::shared_ptr<UdpForward> forward,
                                std::shared_ptr<UdpPeer> peer) {
  const auto timeout = forward->context->options.udpTimeout;
  if (timeout.count() == 0) co_return;
  while (!peer->finished) {
    peer->idleTimer.expires_at(peer->lastActive + timeout);
    // Cancelled or expired alike: the idle time is measured again below.
    std::ignore = co_await peer->idleTimer.async_wait(asTuple);
    if (!peer->finished && Clock::now() >= peer->lastActive + timeout) {
      peer->idle = true;
      co_await Finish(forward, peer);
    }
  }
}

// One peer's session from dial to final log line. Datagrams that arrive during the dial wait in
// the queue.
asio::awaitable<void> RunPeer(std::shared_ptr<UdpForward> forward, std::shared_ptr<UdpPeer> peer) {
  auto context = forward->context;
  SessionGuard guard(context);
  const auto what =
      fmt::format("{} peer {}", forward->name,
                  stream::FormatEndpoint(peer->endpoint.address(), peer->endpoint.port()));
  auto [conn, openError] = co_await OpenTunnel(context, forward->executor, forward->url, 0);
  if (openError) {
    context->log->Printf("{}: cannot open {}: {}", what, forward->url, openError.Message());
    // Drops what was queued and forgets the peer, so its next datagram tries to open a tunnel
    // connection again.
    co_await Finish(forward, peer);
    co_return;
  }
  // Finish ran while conn was still null and could not close it, so that is done here.
  if (peer->finished) {  // shut down while dialling
    context->Untrack(conn);
    co_await conn->Close();
    co_return;
  }
  // Nothing suspends between the test above and this line, so on the forward's single thread
  // Finish cannot run in between and miss the connection.
  peer->conn = conn;
  if (context->Verbose()) context->log->Printf("{}: tunnel open", what);
  using namespace asio::experimental::awaitable_operators;
  // Waits until all three have returned; only then are the byte counts and the error final.
  co_await (Upstream(forward, peer) && Downstream(forward, peer) && IdleWatch(forward, peer));
  context->Untrack(conn);
  const auto total = peer->bytesUp + peer->bytesDown;
  if (peer->error) {
    context->log->Printf("{}: ended with error: {}; {} bytes relayed", what, peer->error.Message(),
                         total);
  } else if (context->Normal()) {
    context->log->Printf("{}: closed{}, {} bytes relayed", what,
                         peer->idle ? " after the idle time-out" : "", total);
  }
}

// Hands each datagram to its peer's queue, starting a session for a new peer.
asio::awaitable<void> ReceiveLoop(std::shared_ptr<UdpForward> forward) {
  const auto& context = forward->context;
  std::vector<std::uint8_t> buffer(tunnel::MaxDatagramSize);
  asio::steady_timer pause(forward->executor);
  for (;;) {
    auto [received, error] =
        co_await tunnel::ReceiveCountingDrops(*forward->socket, asio::buffer(buffer));
    const stream::error_code ec = error.Code();
    if (ec) {
      if (context->Stopping() || ec == asio::error::operation_aborted) break;
      context->log->Printf("{}: receive: {}", forward->name, ec.message());
      pause.expires_after(std::chrono::milliseconds(100));
      // Only a pause: the receive after it reports what goes on.
      std::ignore = co_await pause.async_wait(asTuple);
      continue;
    }
    if (received.dropsReported) forward->dropped = received.dropped;
    const auto& sender = received.sender;
    const std::size_t size = received.size;
    if (size > tunnel::MaxUDPPacketSize) {
      context->log->Printf(
          "{}: dropped a datagram of {} bytes from {}: at most {} bytes fit in a frame",
          forward->name, size, stream::FormatEndpoint(sender.address(), sender.port()),
          tunnel::MaxUDPPacketSize);
      continue;
    }
    if (context->Stopping()) continue;
    auto& peer = forward->peers[sender];
    if (!peer) {
      peer = std::make_shared<UdpPeer>(forward->executor, sender, forward->socket);
      asio::co_spawn(forward->executor, RunPeer(forward, peer), asio::detached);
    }
    peer->lastActive = Clock::now();
    if (!peer->queue.try_send(stream::error_code{},
                              std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + size)) &&
        context->Verbose()) {
      context->log->Printf("{}: queue full, dropped a datagram from {}", forward->name,
                           stream::FormatEndpoint(sender.address(), sender.port()));
    }
  }
}

// At shutdown: stop receiving and end every peer (which closes its tunnel connection).
asio::awaitable<void> Stop(std::shared_ptr<UdpForward> forward) {
  stream::error_code ignored;
  forward->socket->close(ignored);
  auto all = forward->peers;
  for (auto& [endpoint, peer] : all) co_await Finish(forward, peer);
  if (forward->context->Normal()) {
    forward->context->log->Printf(
        "{}: closed; {} datagrams dropped by the system (receive buffer full)", forward->name,
        forward->dropped);
  }
}

stream::error_code Open(udp::socket& socket, const udp::endpoint& endpoint) {
  stream::error_code ec;
  socket.open(endpoint.protocol(), ec);
  // Keeps an IPv6 socket from taking IPv4 traffic as well. The option has to be set after the open
  // and before the bind.
  if (!ec && endpoint.protocol() == udp::v6()) socket.set_option(asio::ip::v6_only(true), ec);
  if (!ec) socket.bind(endpoint, ec);
  return ec;
}

}  // namespace

stream::Error StartUdpForward(std::shared_ptr<Context> context, Forward settings) {
  asio::any_io_executor executor = context->pool.Next();
  auto socket = std::make_shared<udp::socket>(executor);
  if (auto ec = Open(*socket, {settings.bind, settings.port})) return ec;
  const auto buffers = tunnel::AskForBuffers(*socket, ForwardBufferSize, ForwardBufferSize,
                                             tunnel::BufferCap::PassWhereAllowed);
  const bool countsDrops = tunnel::CountDrops(*socket);
  if (context->Verbose()) {
    context->log->Printf(
        "{}: socket buffers: receive {} bytes, send {} bytes (asked for {}); "
        "drops {}counted",
        settings.text, buffers.receive, buffers.send, ForwardBufferSize, countsDrops ? "" : "not ");
  }
  if (context->Normal()) {
    stream::error_code ignored;
    const auto bound = socket->local_endpoint(ignored);
    context->log->Printf("{}: listening on udp {}", settings.text,
                         stream::FormatEndpoint(bound.address(), bound.port()));
  }
  auto forward = std::make_shared<UdpForward>(
      UdpForward{std::move(context), settings.text, settings.url, executor, std::move(socket), {}});
  forward->context->OnStop(
      [forward] { asio::co_spawn(forward->executor, Stop(forward), asio::detached); });
  asio::co_spawn(executor, ReceiveLoop(forward), asio::detached);
  return {};
}

}  // namespace quarl::client
