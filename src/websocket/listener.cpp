#include "websocket/listener.h"

#include "http/mode.h"
#include "http/origin.h"
#include "http/replies.h"
#include "stream/deadline.h"
#include "stream/tcp_socket_of.h"
#include "stream/write_all.h"
#include "websocket/connection.h"
#include "websocket/handshake.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/errc.hpp>

#include <fmt/format.h>

namespace quarl::websocket {

namespace {

using namespace std::chrono_literals;
namespace beast_http = http::beast_http;
using stream::Error;
using stream::error_code;
using Reply = std::optional<beast_http::message_generator>;

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
// Bounds the writing of the 101 response in Admit.
constexpr auto HandshakeTimeout = 4s;
constexpr std::size_t PingRoute = 0;
constexpr std::size_t UpgradeRoute = 1;

beast_http::message_generator Refusal(const http::Request& request, beast_http::status status) {
  http::StringResponse reply{status, request.version()};
  reply.set(beast_http::field::content_type, "text/plain; charset=utf-8");
  reply.set("X-Content-Type-Options", "nosniff");
  reply.set("Sec-Websocket-Version", "13");
  if (status == beast_http::status::unauthorized) {
    reply.set(beast_http::field::www_authenticate, "Bearer");
  }
  // Only a tunnel's connection limit answers 503: a connection or two of its ends within a
  // second when its relays are short, and a client that waits longer only loses time.
  if (status == beast_http::status::service_unavailable) {
    reply.set(beast_http::field::retry_after, "1");
  }
  reply.body() = std::string(beast_http::obsolete_reason(status)) + "\n";
  reply.keep_alive(request.keep_alive());
  reply.prepare_payload();
  return reply;
}

template <typename Stream>
void CloseSocketOf(Stream& taken) {
  error_code ignored;
  stream::TcpSocketOf(taken).close(ignored);
}

}  // namespace

const std::shared_ptr<logx::Logger>& PackageLogger() {
  static const std::shared_ptr<logx::Logger> logger = logx::NewGeneraLog("websocket");
  return logger;
}

WSListener::WSListener(asio::any_io_executor executor, stream::Endpoint addr)
    : addr_(addr), acceptChannel_(executor, AcceptQueueCapacity), upgradeLanded_(executor) {}

asio::awaitable<stream::Result<EndpointPlan>> PlanEndpoint(WSConfig settings) {
  EndpointPlan plan;
  auto [addr, addrError] = co_await settings.GetTCPAddr();
  if (addrError) co_return addrError;
  plan.addr = addr;

  auto [path, pathError] = settings.Route();
  if (pathError) {
    // A malformed percent-escape; a path that cannot be reached says so in its own words.
    if (pathError.Code() != boost::system::errc::invalid_argument)
      PackageLogger()->Printf("解析websocket url错误");
    co_return pathError;
  }
  plan.path = std::move(path);

  plan.routes.Add(beast_http::verb::get, "/ping", PingRoute);
  if (auto clash = plan.routes.AddLiteral(beast_http::verb::get, plan.path.route, UpgradeRoute)) {
    co_return stream::InvalidInput(*clash);
  }
  // A loopback host keeps the endpoint off every other interface; any other host (a public
  // name, a NAT's address) is served on every address, where its traffic arrives.
  const auto bindAddress = addr.address().is_loopback()
                               ? addr.address()
                               : asio::ip::address(asio::ip::address_v6::any());
  plan.bindAt = asio::ip::tcp::endpoint(bindAddress, static_cast<unsigned short>(settings.Port));
  co_return plan;
}

asio::awaitable<stream::Result<EndpointPlan>> CheckListenerWS(asio::any_io_executor executor,
                                                              WSConfig settings) {
  auto planned = co_await PlanEndpoint(std::move(settings));
  if (!planned.error)
    planned.error = http::Server::CanListen(std::move(executor), planned.value.bindAt,
                                            stream::Descriptors::LeaveReserve);
  co_return planned;
}

asio::awaitable<stream::Result<std::shared_ptr<WSListener>>> ListenerWS(
    asio::any_io_executor executor, WSConfig settings, EndpointOptions options) {
  const auto& log = PackageLogger();
  auto [plan, planError] = co_await PlanEndpoint(settings);
  if (planError) co_return planError;
  const EndpointPath& path = plan.path;

  auto listener = std::make_shared<WSListener>(executor, plan.addr);
  listener->options_ = std::move(options);
  listener->serverMux_ = std::move(plan.routes);
  // The endpoint's engine announces itself and its routes in debug mode, as the management one.
  http::DebugPrintModeWarning();
  http::DebugPrintRoute("GET", "/ping", "quarl::websocket::WSListener::Ping", 1);
  http::DebugPrintRoute("GET", path.route, "quarl::websocket::WSListener::Upgrade", 1);

  http::ServerOptions serverOptions;
  serverOptions.idleTimeout = 10s;  // the whole request, the wait for it included
  serverOptions.writeTimeout = 10s;
  // A handshake's head: a browser's cookies (a few KiB at most) and a bearer secret fit many
  // times over; it is the limit Node's HTTP server keeps by default.
  serverOptions.headerLimit = 16 << 10;
  serverOptions.descriptors = stream::Descriptors::LeaveReserve;
  serverOptions.tls = listener->options_.tls;
  serverOptions.sessionExecutors = listener->options_.sessionExecutors;
  if (settings.ProxyProtocol.value_or(false)) {
    // With nothing trusted, every connection is refused: none may name its own caller.
    serverOptions.proxyHeaderFrom = listener->options_.trustedProxies
                                        ? listener->options_.trustedProxies
                                        : std::make_shared<const proxy_protocol::TrustedProxies>();
  }
  std::weak_ptr<WSListener> weak = listener;
  auto [listening, listenError] =
      http::Server::Listen(executor, plan.bindAt, serverOptions,
                           [weak](http::Exchange& exchange) -> asio::awaitable<Reply> {
                             auto self = weak.lock();
                             if (!self) co_return http::NotFoundReply(exchange.Req());
                             co_return co_await self->Serve(exchange);
                           });
  if (listenError) co_return listenError;
  // A named copy: lambdas may not capture structured bindings in every compiler we build with.
  std::shared_ptr<http::Server> server = listening;
  listener->server_ = server;
  const unsigned short port = server->LocalEndpoint().port();
  listener->url_ = settings.ServedUrl(port, path);
  const std::string hostPart = fmt::format("{}:{}", settings.Host, port);

  // The serving task: ends when the server is shut down or fails, and says why.
  asio::co_spawn(
      executor,
      [server, hostPart]() -> asio::awaitable<void> {
        try {
          Error end = co_await server->Serve();
          // The text line is written after a close too; a close is no error to a machine.
          const bool closed = end == http::MakeError(http::ServerErrc::Closed);
          PackageLogger()->Log(
              closed ? logx::Event{"endpoint.closed", logx::Level::Info, "endpoint closed"}
                     : logx::Event{"endpoint.listen_failed", logx::Level::Error,
                                   "endpoint stopped listening"},
              {{"address", hostPart}, {"error", end.Message()}},
              "监听tcp出错,地址:{}, 错误原因: {}", hostPart, end.Message());
        } catch (const std::exception& fault) {
          PackageLogger()->Printf("websocket错误 {}", fault.what());
        }
      },
      asio::detached);
  log->Log({"endpoint.listening", logx::Level::Info, "endpoint listening"}, {{"port", port}},
           "监听端口: {}", port);
  co_return listener;
}

asio::awaitable<Reply> WSListener::Serve(http::Exchange& exchange) {
  const auto& request = exchange.Req();
  auto match = serverMux_.Find(request.method(), request.target());
  switch (match.kind) {
    case http::Match::Kind::Found:
      if (match.handlerId == PingRoute) co_return http::TextReply(request, "pong");
      co_return co_await Upgrade(exchange);
    case http::Match::Kind::Redirect:
      co_return http::RedirectReply(request, match.location, match.status);
    case http::Match::Kind::NotFound:
      break;
  }
  co_return http::NotFoundReply(request);
}

stream::Endpoint WSListener::ClientOf(const stream::Endpoint& peer,
                                      std::string_view forwardedFor) const {
  const auto& trusted = options_.trustedProxies;
  if (!trusted || !trusted->Contains(peer.address())) return peer;
  const auto client = trusted->ClientOf(peer.address(), forwardedFor);
  // X-Forwarded-For carries no port.
  return client == peer.address() ? peer : stream::Endpoint(client, 0);
}

void WSListener::UpgradeFailed(std::string_view peer, std::string_view why) const {
  PackageLogger()->LogLimited({"upgrade.refused", logx::Level::Warn, "upgrade refused"},
                              {{"client", peer}, {"error", why}}, "链接升级失败 {} {}", peer, why);
  if (options_.upgradeFailures) options_.upgradeFailures->fetch_add(1, std::memory_order_relaxed);
  if (options_.upgradeRefused) options_.upgradeRefused(peer, why);
}

asio::awaitable<Reply> WSListener::Upgrade(http::Exchange& exchange) {
  const auto& request = exchange.Req();
  const std::string peer = stream::FormatEndpoint(exchange.Peer());
  auto refuse = [&](beast_http::status status, std::string_view why) {
    UpgradeFailed(peer, why);
    return Refusal(request, status);
  };
  if (!HasToken(request, beast_http::field::connection, "upgrade")) {
    co_return refuse(beast_http::status::bad_request,
                     "websocket: the client is not using the websocket protocol: 'upgrade' token "
                     "not found in 'Connection' header");
  }
  if (!HasToken(request, beast_http::field::upgrade, "websocket")) {
    co_return refuse(beast_http::status::bad_request,
                     "websocket: the client is not using the websocket protocol: 'websocket' "
                     "token not found in 'Upgrade' header");
  }
  if (request.method() != beast_http::verb::get) {
    co_return refuse(beast_http::status::method_not_allowed,
                     "websocket: the client is not using the websocket protocol: request method "
                     "is not GET");
  }
  if (!HasToken(request, beast_http::field::sec_websocket_version, "13")) {
    co_return refuse(beast_http::status::bad_request,
                     "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' "
                     "header");
  }
  if (!http::OriginMatchesHost(request)) {
    co_return refuse(beast_http::status::forbidden,
                     "websocket: request origin not allowed by the origin check");
  }
  const auto key = request[beast_http::field::sec_websocket_key];
  if (key.empty()) {
    co_return refuse(beast_http::status::bad_request,
                     "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing "
                     "or blank");
  }
  Admission admission;
  if (auto refusal = CheckAgent(request, admission)) {
    if (options_.agentsRefused) options_.agentsRefused->fetch_add(1, std::memory_order_relaxed);
    co_return refuse(refusal->first, refusal->second);
  }
  if (!admission.agentRole && options_.secret && !options_.secret->Admits(request)) {
    co_return refuse(beast_http::status::unauthorized,
                     "websocket: the tunnel's secret is missing or wrong");
  }
  // Agents are the tunnel's backend, not its clients: its connection limits are not theirs.
  if (!admission.agentRole && options_.admit) {
    std::string refusal;
    admission.ticket = options_.admit(exchange.Peer(), refusal);
    if (!admission.ticket) co_return refuse(beast_http::status::service_unavailable, refusal);
  }
  admission.response =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
      ComputeAcceptKey(key) + "\r\n";
  if (admission.agentRole) {
    admission.response += fmt::format("Sec-WebSocket-Protocol: {}\r\n", AgentSubprotocol);
  } else {
    // A browser that offers subprotocols fails the connection unless one is selected; a client
    // that offers ours gets its half-close and failure reasons (docs/protocol.md).
    admission.tunnelProtocol =
        HasToken(request, beast_http::field::sec_websocket_protocol, TunnelSubprotocol);
    if (admission.tunnelProtocol) {
      admission.response += fmt::format("Sec-WebSocket-Protocol: {}\r\n{}: {}\r\n",
                                        TunnelSubprotocol, TunnelFeaturesField, HalfCloseFeature);
    }
  }
  admission.response += "\r\n";
  admission.forwardedFor = std::string(request["X-Forwarded-For"]);
  admission.client = ClientOf(exchange.Peer(), admission.forwardedFor);
  admission.peer = peer;

  // Counted before the server lets go of the connection, so that Close can wait for it to be
  // queued (or dropped) before it marks the end of the queue.
  ++upgradesInFlight_;
  struct InFlight {
    WSListener& listener;
    ~InFlight() {
      if (--listener.upgradesInFlight_ == 0) listener.upgradeLanded_.Raise();
    }
  } inFlight{*this};
  auto [taken, rest] = exchange.TakeOver();
  if (auto* tls = std::get_if<TlsStream>(&taken)) {
    co_await Admit(std::move(*tls), std::move(rest), std::move(admission));
  } else {
    co_await Admit(std::get<asio::ip::tcp::socket>(std::move(taken)), std::move(rest),
                   std::move(admission));
  }
  co_return std::nullopt;
}

std::optional<std::pair<beast_http::status, std::string_view>> WSListener::CheckAgent(
    const http::Request& request, Admission& admission) const {
  // A tunnel with a backend of its own knows no agents: the header means nothing there.
  if (!options_.agents) return std::nullopt;
  const auto role = ParseAgentRole(request[AgentRoleField]);
  if (!role) return std::nullopt;
  if (!role->valid) {
    return std::pair{beast_http::status::bad_request, "websocket: malformed Quarl-Agent header"};
  }
  if (!HasToken(request, beast_http::field::sec_websocket_protocol, AgentSubprotocol)) {
    return std::pair{beast_http::status::bad_request,
                     "websocket: an agent must offer the quarl.agent subprotocol"};
  }
  // Without an agent secret no agent is admitted; the client secret never admits one.
  const auto& secret = options_.agentSecret;
  if (!secret || !secret->IsSet() || !secret->Admits(request)) {
    return std::pair{beast_http::status::unauthorized,
                     "websocket: the tunnel's agent secret is missing or wrong"};
  }
  if (role->role == AgentRole::Data && !options_.agents->KnowsSession(role->session)) {
    return std::pair{beast_http::status::forbidden, "websocket: unknown agent session"};
  }
  admission.agentRole = role->role;
  admission.agentSession = std::string(role->session);
  return std::nullopt;
}

template <typename Stream>
asio::awaitable<void> WSListener::Admit(Stream stream, std::string rest, Admission admission) {
  const auto& log = PackageLogger();
  const std::string& peer = admission.peer;
  if (!rest.empty()) {
    CloseSocketOf(stream);
    UpgradeFailed(peer, "websocket: client sent data before handshake is complete");
    co_return;
  }
  {
    stream::Error error;
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
      error = co_await stream::WriteWithin(stream, asio::buffer(admission.response),
                                           stream::Clock::now() + HandshakeTimeout);
    } else {
      auto writing = asio::async_write(stream, asio::buffer(admission.response), asTuple);
      auto [written, timeoutError] =
          co_await stream::WithTimeout(std::move(writing), HandshakeTimeout);
      error = timeoutError ? timeoutError : stream::Error(std::get<0>(written));
    }
    if (error) {
      CloseSocketOf(stream);
      UpgradeFailed(peer, error.Message());
      co_return;
    }
  }
  const std::string& forwardedFor = admission.forwardedFor;
  log->Log({"upgrade.accepted", logx::Level::Info, "upgrade accepted"},
           {{"client", peer}, {"forwarded_for", forwardedFor}},
           "连接地址: {},原地址: {}, 链接升级成功", peer,
           forwardedFor.empty() ? peer : forwardedFor);

  auto conn = std::make_shared<BasicConnection<Stream>>(std::move(stream), Role::Server);
  conn->SetForwardedFor(std::move(admission.forwardedFor));
  // An agent's connections always carry the tunnel subprotocol's additions.
  if (admission.tunnelProtocol || admission.agentRole) conn->UseTunnelProtocol();
  conn->SetRemoteAddr(admission.client);
  conn->SetAdmission(std::move(admission.ticket));
  if (options_.pingInterval.count() > 0) {
    // A keep-alive gives up between three and four of its intervals after the last sign of
    // life (it looks once an interval): a control connection's runs at half the tunnel's, so
    // that a silent agent is lost within two of the tunnel's.
    const bool control = admission.agentRole == AgentRole::Control;
    conn->StartKeepAlive(control ? options_.pingInterval / 2 : options_.pingInterval);
  }
  if (admission.agentRole) {
    options_.agents->Take(*admission.agentRole, std::move(admission.agentSession), conn);
    co_return;
  }
  if (handsOver_.load(std::memory_order_acquire)) {
    intake_(std::move(conn));
    co_return;
  }
  auto [sendError] = co_await acceptChannel_.async_send(error_code{}, conn, asTuple);
  if (sendError) co_await conn->Close();  // the listener was closed and drained meanwhile
}

asio::awaitable<stream::Result<std::shared_ptr<stream::StreamConn>>> WSListener::Accept() {
  auto [ec, conn] = co_await acceptChannel_.async_receive(asTuple);
  if (ec || !conn) {
    // The end marker Close queued behind every connection upgraded before it.
    acceptChannel_.close();
    co_return stream::MakeError(stream::Errc::ListenerClosed);
  }
  co_return std::move(conn);
}

void WSListener::HandTo(Intake intake) {
  intake_ = std::move(intake);
  handsOver_.store(true, std::memory_order_release);
}

asio::awaitable<Error> WSListener::Close() {
  // Just the first call does the work; a later one returns at once, even if the first is still
  // waiting.
  if (closed_.exchange(true)) co_return Error{};
  // Shut down first, or new upgrades could keep raising the count that the next line waits on.
  co_await server_->Shutdown();
  while (upgradesInFlight_ > 0) co_await upgradeLanded_.Wait();
  // Not awaited, so Close can return before someone calls Accept to take the marker.
  acceptChannel_.async_send(stream::MakeError(stream::Errc::ListenerClosed), nullptr,
                            asio::detached);
  co_return Error{};
}

}  // namespace quarl::websocket
