// The TCP relay: two pumps copy bytes between the tunnel connection and a backend stream (TCP or
// a Unix socket) until either side ends; whichever ends first closes both, except that a client
// of the tunnel subprotocol gets half-close both ways (see Pump).
#include "proxy_protocol/header.h"
#include "stream/deadline.h"
#include "stream/socket_conn.h"
#include "stream/write_all.h"
#include "tunnel/failure_reason.h"
#include "tunnel/pump.h"
#include "tunnel/relay.h"

#include <memory>

namespace quarl::tunnel {

namespace {

template <typename Socket>
asio::awaitable<stream::Result<std::shared_ptr<stream::StreamConn>>> Connected(
    Socket socket, const typename Socket::endpoint_type& to, const std::string& header,
    std::chrono::steady_clock::duration timeout) {
  if (auto error = co_await ConnectWithin(socket, to, timeout)) co_return error;
  if constexpr (std::is_same_v<Socket, asio::ip::tcp::socket>) {
    stream::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  if (!header.empty()) {
    // The socket's send buffer is empty: the header leaves at once, with no timer armed.
    const auto deadline = stream::Clock::now() + timeout;
    if (auto error = co_await stream::WriteWithin(socket, asio::buffer(header), deadline))
      co_return error;
  }
  co_return std::shared_ptr<stream::StreamConn>(
      std::make_shared<stream::SocketConn>(std::move(socket)));
}

}  // namespace

asio::awaitable<stream::Result<std::shared_ptr<stream::StreamConn>>> ConnectBackend(
    const RelayContext& context, asio::any_io_executor executor, std::string header) {
  const auto timeout = context.limits.connectTimeout;
  if (context.unixAddr) {
    co_return co_await Connected(asio::local::stream_protocol::socket(executor), *context.unixAddr,
                                 header, timeout);
  }
  co_return co_await Connected(asio::ip::tcp::socket(executor), context.tcpAddr, header, timeout);
}

asio::awaitable<void> processTCP(std::shared_ptr<RelayContext> context,
                                 std::shared_ptr<stream::StreamConn> conn,
                                 std::shared_ptr<RelaySet::Membership> membership) {
  const auto& logger = context->logger;
  // The caller (as the endpoint judged it) and the endpoint's own address, when the tunnel asks
  // for the PROXY protocol toward its backend.
  std::string header;
  if (context->backendHeader) {
    header = proxy_protocol::StreamHeader(*context->backendHeader, conn->RemoteAddr(),
                                          conn->LocalAddr());
  }
  auto [backend, connectFailure] =
      co_await ConnectBackend(*context, conn->GetExecutor(), std::move(header));
  if (connectFailure) {
    ReportConnectFailure(*context, *membership, connectFailure);
    // A named local: GCC 12 destroys a temporary inside co_await twice.
    const stream::CloseReason reason = BackendConnectFailure(connectFailure);
    co_await conn->CloseWithReason(reason);
    co_return;
  }
  logger->Printf("建立后端链接成功");

  auto active = std::make_shared<ActiveRelay>(context->stats, &TunnelStats::activeTCPRelays);
  const auto counters = membership->Counters();
  const TrafficTally clientToBackend(context->stats, counters, Direction::ClientToBackend);
  const TrafficTally backendToClient(context->stats, counters, Direction::BackendToClient);
  const auto whyBackendFailed = [](const stream::Error& error) {
    return BackendRelayFailure(error);
  };
  auto clientToBackendThrottle = context->ThrottleFor(Direction::ClientToBackend);
  auto backendToClientThrottle = context->ThrottleFor(Direction::BackendToClient);
  // The relay holds what it needs until both directions have ended, this frame none of it.
  auto ended = [context, membership = std::move(membership),
                active = std::move(active)](std::array<PumpResult, 2> results) {
    std::int64_t total = 0;
    for (const auto& result : results) {
      if (result.error) {
        context->logger->Log({"relay.failed", logx::Level::Warn, "relay copy failed"},
                             {{"conn", membership->Record().id}, {"error", result.error.Message()}},
                             "复制错误: {}", result.error.Message());
        membership->Failed(result.error.Message());
      }
      total += result.bytes;
    }
    context->logger->Log({"relay.closed", logx::Level::Info, "relay closed"},
                         {{"conn", membership->Record().id}, {"bytes", total}}, "复制完成: {}byte",
                         total);
  };
  StartPumps(std::move(conn), std::move(backend), clientToBackend, backendToClient,
             whyBackendFailed, std::move(clientToBackendThrottle),
             std::move(backendToClientThrottle), std::move(ended));
}

}  // namespace quarl::tunnel
