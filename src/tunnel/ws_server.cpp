#include "tunnel/ws_server.h"

#include "stream/resolve.h"
#include "tunnel/packet.h"
#include "tunnel/relay.h"
#include "websocket/listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace quarl::tunnel {

using stream::Error;

asio::awaitable<std::pair<BackendAddrs, Error>> ResolveBackend(
    std::string backendAddr, std::shared_ptr<logx::Logger> logger) {
  BackendAddrs addrs;
  Error error;
  std::tie(addrs.tcp, error) = co_await stream::ResolveTcpAddr(backendAddr);
  if (error) {
    logger->Printf("解析tcp地址错误: {}", backendAddr);
    co_return std::pair{addrs, error};
  }
  std::tie(addrs.udp, error) = co_await stream::ResolveUdpAddr(backendAddr);
  if (error) logger->Printf("解析udp地址错误: {}", backendAddr);
  co_return std::pair{addrs, error};
}

WSServer::WSServer(std::unique_ptr<websocket::WSConfig> frontendAddr, std::string backendAddr,
                   TunnelLimits limits, std::shared_ptr<TunnelObserver> observer)
    : context_(std::make_shared<RelayContext>()),
      frontendAddr(std::move(frontendAddr)),
      backendAddr(std::move(backendAddr)) {
  context_->logger = logx::NewGeneraLog("WSServer");
  context_->limits = limits;
  context_->relays = std::make_shared<RelaySet>(std::move(observer));
}

asio::awaitable<std::pair<std::shared_ptr<WSServer>, Error>> WSServer::NewWSServer(
    asio::any_io_executor executor, std::unique_ptr<websocket::WSConfig> frontendAddr,
    std::string backendAddr, TunnelLimits limits,
    std::shared_ptr<const websocket::EndpointSecret> secret,
    std::shared_ptr<const tls::ServerCertificates> tls, std::shared_ptr<TunnelObserver> observer) {
  auto server =
      std::make_shared<WSServer>(std::move(frontendAddr), std::move(backendAddr), limits, observer);
  server->executor_ = executor;
  auto& context = *server->context_;
  auto [backend, error] = co_await ResolveBackend(server->backendAddr, context.logger);
  if (error) co_return std::pair{nullptr, error};
  context.tcpAddr = backend.tcp;
  context.udpAddr = backend.udp;
  websocket::EndpointOptions endpoint;
  endpoint.pingInterval = limits.pingInterval;
  endpoint.secret = std::move(secret);
  server->endsTls_ = tls != nullptr;
  endpoint.tls = std::move(tls);
  // Aliases the stats block: the listener keeps it alive without a counter of its own.
  endpoint.upgradeFailures =
      std::shared_ptr<std::atomic<std::uint64_t>>(context.stats, &context.stats->upgradeFailures);
  if (observer) {
    endpoint.upgradeRefused = [observer](std::string_view peer, std::string_view reason) {
      observer->UpgradeRefused(peer, reason);
    };
  }
  auto [listener, listenError] =
      co_await websocket::ListenerWS(executor, *server->frontendAddr, std::move(endpoint));
  if (listenError) co_return std::pair{nullptr, listenError};
  server->listener = std::move(listener);
  co_return std::pair{std::move(server), Error{}};
}

asio::awaitable<std::pair<websocket::EndpointPlan, Error>> WSServer::CheckNewWSServer(
    asio::any_io_executor executor, websocket::WSConfig frontendAddr, std::string backendAddr) {
  // The logger a tunnel server would have: a failure is logged as the server's creation logs it.
  auto logger = logx::NewGeneraLog("WSServer");
  auto [backend, error] = co_await ResolveBackend(std::move(backendAddr), std::move(logger));
  if (error) co_return std::pair{websocket::EndpointPlan{}, error};
  co_return co_await websocket::CheckListenerWS(std::move(executor), std::move(frontendAddr));
}

unsigned short WSServer::ListeningPort() const {
  return std::static_pointer_cast<websocket::WSListener>(listener)->ListeningPort();
}

const std::string& WSServer::Url() const {
  return std::static_pointer_cast<websocket::WSListener>(listener)->Url();
}

void WSServer::Run() {
  asio::co_spawn(asio::make_strand(executor_), acceptLoop(listener, context_), asio::detached);
}

asio::awaitable<Error> WSServer::Close() {
  co_return co_await listener->Close();
}

asio::awaitable<void> WSServer::acceptLoop(std::shared_ptr<stream::StreamListener> listener,
                                           std::shared_ptr<RelayContext> context) {
  const auto& logger = context->logger;
  try {
    for (;;) {
      auto [conn, error] = co_await listener->Accept();
      if (error == stream::MakeError(stream::Errc::ListenerClosed)) break;
      logger->Printf("获得链接成功");
      if (error) {
        logger->Printf("websocket接收链接错误: {}", error.Message());
        continue;
      }
      context->stats->connectionsAccepted.fetch_add(1, std::memory_order_relaxed);
      auto connExecutor = conn->GetExecutor();
      asio::co_spawn(connExecutor, process(context, std::move(conn)), asio::detached);
    }
  } catch (const std::exception& fault) {
    logger->Printf("websocket代理错误: {}", fault.what());
  }
}

void ReportBackendFailure(RelaySet::Membership& membership, std::string_view backend,
                          const stream::error_code& error) {
  const std::string why = error.message();
  membership.Failed(why);
  const auto& observer = membership.Observer();
  if (!observer) return;
  observer->BackendFailed(membership.Record(), backend, why);
  if (error == asio::error::timed_out) observer->DeadlineFired(membership.Record(), "connect");
}

asio::awaitable<void> process(std::shared_ptr<RelayContext> context,
                              std::shared_ptr<stream::StreamConn> conn) {
  const auto& logger = context->logger;
  auto membership = context->relays->Join(conn);

  // The deadline closes the connection, which ends the read: a signal the connection expects
  // from any task, where cancelling the read would reach into its write lock. Both run on the
  // connection's executor, so a header read in time always clears `waiting` first.
  auto waiting = std::make_shared<bool>(true);
  auto timedOut = std::make_shared<bool>(false);
  asio::steady_timer deadline(conn->GetExecutor(), context->limits.headerTimeout);
  deadline.async_wait([conn, waiting, timedOut](const stream::error_code& ec) {
    if (ec || !*waiting) return;
    *timedOut = true;
    stream::CloseSoon(conn);
  });
  auto [header, error] = co_await ReadToConnectionHeader(*conn);
  *waiting = false;
  deadline.cancel();
  if (*timedOut) {
    logger->Log(
        {"deadline", logx::Level::Warn, "no relay header in time"},
        {{"conn", membership->Record().id}, {"deadline", "header"}}, "接收请求头超时: {}秒内未收到",
        std::chrono::duration_cast<std::chrono::seconds>(context->limits.headerTimeout).count());
    if (const auto& observer = membership->Observer()) {
      observer->DeadlineFired(membership->Record(), "header");
    }
    co_return;
  }
  if (error) {
    logger->Log({"relay.header_failed", logx::Level::Warn, "relay header unreadable"},
                {{"conn", membership->Record().id}, {"error", error.Message()}},
                "接收请求头错误L: {}", error.Message());
    co_await conn->Close();
    co_return;
  }
  switch (header.ConnectionType) {
    case 1:
      logger->Log({"relay.opened", logx::Level::Info, "relay opened"},
                  {{"conn", membership->Record().id},
                   {"client", stream::FormatEndpoint(membership->Record().client)},
                   {"protocol", "tcp"}},
                  "接收到TCP链接请求");
      membership->Open(RelayProtocol::TCP);
      co_await processTCP(std::move(context), std::move(conn), *membership);
      break;
    case 0:
      logger->Log({"relay.opened", logx::Level::Info, "relay opened"},
                  {{"conn", membership->Record().id},
                   {"client", stream::FormatEndpoint(membership->Record().client)},
                   {"protocol", "udp"}},
                  "接收到UDP链接请求");
      membership->Open(RelayProtocol::UDP);
      co_await processUDP(std::move(context), std::move(conn), std::move(membership));
      break;
    default:
      logger->Log({"relay.unknown_protocol", logx::Level::Warn, "unknown relay protocol"},
                  {{"conn", membership->Record().id}, {"protocol", header.ConnectionType}},
                  "未知头部协议: {}", header.ConnectionType);
      co_await conn->Close();
      break;
  }
}

}  // namespace quarl::tunnel
