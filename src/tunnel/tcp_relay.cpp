// The TCP relay: two pumps copy bytes between the tunnel connection and a backend TCP
// connection until either side ends; whichever ends first closes both, except that a client of
// the tunnel subprotocol gets half-close both ways (see Pump).
#include "proxy_protocol/header.h"
#include "stream/deadline.h"
#include "stream/tcp_conn.h"
#include "tunnel/failure_reason.h"
#include "tunnel/pump.h"
#include "tunnel/relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <cerrno>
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

// The PROXY header the tunnel asks for, before any relayed byte: the caller (as the endpoint
// judged it) and the endpoint's own address. A just-connected socket's send buffer is empty, so
// the header leaves in one non-blocking send without arming a timer; what the system does not
// take at once is written within the connect's deadline.
asio::awaitable<stream::error_code> SendProxyHeader(const RelayContext& context,
                                                    stream::StreamConn& conn,
                                                    asio::ip::tcp::socket& socket) {
  const std::string header =
      proxy_protocol::StreamHeader(*context.backendHeader, conn.RemoteAddr(), conn.LocalAddr());
  const ssize_t sent =
      ::send(socket.native_handle(), header.data(), header.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    co_return stream::error_code(errno, boost::system::system_category());
  }
  const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
  if (done == header.size()) co_return stream::error_code{};
  auto writing = asio::async_write(socket, asio::buffer(header.data() + done, header.size() - done),
                                   asio::as_tuple(asio::use_awaitable));
  auto [ec, n] = co_await stream::WithDeadlineAsTuple(
      std::move(writing), std::chrono::steady_clock::now() + context.limits.connectTimeout);
  co_return ec;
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
    co_await conn->CloseWithReason(BackendConnectFailure(connectError));
    co_return;
  }
  stream::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  logger->Printf("建立后端链接成功");

  if (context->backendHeader) {
    if (auto headerError = co_await SendProxyHeader(*context, *conn, socket)) {
      logger->Log({"backend.failed", logx::Level::Warn, "backend unreachable"},
                  {{"conn", membership.Record().id},
                   {"backend", stream::FormatEndpoint(context->tcpAddr)},
                   {"error", headerError.message()}},
                  "发送PROXY头部失败: {}", headerError.message());
      ReportBackendFailure(membership, stream::FormatEndpoint(context->tcpAddr), headerError);
      co_await conn->CloseWithReason(BackendConnectFailure(headerError));
      co_return;
    }
  }

  auto backend = std::make_shared<stream::TcpConn>(std::move(socket));
  ActiveRelay active(context->stats, &TunnelStats::activeTCPRelays);
  std::int64_t total = 0;
  const auto counters = membership.Counters();
  const TrafficTally clientToBackend(context->stats, counters, Direction::ClientToBackend);
  const TrafficTally backendToClient(context->stats, counters, Direction::BackendToClient);
  const auto whyBackendFailed = [](const stream::Error& error) {
    return BackendRelayFailure(error);
  };
  auto pumping = PumpBoth(conn, backend, clientToBackend, backendToClient, whyBackendFailed,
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
