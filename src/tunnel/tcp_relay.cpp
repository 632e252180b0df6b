// The TCP relay: two pumps copy bytes between the tunnel connection and a backend stream (TCP or
// a Unix socket) until either side ends; whichever ends first closes both.
#include "stream/deadline.h"
#include "stream/tcp_conn.h"
#include "tunnel/pump.h"
#include "tunnel/relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace quarl::tunnel {

asio::awaitable<stream::Result<std::shared_ptr<stream::StreamConn>>> ConnectBackend(
    const RelayContext& context, asio::any_io_executor executor) {
  const auto timeout = context.limits.connectTimeout;
  if (context.unixAddr) {
    asio::local::stream_protocol::socket socket(executor);
    if (auto error = co_await ConnectWithin(socket, *context.unixAddr, timeout)) co_return error;
    co_return std::shared_ptr<stream::StreamConn>(
        std::make_shared<stream::TcpConn>(std::move(socket)));
  }
  asio::ip::tcp::socket socket(executor);
  if (auto error = co_await ConnectWithin(socket, context.tcpAddr, timeout)) co_return error;
  stream::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  co_return std::shared_ptr<stream::StreamConn>(
      std::make_shared<stream::TcpConn>(std::move(socket)));
}

asio::awaitable<void> processTCP(std::shared_ptr<RelayContext> context,
                                 std::shared_ptr<stream::StreamConn> conn,
                                 RelaySet::Membership& membership) {
  const auto& logger = context->logger;
  auto& stats = *context->stats;
  auto [backend, connectFailure] = co_await ConnectBackend(*context, conn->GetExecutor());
  if (connectFailure) {
    const stream::error_code connectError = connectFailure.Code();
    stats.backendConnectFailures.fetch_add(1, std::memory_order_relaxed);
    const std::string backendName = BackendName(*context);
    logger->Log({"backend.failed", logx::Level::Warn, "backend unreachable"},
                {{"conn", membership.Record().id},
                 {"backend", backendName},
                 {"error", connectError.message()}},
                "转发链接建立失败: {} {}", backendName, connectError.message());
    ReportBackendFailure(membership, backendName, connectError);
    co_await conn->Close();
    co_return;
  }
  logger->Printf("建立后端链接成功");

  ActiveRelay active(context->stats, &TunnelStats::activeTCPRelays);
  std::int64_t total = 0;
  const auto counters = membership.Counters();
  const TrafficTally clientToBackend(context->stats, counters, Direction::ClientToBackend);
  const TrafficTally backendToClient(context->stats, counters, Direction::BackendToClient);
  for (const auto& result : co_await PumpBoth(conn, backend, clientToBackend, backendToClient)) {
    if (result.error) {
      logger->Log({"relay.failed", logx::Level::Warn, "relay copy failed"},
                  {{"conn", membership.Record().id}, {"error", result.error.Message()}},
                  "复制错误: {}", result.error.Message());
      membership.Failed(result.error.Message());
    }
    total += result.bytes;
  }
  logger->Log({"relay.closed", logx::Level::Info, "relay closed"},
              {{"conn", membership.Record().id}, {"bytes", total}}, "复制完成: {}byte", total);
}

}  // namespace quarl::tunnel
