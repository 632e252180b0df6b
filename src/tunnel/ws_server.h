// A tunnel server: one WebSocket endpoint whose connections are relayed to one fixed backend,
// over TCP or UDP as each connection's header asks.
#pragma once

#include "agent/hub.h"
#include "proxy_protocol/header.h"
#include "proxy_protocol/trusted.h"
#include "stream/stream_conn.h"
#include "tls/server_certificates.h"
#include "tunnel/rate_limit.h"
#include "tunnel/relay_set.h"
#include "tunnel/stats.h"
#include "utils/logx/logx.h"
#include "websocket/endpoint_secret.h"
#include "websocket/listener.h"
#include "websocket/ws_config.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quarl::tunnel {

namespace asio = boost::asio;

// How long each wait of a tunnel connection may last, and what the tunnel's record bounds.
struct TunnelLimits {
  using Duration = std::chrono::steady_clock::duration;
  // From the upgrade to the last byte of the connection header.
  Duration headerTimeout = std::chrono::seconds(10);
  // A TCP connect to the backend.
  Duration connectTimeout = std::chrono::seconds(10);
  // Keep-alive pings on tunnel connections, which also end dead and stalled clients; 0: none.
  Duration pingInterval = std::chrono::seconds(30);
  // The tunnel's own connection and bandwidth limits; none by default.
  TrafficLimits traffic;
  // For a tunnel whose backend is its agents: the data connections each agent keeps open ahead
  // of the relays (0: each relay waits for one of its own).
  unsigned agentSpares = 1;
};

// What every relay of one tunnel server needs. The server and each of its relays share it, so
// a relay never refers into a server that may already be gone.
struct RelayContext {
  std::shared_ptr<logx::Logger> logger;
  asio::ip::tcp::endpoint tcpAddr;
  asio::ip::udp::endpoint udpAddr;
  // Set for a Unix socket backend, which takes TCP relays only; the two above are then unset.
  std::optional<asio::local::stream_protocol::endpoint> unixAddr;
  TunnelLimits limits;
  std::shared_ptr<TunnelStats> stats = std::make_shared<TunnelStats>();
  std::shared_ptr<RelaySet> relays;
  // The PROXY protocol header each relay sends the backend first, if any.
  std::optional<proxy_protocol::Version> backendHeader;
  // The tunnel's bandwidth in each direction, when its limits bound it.
  std::shared_ptr<TokenBucket> clientToBackendBucket;
  std::shared_ptr<TokenBucket> backendToClientBucket;
  // Set for a tunnel whose backend is its agents; the addresses above are then unset.
  std::shared_ptr<agent::Hub> agents;

  // What one direction of a new relay passes through: the tunnel's bucket for it and one of the
  // relay's own, as the limits ask.
  Throttle ThrottleFor(Direction direction) const;
};

// Who the caller is and who is told: the proxies in front trusted to name the caller, and the
// header that names it to the backend.
struct CallerAddressing {
  std::shared_ptr<const proxy_protocol::TrustedProxies> trustedProxies;
  std::optional<proxy_protocol::Version> backendHeader;
};

// The secrets an endpoint asks of its clients and of its agents (none set: no agent is
// admitted).
struct TunnelSecrets {
  std::shared_ptr<const websocket::EndpointSecret> client;
  std::shared_ptr<const websocket::EndpointSecret> agent;
};

// The backend of a tunnel whose backend is whichever agents are connected to it.
inline constexpr std::string_view AgentBackend = "agent";

// A backend's addresses for the two kinds of relay, or its Unix socket, or its agents.
struct BackendAddrs {
  asio::ip::tcp::endpoint tcp;
  asio::ip::udp::endpoint udp;
  std::optional<asio::local::stream_protocol::endpoint> unixSocket;
  bool agents = false;
};

// The backend's name in log lines and reports: "host:port" as resolved, "unix:/path", or
// "agent".
std::string BackendName(const RelayContext& context);

// Resolves `backendAddr` for TCP, then UDP, as NewWSServer does: the first failure is returned,
// and `logger` says which one failed. "unix:/path" needs no look-up: its path is only taken in;
// nor does AgentBackend.
asio::awaitable<stream::Result<BackendAddrs>> ResolveBackend(std::string backendAddr,
                                                             std::shared_ptr<logx::Logger> logger);

class WSServer : public std::enable_shared_from_this<WSServer> {
 public:
  // Resolves the backend for TCP and UDP and opens the endpoint; connections upgraded from now
  // on wait in the endpoint's queue until Run. With `tls`, the endpoint ends TLS itself. An
  // `observer` is told what happens to the endpoint and its relays. Each accepted connection
  // runs on what `sessionExecutors` hands out (unset: a strand of `executor`).
  static asio::awaitable<stream::Result<std::shared_ptr<WSServer>>> NewWSServer(
      asio::any_io_executor executor, std::unique_ptr<websocket::WSConfig> frontendAddr,
      std::string backendAddr, TunnelLimits limits = {}, TunnelSecrets secrets = {},
      std::shared_ptr<const tls::ServerCertificates> tls = nullptr,
      std::shared_ptr<TunnelObserver> observer = nullptr,
      http::SessionExecutors sessionExecutors = nullptr, CallerAddressing callers = {});

  // Whether NewWSServer would succeed now: the same checks in the same order (the port is bound
  // and let go at once), creating nothing; for a Unix socket backend also that its file is a
  // socket now. Gives its error, or the endpoint's plan.
  static asio::awaitable<stream::Result<websocket::EndpointPlan>> CheckNewWSServer(
      asio::any_io_executor executor, websocket::WSConfig frontendAddr, std::string backendAddr);

  // Starts relaying the endpoint's connections and returns at once: each upgraded from now on
  // starts its relay on its own thread; the accept loop takes those queued before, and ends
  // once the endpoint is closed and its queue is empty.
  void Run();
  // Closes the endpoint; relays under way are not touched.
  asio::awaitable<stream::Error> Close();

  const std::shared_ptr<websocket::WSListener>& Listener() const { return listener_; }
  // The port the endpoint listens on and the URL clients reach it at.
  unsigned short ListeningPort() const;
  const std::string& Url() const;
  // Whether the endpoint itself ends TLS (else a proxy in front may).
  bool EndsTls() const { return endsTls_; }
  // Live figures; they outlive the server for as long as a relay keeps them.
  const std::shared_ptr<TunnelStats>& Stats() const { return context_->stats; }
  // The agents connected, for a tunnel whose backend is its agents; else null.
  const std::shared_ptr<agent::Hub>& Agents() const { return context_->agents; }
  // The relays running now, which go on after Close until they end or are ended.
  const std::shared_ptr<RelaySet>& Relays() const { return context_->relays; }

  WSServer(std::unique_ptr<websocket::WSConfig> frontendAddr, std::string backendAddr,
           TunnelLimits limits, std::shared_ptr<TunnelObserver> observer);

 private:
  static asio::awaitable<void> AcceptLoop(std::shared_ptr<stream::StreamListener> listener,
                                          std::shared_ptr<RelayContext> context);

  std::shared_ptr<RelayContext> context_;
  std::unique_ptr<websocket::WSConfig> frontendAddr_;
  std::shared_ptr<websocket::WSListener> listener_;
  std::string backendAddr_;
  asio::any_io_executor executor_;
  bool endsTls_ = false;
};

}  // namespace quarl::tunnel
