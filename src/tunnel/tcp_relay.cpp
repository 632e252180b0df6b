// The TCP relay: two pumps copy bytes between the tunnel connection and a backend TCP
// connection until either side ends; whichever ends first closes both.
#include "stream/tcp_conn.h"
#include "tunnel/pump.h"
#include "tunnel/ws_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace quarl::tunnel {

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<void> WSServer::processTCP(std::shared_ptr<stream::StreamConn> conn) {
  auto executor = conn->GetExecutor();
  asio::ip::tcp::socket socket(executor);
  auto [connectError] = co_await socket.async_connect(tcpAddr, asTuple);
  if (connectError) {
    stats->backendConnectFailures.fetch_add(1, std::memory_order_relaxed);
    logger->Printf("转发链接建立失败: {} {}", stream::FormatEndpoint(tcpAddr),
                   connectError.message());
    co_await conn->Close();
    co_return;
  }
  stream::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  logger->Printf("建立后端链接成功");

  auto backend = std::make_shared<stream::TcpConn>(std::move(socket));
  // The caller holds the server, hence the stats, until both pumps have ended.
  ActiveRelay active(stats, &TunnelStats::activeTCPRelays);
  std::int64_t total = 0;
  for (const auto& result : co_await PumpBoth(conn, backend, &stats->bytesClientToBackend,
                                              &stats->bytesBackendToClient)) {
    if (result.error) logger->Printf("复制错误: {}", result.error.Message());
    total += result.bytes;
  }
  logger->Printf("复制完成: {}byte", total);
}

}  // namespace quarl::tunnel
