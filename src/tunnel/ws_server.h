// A tunnel server: one WebSocket endpoint whose connections are relayed to one fixed backend,
// over TCP or UDP as each connection's header asks.
#pragma once

#include "stream/stream_conn.h"
#include "tunnel/stats.h"
#include "utils/logx/logx.h"
#include "websocket/ws_config.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <string>
#include <utility>

namespace quarl::tunnel {

namespace asio = boost::asio;

class WSServer : public std::enable_shared_from_this<WSServer> {
 public:
  // Resolves the backend for TCP and UDP and opens the endpoint; connections upgraded from now
  // on wait in the endpoint's queue until Run.
  static asio::awaitable<std::pair<std::shared_ptr<WSServer>, stream::Error>> NewWSServer(
      asio::any_io_executor executor, std::unique_ptr<websocket::WSConfig> frontendAddr,
      std::string backendAddr);

  // Starts the accept loop and returns at once. The loop ends once the endpoint is closed and
  // every connection it had queued has been taken.
  void Run();
  // Closes the endpoint; relays under way are not touched.
  asio::awaitable<stream::Error> Close();

  const std::shared_ptr<stream::StreamListener>& Listener() const { return listener; }
  // Live figures; they outlive the server for as long as a holder keeps them.
  const std::shared_ptr<TunnelStats>& Stats() const { return stats; }

  WSServer(std::unique_ptr<websocket::WSConfig> frontendAddr, std::string backendAddr);

 private:
  // Both take the server's owner along: the loop and every relay keep the server alive.
  asio::awaitable<void> acceptLoop(std::shared_ptr<WSServer> self);
  asio::awaitable<void> process(std::shared_ptr<WSServer> self,
                                std::shared_ptr<stream::StreamConn> conn);
  asio::awaitable<void> processTCP(std::shared_ptr<stream::StreamConn> conn);
  asio::awaitable<void> processUDP(std::shared_ptr<stream::StreamConn> conn);

  std::shared_ptr<logx::Logger> logger;
  std::unique_ptr<websocket::WSConfig> frontendAddr;
  std::shared_ptr<stream::StreamListener> listener;
  asio::ip::tcp::endpoint tcpAddr;
  asio::ip::udp::endpoint udpAddr;
  std::string backendAddr;
  asio::any_io_executor executor;
  std::shared_ptr<TunnelStats> stats = std::make_shared<TunnelStats>();
};

}  // namespace quarl::tunnel
