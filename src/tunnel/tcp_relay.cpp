// The TCP relay: two pumps copy bytes between the tunnel connection and a backend TCP
// connection until either side ends; whichever ends first closes both.
#include "stream/deadline.h"
#include "stream/tcp_conn.h"
#include "tunnel/pump.h"
#include "tunnel/relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace quarl::tunnel {

asio::awaitable<stream::error_code> ConnectWithin(asio::ip::tcp::socket& socket,
                                                  const asio::ip::tcp::endpoint& to,
                                                  std::chrono::steady_clock::duration timeout) {
  auto connecting = socket.async_connect(to, asio::as_tuple(asio::use_awaitable));
  auto [connected, timeoutError] = co_await stream::WithTimeout(std::move(connecting), timeout);
  if (timeoutError) co_return timeoutError.Code();
  co_return std::get<0>(connected);
}

asio::awaitable<void> processTCP(std::shared_ptr<RelayContext> context,
                                 std::shared_ptr<stream::StreamConn> conn,
                                 RelaySet::Membership& membership) {
  const auto& logger = context->logger;
  auto& stats = *context->stats;
  asio::ip::tcp::socket socket(conn->GetExecutor());
  if (auto connectError =
          co_await ConnectWithin(socket, context->tcpAddr, context->limits.connectTimeout)) {
    stats.backendConnectFailures.fetch_add(1, std::memory_order_relaxed);
    const std::string backend = stream::FormatEndpoint(context->tcpAddr);
    logger->Log(
        {"backend.failed", logx::Level::Warn, "backend unreachable"},
        {{"conn", membership.Record().id}, {"backend", backend}, {"error", connectError.message()}},
        "转发链接建立失败: {} {}", backend, connectError.message());
    ReportBackendFailure(membership, backend, connectError);
    co_await conn->Close();
    co_return;
  }
  stream::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  logger->Printf("建立后端链接成功");

  auto backend = std::make_shared<stream::TcpConn>(std::move(socket));
  ActiveRelay active(context->stats, &TunnelStats::activeTCPRelays);
  std::int64_t total = 0;
  const auto counters = membership.Counters();
  const TrafficTally clientToBackend(context->stats, counters, Direction::ClientToBackend);
  const TrafficTally backendToClient(context->stats, counters, Direction::BackendToClient);
  auto pumping = PumpBoth(conn, backend, clientToBackend, backendToClient,
                          context->ThrottleFor(Direction::ClientToBackend),
                          context->ThrottleFor(Direction::BackendToClient));
  for (const auto& result : co_await std::move(pumping)) {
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
