// The UDP relay: each tunnel connection gets a UDP socket of its own, connected to the backend.
// Frames from the client become datagrams; datagrams from the backend become frames.
#include "proxy_protocol/header.h"
#include "runtime/byte_budget.h"
#include "tunnel/datagram_relay.h"
#include "tunnel/failure_reason.h"
#include "tunnel/relay.h"
#include "tunnel/udp_buffers.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <memory>

namespace quarl::tunnel {

namespace {

using stream::Error;

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
// Room for bursts from the backend while the tunnel connection's write is busy: at the system's
// default (about 200 KiB, a few hundred small datagrams with their overhead) a paced 50,000
// datagrams/s already overflowed it. The kernel caps the request at net.core.rmem_max.
constexpr int BackendReceiveBufferSize = 4 * 1024 * 1024;

// What the large buffers of all backend sockets together may hold, as the system counts them
// (twice what is asked for): 64 relays' worth. A relay beyond it keeps the system's default, so
// clients that never read cannot pin this host's whole UDP memory (each large buffer can fill).
runtime::ByteBudget& BackendBufferBudget() {
  static runtime::ByteBudget budget(std::size_t{64} * 2 * BackendReceiveBufferSize);
  return budget;
}
// At most one log line per relay in this time for the backend's passing errors.
constexpr auto TransientLogInterval = std::chrono::seconds(10);

// ICMP errors (port unreachable, host or network unreachable) come back on a connected socket
// as the failure of a later send or receive. They say that a datagram did not arrive, as UDP
// allows, not that the relay is over: a backend that restarts must not end every tunnel.
bool IsTransient(const stream::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
         ec == asio::error::network_unreachable;
}

// The backend socket as both directions share it (the source of the datagrams that become
// frames, the sink of those that frames become), with what the relay holds until both have
// ended: its place in the relay set and its count as an active relay. Each member shares what it
// refers to, so none depends on another being made first or going last. Both directions run on
// the tunnel connection's executor, so nothing here needs a lock.
struct BackendSocket {
  BackendSocket(asio::ip::udp::socket s, const std::shared_ptr<RelayContext>& context,
                const std::shared_ptr<RelaySet::Membership>& membership)
      : socket(std::move(s)),
        context(context),
        membership(membership),
        active(context->stats, &TunnelStats::activeUDPRelays),
        clientToBackend(context->stats, membership->Counters(), Direction::ClientToBackend),
        backendToClient(context->stats, membership->Counters(), Direction::BackendToClient),
        clientToBackendThrottle(context->ThrottleFor(Direction::ClientToBackend)),
        backendToClientThrottle(context->ThrottleFor(Direction::BackendToClient)) {}

  asio::awaitable<Error> Receive(DatagramBatch& batch) {
    for (;;) {
      auto [ec, n] = co_await socket.async_receive(batch.Room(), asTuple);
      if (IsTransient(ec) && !closed) {
        NoteTransient(ec);
        continue;
      }
      if (ec) co_return Map(ec);
      Take(batch, n);
      if (backendToClientThrottle.Limits()) co_await backendToClientThrottle.Pass(n);
      co_return Error{};
    }
  }
  Error ReceiveReady(DatagramBatch& batch) {
    // A limited relay frames one datagram per round, each passed by its buckets in Receive.
    if (backendToClientThrottle.Limits()) return Error(asio::error::would_block);
    stream::error_code ec;
    // MSG_TRUNC reports the true length of a datagram longer than the room left, which then can
    // only be one too long for a frame: Take drops it.
    const std::size_t n = socket.receive(batch.Room(), MSG_TRUNC, ec);
    if (ec == asio::error::would_block) return ec;
    if (IsTransient(ec) && !closed) {
      NoteTransient(ec);
      return Error(asio::error::would_block);  // the batch leaves; the next receive waits
    }
    if (ec) return Map(ec);
    Take(batch, n);
    return Error{};
  }
  void Framed(std::size_t count, std::size_t bytes) { backendToClient.Add(bytes, count); }

  asio::awaitable<Error> Send(std::span<const std::uint8_t> datagram) {
    if (clientToBackendThrottle.Limits()) co_await clientToBackendThrottle.Pass(datagram.size());
    // The PROXY header leads each datagram, in the same send: one datagram on the wire.
    const std::array<asio::const_buffer, 2> withHeader{asio::buffer(proxyHeader),
                                                       asio::buffer(datagram)};
    auto [ec, sent] = proxyHeader.empty()
                          ? co_await socket.async_send(asio::buffer(datagram), asTuple)
                          : co_await socket.async_send(withHeader, asTuple);
    if (IsTransient(ec) && !closed) {
      NoteTransient(ec);
      co_return Error{};
    }
    if (ec) co_return Map(ec);
    clientToBackend.Add(sent - proxyHeader.size(), 1);
    co_return Error{};
  }

  void Take(DatagramBatch& batch, std::size_t n) {
    // A frame cannot say so large a length: the datagram is dropped rather than cut.
    if (!batch.Take(n)) context->logger->Printf("UDP包超出长度,已丢弃: {}", n);
  }
  Error Map(const stream::error_code& ec) const {
    return closed ? Error(stream::MakeError(stream::Errc::ClosedLocally)) : Error(ec);
  }
  // A direction that ended with a failure says why the relay ended.
  void NoteEnd(const DirectionEnd& end) {
    const auto& error = end.readError ? end.readError : end.writeError;
    if (error && !IsNormalEnd(error)) membership->Failed(error.Message());
  }
  // Ends the relay: the tunnel connection is told why when the backend's side failed.
  asio::awaitable<void> CloseBoth(stream::StreamConn& conn, const Error& backendError) {
    const auto reason = BackendRelayFailure(backendError);
    if (reason) {
      co_await conn.CloseWithReason(*reason);
    } else {
      co_await conn.Close();
    }
    Close();
  }
  void Close() {
    closed = true;
    stream::error_code ignored;
    socket.close(ignored);
  }
  // Counts a passing error, and logs it unless one was logged within the last interval.
  void NoteTransient(const stream::error_code& ec) {
    context->stats->udpBackendErrors.fetch_add(1, std::memory_order_relaxed);
    ++unlogged;
    const auto now = std::chrono::steady_clock::now();
    if (lastLogged != std::chrono::steady_clock::time_point{} &&
        now - lastLogged < TransientLogInterval) {
      return;
    }
    context->logger->Log(
        {"backend.unreachable", logx::Level::Warn, "UDP backend unreachable"},
        {{"conn", membership->Record().id}, {"error", ec.message()}, {"count", unlogged}},
        "UDP后端暂时不可达: {} (共{}次)", ec.message(), unlogged);
    unlogged = 0;
    lastLogged = now;
  }

  asio::ip::udp::socket socket;
  std::shared_ptr<RelayContext> context;
  std::shared_ptr<RelaySet::Membership> membership;
  ActiveRelay active;
  TrafficTally clientToBackend;
  TrafficTally backendToClient;
  std::string proxyHeader;  // sent before each datagram's payload, when the tunnel asks for one
  // The socket's share of BackendBufferBudget while it has a large buffer.
  std::unique_ptr<runtime::ByteReservation> bufferShare;
  Throttle clientToBackendThrottle;
  Throttle backendToClientThrottle;
  bool closed = false;
  std::uint64_t unlogged = 0;
  std::chrono::steady_clock::time_point lastLogged;
};

asio::awaitable<void> RelayClientToBackend(std::shared_ptr<stream::StreamConn> conn,
                                           std::shared_ptr<BackendSocket> backend) {
  const auto end = co_await FramesToDatagrams(conn, backend);
  if (end.readError) {
    backend->context->logger->Log(
        {"relay.direction_ended",
         IsNormalEnd(end.readError) ? logx::Level::Info : logx::Level::Warn,
         "UDP relay direction ended"},
        {{"conn", backend->membership->Record().id},
         {"direction", "client_to_backend"},
         {"error", end.readError.Message()}},
        "读取UDP Packet错误:{}", end.readError.Message());
  } else {
    backend->context->logger->Log(
        {"relay.direction_ended",
         IsNormalEnd(end.writeError) ? logx::Level::Info : logx::Level::Warn,
         "UDP relay direction ended"},
        {{"conn", backend->membership->Record().id},
         {"direction", "client_to_backend"},
         {"error", end.writeError.Message()}},
        "udp转发写入错误: {}", end.writeError.Message());
  }
  backend->NoteEnd(end);
  co_await backend->CloseBoth(*conn, end.writeError);
}

asio::awaitable<void> RelayBackendToClient(std::shared_ptr<stream::StreamConn> conn,
                                           std::shared_ptr<BackendSocket> backend) {
  const auto end = co_await DatagramsToFrames(backend, conn);
  if (end.writeError) {
    backend->context->logger->Log(
        {"relay.direction_ended",
         IsNormalEnd(end.writeError) ? logx::Level::Info : logx::Level::Warn,
         "UDP relay direction ended"},
        {{"conn", backend->membership->Record().id},
         {"direction", "backend_to_client"},
         {"error", end.writeError.Message()}},
        "写入UDP packet错误: {}", end.writeError.Message());
  } else {
    backend->context->logger->Log(
        {"relay.direction_ended",
         IsNormalEnd(end.readError) ? logx::Level::Info : logx::Level::Warn,
         "UDP relay direction ended"},
        {{"conn", backend->membership->Record().id},
         {"direction", "backend_to_client"},
         {"error", end.readError.Message()}},
        "UDP转发读取错误: {}", end.readError.Message());
  }
  backend->NoteEnd(end);
  co_await backend->CloseBoth(*conn, end.readError);
}

// A tunnel that tells its backend the caller with version 1 has no way to for datagrams: its
// UDP relays are refused rather than send the backend datagrams it cannot attribute.
void RefuseUnframedDatagrams(const RelayContext& context, RelaySet::Membership& membership) {
  constexpr std::string_view Why = "the PROXY protocol v1 has no datagram form: UDP needs v2";
  context.logger->Log({"relay.refused", logx::Level::Warn, "UDP relay refused"},
                      {{"conn", membership.Record().id}, {"error", Why}}, "UDP转发被拒绝: {}", Why);
  membership.Failed(std::string(Why));
}

}  // namespace

asio::awaitable<void> processUDP(std::shared_ptr<RelayContext> context,
                                 std::shared_ptr<stream::StreamConn> conn,
                                 std::shared_ptr<RelaySet::Membership> membership) {
  if (context->backendHeader == proxy_protocol::Version::V1) {
    RefuseUnframedDatagrams(*context, *membership);
    co_await conn->Close();
    co_return;
  }
  auto executor = conn->GetExecutor();
  asio::ip::udp::socket socket(executor);
  stream::error_code ec;
  socket.open(context->udpAddr.protocol(), ec);
  auto bufferShare = std::make_unique<runtime::ByteReservation>(BackendBufferBudget(),
                                                                2 * BackendReceiveBufferSize);
  if (!ec && bufferShare->Held()) {
    AskForBuffers(socket, BackendReceiveBufferSize, 0, BufferCap::Respect);
  }
  if (!ec) {
    stream::error_code ignored;
    // A batch takes the datagrams that have already arrived without waiting (ReceiveReady).
    socket.non_blocking(true, ignored);
    socket.connect(context->udpAddr, ec);
  }
  if (ec) {
    context->stats->backendConnectFailures.fetch_add(1, std::memory_order_relaxed);
    context->logger->Log(
        {"backend.failed", logx::Level::Warn, "backend unreachable"},
        {{"conn", membership->Record().id},
         {"backend", stream::FormatEndpoint(context->udpAddr.address(), context->udpAddr.port())},
         {"error", ec.message()}},
        "建立UDP转发关联错误: {}", ec.message());
    ReportBackendFailure(
        *membership, stream::FormatEndpoint(context->udpAddr.address(), context->udpAddr.port()),
        stream::Error(ec));
    const stream::CloseReason reason = BackendConnectFailure(ec);  // a named local, as above
    co_await conn->CloseWithReason(reason);
    co_return;
  }
  auto backend = std::make_shared<BackendSocket>(std::move(socket), context, membership);
  backend->bufferShare = std::move(bufferShare);
  if (context->backendHeader) {
    backend->proxyHeader = proxy_protocol::V2Header(proxy_protocol::Transport::Datagram,
                                                    conn->RemoteAddr(), conn->LocalAddr());
  }
  asio::co_spawn(executor, RelayClientToBackend(conn, backend), asio::detached);
  asio::co_spawn(executor, RelayBackendToClient(conn, std::move(backend)), asio::detached);
}

}  // namespace quarl::tunnel
