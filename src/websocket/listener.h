// A WebSocket endpoint: its own small HTTP server answering "/ping" and upgrading on the
// endpoint path, with a queue of upgraded connections for Accept, or an intake they go to.
#pragma once

#include "http/router.h"
#include "http/server.h"
#include "runtime/signal.h"
#include "stream/stream_conn.h"
#include "utils/logx/logx.h"
#include "websocket/endpoint_secret.h"
#include "websocket/handshake.h"
#include "websocket/ws_config.h"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quarl::websocket {

namespace asio = boost::asio;

// The websocket package's logger (prefix "websocket"), made on first use.
const std::shared_ptr<logx::Logger>& PackageLogger();

using AcceptChannel = asio::experimental::concurrent_channel<void(
    stream::error_code, std::shared_ptr<stream::StreamConn>)>;

// Where an endpoint whose tunnel's backend is its agents hands their connections, instead of
// queueing them for Accept.
class AgentIntake {
 public:
  virtual ~AgentIntake() = default;
  // Whether a data connection for `session` may be upgraded: its agent is connected.
  virtual bool KnowsSession(std::string_view session) const = 0;
  // Takes an agent's connection once its 101 has gone out; called on the connection's
  // executor, it must not wait. `session` is empty for a control connection.
  virtual void Take(AgentRole role, std::string session,
                    std::shared_ptr<stream::StreamConn> conn) = 0;
};

// What an endpoint does beyond its settings.
struct EndpointOptions {
  // Keep-alive pings on every upgraded connection (connection::StartKeepAlive); 0: none.
  std::chrono::steady_clock::duration pingInterval = std::chrono::seconds(30);
  // Counts the upgrade requests that were refused or failed, when given.
  std::shared_ptr<std::atomic<std::uint64_t>> upgradeFailures;
  // Told of every refused or failed upgrade, with the peer and the reason the log gives; called
  // on the endpoint's threads, so it must be quick and never wait.
  std::function<void(std::string_view peer, std::string_view reason)> upgradeRefused;
  // When given and set, a handshake without the secret is refused with 401.
  std::shared_ptr<const EndpointSecret> secret;
  // When given, the endpoint serves wss:// itself: TLS with these certificates.
  std::shared_ptr<const tls::ServerCertificates> tls;
  // Where each accepted connection runs (see http::ServerOptions).
  http::SessionExecutors sessionExecutors;
  // The proxies in front whose X-Forwarded-For names the caller, and, for an endpoint whose
  // settings ask for it, the load balancers whose PROXY header does. None: nobody is.
  std::shared_ptr<const proxy_protocol::TrustedProxies> trustedProxies;
  // When given, asked at each upgrade that passed every other check whether the peer may hold
  // one more connection: a ticket that the connection holds for as long as it lives, or null,
  // with the reason, to refuse the upgrade with 503 and "Retry-After: 1".
  std::function<std::shared_ptr<void>(const stream::Endpoint& peer, std::string& refusal)> admit;
  // For a tunnel whose backend is its agents: where their connections go, the secret they must
  // present (none set: no agent is admitted) and the count of those refused.
  std::shared_ptr<AgentIntake> agents;
  std::shared_ptr<const EndpointSecret> agentSecret;
  std::shared_ptr<std::atomic<std::uint64_t>> agentsRefused;
};

class WSListener : public stream::StreamListener, public std::enable_shared_from_this<WSListener> {
 public:
  // Upgraded connections wait here until Accept takes them; a full queue holds the upgrade.
  static constexpr std::size_t AcceptQueueCapacity = 128;

  WSListener(asio::any_io_executor executor, stream::Endpoint addr);

  asio::awaitable<stream::Result<std::shared_ptr<stream::StreamConn>>> Accept() override;
  // From now on each upgraded connection is handed to `intake` as soon as its 101 is written,
  // on the connection's own thread, instead of waiting in the accept queue (and for a thread
  // that takes it from there); those queued before stay for Accept. Called at most once;
  // `intake` must be quick and never wait.
  using Intake = std::function<void(std::shared_ptr<stream::StreamConn>)>;
  void HandTo(Intake intake);
  // Graceful shutdown of the endpoint's HTTP server; upgraded connections are left alone and
  // those already queued are still handed out.
  asio::awaitable<stream::Error> Close() override;
  // The address resolved from the settings, not the one the server listens on.
  stream::Endpoint Addr() const override { return addr_; }
  // Where the endpoint's server is bound (the port is the system's choice when the settings
  // say 0).
  stream::Endpoint ListeningEndpoint() const { return server_->LocalEndpoint(); }
  unsigned short ListeningPort() const { return ListeningEndpoint().port(); }
  // The URL at which clients reach the upgrade: the port it listens on, the encoded path.
  const std::string& Url() const { return url_; }

 private:
  friend asio::awaitable<stream::Result<std::shared_ptr<WSListener>>> ListenerWS(
      asio::any_io_executor executor, WSConfig settings, EndpointOptions options);

  // The caller of a connection from `peer`: X-Forwarded-For's right-most untrusted hop when
  // `peer` is a trusted proxy, else `peer`.
  stream::Endpoint ClientOf(const stream::Endpoint& peer, std::string_view forwardedFor) const;
  // Logs, counts and reports an upgrade that was refused or failed.
  void UpgradeFailed(std::string_view peer, std::string_view why) const;

  asio::awaitable<std::optional<http::beast_http::message_generator>> Serve(
      http::Exchange& exchange);
  asio::awaitable<std::optional<http::beast_http::message_generator>> Upgrade(
      http::Exchange& exchange);
  // What an upgrade that passed its checks hands on with the connection.
  struct Admission {
    std::string response;  // the 101
    std::string peer;      // as the log names it
    stream::Endpoint client;
    std::string forwardedFor;
    bool tunnelProtocol = false;
    std::shared_ptr<void> ticket;  // a place under the tunnel's connection limits
    std::optional<AgentRole> agentRole;
    std::string agentSession;
  };
  // Why an agent's upgrade is refused, or nothing; fills the admission's agent members.
  std::optional<std::pair<http::beast_http::status, std::string_view>> CheckAgent(
      const http::Request& request, Admission& admission) const;
  // Answers 101 on a connection the server let go of and queues it for Accept, or hands an
  // agent's to the agent intake.
  template <typename Stream>
  asio::awaitable<void> Admit(Stream stream, std::string rest, Admission admission);

  stream::Endpoint addr_;
  AcceptChannel acceptChannel_;
  std::shared_ptr<http::Server> server_;
  http::Router serverMux_;
  std::atomic<bool> closed_ = false;
  Intake intake_;  // set once, before handsOver_
  std::atomic<bool> handsOver_ = false;
  std::atomic<int> upgradesInFlight_ = 0;  // taken from the server, not yet queued
  runtime::Signal upgradeLanded_;          // raised when the last upgrade in flight lands
  // Set before serving starts and never changed, so read without a lock.
  EndpointOptions options_;
  std::string url_;
};

// What ListenerWS makes of an endpoint's settings before it binds anything.
struct EndpointPlan {
  stream::Endpoint addr;  // resolved from the settings
  EndpointPath path;
  http::Router routes;             // "/ping" and the upgrade's path
  asio::ip::tcp::endpoint bindAt;  // where the endpoint's server listens
};

// Checks and resolves the settings as ListenerWS does, with the same errors, and binds nothing.
asio::awaitable<stream::Result<EndpointPlan>> PlanEndpoint(WSConfig settings);

// Everything ListenerWS checks, the port included: it is bound and let go at once, so nothing
// stays open. The error is the one ListenerWS would give.
asio::awaitable<stream::Result<EndpointPlan>> CheckListenerWS(asio::any_io_executor executor,
                                                              WSConfig settings);

// Checks and resolves the settings, binds the endpoint's port and starts serving it: on the
// loopback address when the settings name one (127.0.0.0/8, ::1, or a name that resolves to
// one, such as localhost), else on every local address. A port that cannot be had is returned
// as the error; nothing keeps running then.
asio::awaitable<stream::Result<std::shared_ptr<WSListener>>> ListenerWS(
    asio::any_io_executor executor, WSConfig settings, EndpointOptions options = {});

}  // namespace quarl::websocket
