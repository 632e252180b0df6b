// The TCP relay: two pumps copy bytes between the tunnel connection and a backend TCP
// connection until either side ends; whichever ends first closes both.
#include "stream/tcp_conn.h"
#include "tunnel/pump.h"
#include "tunnel/relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace quarl::tunnel {

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// Connects within `timeout`; a connect that takes longer fails with asio::error::timed_out.
asio::awaitable<stream::error_code> ConnectWithin(asio::ip::tcp::socket& socket,
                                                  const asio::ip::tcp::endpoint& to,
                                                  std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(socket.get_executor(), timeout);
  auto outcome = co_await (socket.async_connect(to, asTuple) || deadline.async_wait(asTuple));
  if (outcome.index() == 1) co_return stream::error_code(asio::error::timed_out);
  co_return std::get<0>(std::get<0>(outcome));
}

}  // namespace

asio::awaitable<void> processTCP(std::shared_ptr<RelayContext> context,
                                 std::shared_ptr<stream::StreamConn> conn) {
  const auto& logger = context->logger;
  auto& stats = *context->stats;
  asio::ip::tcp::socket socket(conn->GetExecutor());
  if (auto connectError =
          co_await ConnectWithin(socket, context->tcpAddr, context->limits.connectTimeout)) {
    stats.backendConnectFailures.fetch_add(1, std::memory_order_relaxed);
    logger->Printf("转发链接建立失败: {} {}", stream::FormatEndpoint(context->tcpAddr),
                   connectError.message());
    co_await conn->Close();
    co_return;
  }
  stream::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  logger->Printf("建立后端链接成功");

  auto backend = std::make_shared<stream::TcpConn>(std::move(socket));
  ActiveRelay active(context->stats, &TunnelStats::activeTCPRelays);
  std::int64_t total = 0;
  for (const auto& result : co_await PumpBoth(conn, backend, &stats.bytesClientToBackend,
                                              &stats.bytesBackendToClient)) {
    if (result.error) logger->Printf("复制错误: {}", result.error.Message());
    total += result.bytes;
  }
  logger->Printf("复制完成: {}byte", total);
}

}  // namespace quarl::tunnel
