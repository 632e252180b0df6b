#include "tunnel/ws_server.h"

#include "stream/resolve.h"
#include "tunnel/packet.h"
#include "websocket/listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

namespace quarl::tunnel {

using stream::Error;

WSServer::WSServer(std::unique_ptr<websocket::WSConfig> frontendAddr, std::string backendAddr)
    : logger(logx::NewGeneraLog("WSServer")),
      frontendAddr(std::move(frontendAddr)),
      backendAddr(std::move(backendAddr)) {}

asio::awaitable<std::pair<std::shared_ptr<WSServer>, Error>> WSServer::NewWSServer(
    asio::any_io_executor executor, std::unique_ptr<websocket::WSConfig> frontendAddr,
    std::string backendAddr) {
  auto server = std::make_shared<WSServer>(std::move(frontendAddr), std::move(backendAddr));
  server->executor = executor;
  Error error;
  std::tie(server->tcpAddr, error) = co_await stream::ResolveTcpAddr(server->backendAddr);
  if (error) {
    server->logger->Printf("解析tcp地址错误: {}", server->backendAddr);
    co_return std::pair{nullptr, error};
  }
  std::tie(server->udpAddr, error) = co_await stream::ResolveUdpAddr(server->backendAddr);
  if (error) {
    server->logger->Printf("解析udp地址错误: {}", server->backendAddr);
    co_return std::pair{nullptr, error};
  }
  // Aliases the stats block: the listener keeps it alive without a counter of its own.
  std::shared_ptr<std::atomic<std::uint64_t>> upgradeFailures(server->stats,
                                                              &server->stats->upgradeFailures);
  auto [listener, listenError] =
      co_await websocket::ListenerWS(executor, *server->frontendAddr, std::move(upgradeFailures));
  if (listenError) co_return std::pair{nullptr, listenError};
  server->listener = std::move(listener);
  co_return std::pair{std::move(server), Error{}};
}

void WSServer::Run() {
  asio::co_spawn(asio::make_strand(executor), acceptLoop(shared_from_this()), asio::detached);
}

asio::awaitable<Error> WSServer::Close() {
  co_return co_await listener->Close();
}

asio::awaitable<void> WSServer::acceptLoop(std::shared_ptr<WSServer> self) {
  try {
    for (;;) {
      auto [conn, error] = co_await listener->Accept();
      if (error == stream::MakeError(stream::Errc::ListenerClosed)) break;
      logger->Printf("获得链接成功");
      if (error) {
        logger->Printf("websocket接收链接错误: {}", error.Message());
        continue;
      }
      stats->connectionsAccepted.fetch_add(1, std::memory_order_relaxed);
      auto connExecutor = conn->GetExecutor();
      asio::co_spawn(connExecutor, process(self, std::move(conn)), asio::detached);
    }
  } catch (const std::exception& fault) {
    logger->Printf("websocket代理错误: {}", fault.what());
  }
}

asio::awaitable<void> WSServer::process([[maybe_unused]] std::shared_ptr<WSServer> self,
                                        std::shared_ptr<stream::StreamConn> conn) {
  auto [header, error] = co_await ReadToConnectionHeader(*conn);
  if (error) {
    logger->Printf("接收请求头错误L: {}", error.Message());
    co_await conn->Close();
    co_return;
  }
  switch (header.ConnectionType) {
    case 1:
      logger->Printf("接收到TCP链接请求");
      co_await processTCP(std::move(conn));
      break;
    case 0:
      logger->Printf("接收到UDP链接请求");
      co_await processUDP(std::move(conn));
      break;
    default:
      logger->Printf("未知头部协议: {}", header.ConnectionType);
      co_await conn->Close();
      break;
  }
}

}  // namespace quarl::tunnel
