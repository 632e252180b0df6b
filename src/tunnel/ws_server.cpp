#include "tunnel/ws_server.h"

#include "stream/deadline.h"
#include "stream/resolve.h"
#include "tunnel/packet.h"
#include "tunnel/relay.h"
#include "websocket/listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include <filesystem>

namespace quarl::tunnel {

using stream::Error;

namespace {

// The backend's socket file as a dry run finds it: a backend that is down fails later, at each
// relay, as a TCP one that does not listen does; a path that names no socket is a mistake now.
stream::Error CheckUnixSocketFile(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return stream::InvalidInput(fmt::format("unix socket {}: {}", path, ec.message()));
  if (!std::filesystem::is_socket(status)) {
    return stream::InvalidInput(fmt::format("unix socket {}: not a socket", path));
  }
  return {};
}

}  // namespace

std::string BackendName(const RelayContext& context) {
  if (context.agents) return std::string(AgentBackend);
  if (context.unixAddr) return std::string(stream::UnixAddressPrefix) + context.unixAddr->path();
  return stream::FormatEndpoint(context.tcpAddr);
}

asio::awaitable<stream::Result<BackendAddrs>> ResolveBackend(std::string backendAddr,
                                                             std::shared_ptr<logx::Logger> logger) {
  if (backendAddr == AgentBackend) {
    BackendAddrs addrs;
    addrs.agents = true;
    co_return addrs;
  }
  if (const auto path = stream::UnixPathOf(backendAddr)) {
    BackendAddrs addrs;
    addrs.unixSocket.emplace(*path);
    co_return addrs;
  }
  auto [tcp, tcpError] = co_await stream::ResolveTcpAddr(backendAddr);
  if (tcpError) {
    logger->Printf("解析tcp地址错误: {}", backendAddr);
    co_return tcpError;
  }
  auto [udp, udpError] = co_await stream::ResolveUdpAddr(backendAddr);
  if (udpError) {
    logger->Printf("解析udp地址错误: {}", backendAddr);
    co_return udpError;
  }
  co_return BackendAddrs{tcp, udp, std::nullopt};
}

WSServer::WSServer(std::unique_ptr<websocket::WSConfig> frontendAddr, std::string backendAddr,
                   TunnelLimits limits, std::shared_ptr<TunnelObserver> observer)
    : context_(std::make_shared<RelayContext>()),
      frontendAddr_(std::move(frontendAddr)),
      backendAddr_(std::move(backendAddr)) {
  context_->logger = logx::NewGeneraLog("WSServer");
  context_->limits = limits;
  context_->relays = std::make_shared<RelaySet>(std::move(observer));
  if (const auto rate = limits.traffic.bytesPerSecond; rate > 0) {
    context_->clientToBackendBucket = std::make_shared<TokenBucket>(rate);
    context_->backendToClientBucket = std::make_shared<TokenBucket>(rate);
  }
}

Throttle RelayContext::ThrottleFor(Direction direction) const {
  const auto perConnection = limits.traffic.bytesPerSecondPerConnection;
  auto own = perConnection > 0 ? std::make_shared<TokenBucket>(perConnection) : nullptr;
  auto shared =
      direction == Direction::ClientToBackend ? clientToBackendBucket : backendToClientBucket;
  if (!own && !shared) return {};
  return Throttle(std::move(shared), std::move(own), stats);
}

asio::awaitable<stream::Result<std::shared_ptr<WSServer>>> WSServer::NewWSServer(
    asio::any_io_executor executor, std::unique_ptr<websocket::WSConfig> frontendAddr,
    std::string backendAddr, TunnelLimits limits, TunnelSecrets secrets,
    std::shared_ptr<const tls::ServerCertificates> tls, std::shared_ptr<TunnelObserver> observer,
    http::SessionExecutors sessionExecutors, CallerAddressing callers) {
  auto server =
      std::make_shared<WSServer>(std::move(frontendAddr), std::move(backendAddr), limits, observer);
  server->executor_ = executor;
  auto& context = *server->context_;
  auto [backend, error] = co_await ResolveBackend(server->backendAddr_, context.logger);
  if (error) co_return error;
  context.tcpAddr = backend.tcp;
  context.udpAddr = backend.udp;
  context.backendHeader = callers.backendHeader;
  context.unixAddr = backend.unixSocket;
  websocket::EndpointOptions endpoint;
  endpoint.trustedProxies = std::move(callers.trustedProxies);
  endpoint.pingInterval = limits.pingInterval;
  endpoint.secret = std::move(secrets.client);
  if (backend.agents) {
    context.agents = std::make_shared<agent::Hub>(observer, limits.agentSpares);
    endpoint.agents = context.agents;
    endpoint.agentSecret = std::move(secrets.agent);
    endpoint.agentsRefused =
        std::shared_ptr<std::atomic<std::uint64_t>>(context.stats, &context.stats->agentsRefused);
  }
  server->endsTls_ = tls != nullptr;
  endpoint.tls = std::move(tls);
  endpoint.sessionExecutors = std::move(sessionExecutors);
  // Aliases the stats block: the listener keeps it alive without a counter of its own.
  endpoint.upgradeFailures =
      std::shared_ptr<std::atomic<std::uint64_t>>(context.stats, &context.stats->upgradeFailures);
  if (limits.traffic.BoundsConnections()) {
    auto gate = std::make_shared<ConnectionGate>(limits.traffic);
    std::shared_ptr<TunnelStats> stats = context.stats;
    endpoint.admit = [gate, stats](const stream::Endpoint& peer, std::string& refusal) {
      auto ticket = gate->Admit(stream::Unmapped(peer).address(), refusal);
      if (!ticket) stats->refusedByLimit.fetch_add(1, std::memory_order_relaxed);
      return ticket;
    };
  }
  if (observer) {
    endpoint.upgradeRefused = [observer](std::string_view peer, std::string_view reason) {
      observer->UpgradeRefused(peer, reason);
    };
  }
  auto [listener, listenError] =
      co_await websocket::ListenerWS(executor, *server->frontendAddr_, std::move(endpoint));
  if (listenError) co_return listenError;
  server->listener_ = std::move(listener);
  co_return server;
}

asio::awaitable<stream::Result<websocket::EndpointPlan>> WSServer::CheckNewWSServer(
    asio::any_io_executor executor, websocket::WSConfig frontendAddr, std::string backendAddr) {
  // The logger a tunnel server would have: a failure is logged as the server's creation logs it.
  auto logger = logx::NewGeneraLog("WSServer");
  auto [backend, error] = co_await ResolveBackend(std::move(backendAddr), std::move(logger));
  if (error) co_return error;
  if (backend.unixSocket) {
    if (auto fileError = CheckUnixSocketFile(backend.unixSocket->path())) co_return fileError;
  }
  co_return co_await websocket::CheckListenerWS(std::move(executor), std::move(frontendAddr));
}

unsigned short WSServer::ListeningPort() const {
  return listener_->ListeningPort();
}

const std::string& WSServer::Url() const {
  return listener_->Url();
}

namespace {

// A connection the endpoint upgraded, counted and relayed on its own context.
void StartRelay(const std::shared_ptr<RelayContext>& context,
                std::shared_ptr<stream::StreamConn> conn) {
  context->logger->Printf("获得链接成功");
  context->stats->connectionsAccepted.fetch_add(1, std::memory_order_relaxed);
  auto connExecutor = conn->GetExecutor();
  asio::co_spawn(connExecutor, process(context, std::move(conn)), asio::detached);
}

}  // namespace

void WSServer::Run() {
  // Each connection starts its relay on its own thread, right after its 101; the loop takes
  // those the endpoint queued before.
  listener_->HandTo([context = context_](std::shared_ptr<stream::StreamConn> conn) {
    StartRelay(context, std::move(conn));
  });
  asio::co_spawn(asio::make_strand(executor_), AcceptLoop(listener_, context_), asio::detached);
}

asio::awaitable<Error> WSServer::Close() {
  auto closed = co_await listener_->Close();
  if (context_->agents) context_->agents->Close();
  co_return closed;
}

asio::awaitable<void> WSServer::AcceptLoop(std::shared_ptr<stream::StreamListener> listener,
                                           std::shared_ptr<RelayContext> context) {
  const auto& logger = context->logger;
  try {
    for (;;) {
      auto [conn, error] = co_await listener->Accept();
      if (error == stream::MakeError(stream::Errc::ListenerClosed)) break;
      if (error) {
        logger->Printf("获得链接成功");
        logger->Printf("websocket接收链接错误: {}", error.Message());
        continue;
      }
      StartRelay(context, std::move(conn));
    }
  } catch (const std::exception& fault) {
    logger->Printf("websocket代理错误: {}", fault.what());
  }
}

void ReportBackendFailure(RelaySet::Membership& membership, std::string_view backend,
                          const stream::Error& error) {
  const std::string why = error.Message();
  membership.Failed(why);
  const auto& observer = membership.Observer();
  if (!observer) return;
  observer->BackendFailed(membership.Record(), backend, why);
  if (error == asio::error::timed_out) observer->DeadlineFired(membership.Record(), "connect");
}

void ReportConnectFailure(const RelayContext& context, RelaySet::Membership& membership,
                          const stream::Error& error) {
  context.stats->backendConnectFailures.fetch_add(1, std::memory_order_relaxed);
  const std::string backendName = BackendName(context);
  const std::string why = error.Message();
  context.logger->Log({"backend.failed", logx::Level::Warn, "backend unreachable"},
                      {{"conn", membership.Record().id}, {"backend", backendName}, {"error", why}},
                      "转发链接建立失败: {} {}", backendName, why);
  ReportBackendFailure(membership, backendName, error);
}

namespace {

// The line a relay's header leads to. Written outside the coroutine: clang 14 destroyed the
// temporaries of a log call twice where the call stood in a branch of a coroutine's switch.
void LogHeader(const logx::Logger& logger, const RelayRecord& record,
               const ConnectionHeader& header) {
  const auto client = stream::FormatEndpoint(record.client);
  if (header.ConnectionType == 1) {
    logger.Log({"relay.opened", logx::Level::Info, "relay opened"},
               {{"conn", record.id}, {"client", client}, {"protocol", "tcp"}}, "接收到TCP链接请求");
  } else if (header.ConnectionType == 0) {
    logger.Log({"relay.opened", logx::Level::Info, "relay opened"},
               {{"conn", record.id}, {"client", client}, {"protocol", "udp"}}, "接收到UDP链接请求");
  } else {
    logger.LogLimited({"relay.unknown_protocol", logx::Level::Warn, "unknown relay protocol"},
                      {{"conn", record.id}, {"protocol", header.ConnectionType}},
                      "未知头部协议: {}", header.ConnectionType);
  }
}

// Outside the coroutine, as LogHeader.
void RefuseUdpToUnix(const logx::Logger& logger, const RelayRecord& record,
                     const asio::local::stream_protocol::endpoint& backend) {
  logger.LogLimited({"relay.refused", logx::Level::Warn, "UDP relay to a Unix socket backend"},
                    {{"conn", record.id}, {"backend", "unix:" + backend.path()}},
                    "UDP relay refused: the backend is a Unix stream socket");
}

}  // namespace

asio::awaitable<void> process(std::shared_ptr<RelayContext> context,
                              std::shared_ptr<stream::StreamConn> conn) {
  const auto& logger = context->logger;
  auto membership = context->relays->Join(conn);

  // Cancelled at the deadline, the read may leave the connection half way through a frame:
  // closed at once, it is never read again.
  auto reading = ReadToConnectionHeader(*conn);
  auto [read, timeoutError] =
      co_await stream::WithTimeout(std::move(reading), context->limits.headerTimeout);
  if (timeoutError) {
    co_await conn->Close();
    logger->LogLimited(
        {"deadline", logx::Level::Warn, "no relay header in time"},
        {{"conn", membership->Record().id}, {"deadline", "header"}}, "接收请求头超时: {}秒内未收到",
        std::chrono::duration_cast<std::chrono::seconds>(context->limits.headerTimeout).count());
    if (const auto& observer = membership->Observer()) {
      observer->DeadlineFired(membership->Record(), "header");
    }
    co_return;
  }
  auto [header, error] = std::move(read);
  if (error) {
    logger->LogLimited({"relay.header_failed", logx::Level::Warn, "relay header unreadable"},
                       {{"conn", membership->Record().id}, {"error", error.Message()}},
                       "接收请求头错误L: {}", error.Message());
    co_await conn->Close();
    co_return;
  }
  LogHeader(*logger, membership->Record(), header);
  if (context->agents && (header.ConnectionType == 0 || header.ConnectionType == 1)) {
    const auto protocol = header.ConnectionType == 1 ? RelayProtocol::TCP : RelayProtocol::UDP;
    membership->Open(protocol);
    co_await processThroughAgent(std::move(context), std::move(conn), *membership, protocol);
  } else if (header.ConnectionType == 1) {
    membership->Open(RelayProtocol::TCP);
    co_await processTCP(std::move(context), std::move(conn), std::move(membership));
  } else if (header.ConnectionType == 0 && context->unixAddr) {
    RefuseUdpToUnix(*logger, membership->Record(), *context->unixAddr);
    co_await conn->Close();
  } else if (header.ConnectionType == 0) {
    membership->Open(RelayProtocol::UDP);
    co_await processUDP(std::move(context), std::move(conn), std::move(membership));
  } else {
    co_await conn->Close();
  }
}

}  // namespace quarl::tunnel
