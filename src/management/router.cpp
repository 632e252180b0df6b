#include "management/router.h"

#include "http/bearer.h"
#include "http/json.h"
#include "http/mode.h"
#include "http/origin.h"
#include "http/replies.h"
#include "http/static_files.h"
#include "management/handler.h"
#include "management/request_log.h"
#include "stream/resolve.h"
#include "stream/stream_conn.h"

#include <fmt/format.h>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/url/parse.hpp>

#include <unistd.h>

#include <array>
#include <exception>

namespace quarl::management {
namespace {

namespace beast_http = http::beast_http;

// Every route's handler runs behind the request logger and the panic recovery.
constexpr std::size_t HandlersPerRoute = 3;
constexpr std::uint64_t BodyLimit = 1 << 20;

std::shared_ptr<logx::LineSink> StandardError() {
  static const std::shared_ptr<logx::LineSink> sink = std::make_shared<logx::FdSink>(STDERR_FILENO);
  return sink;
}

// `reply` for the wire: keep-alive as the request asks, a body without a content type labelled
// from its first bytes, and for a HEAD request the headers only, Content-Length included.
http::Reply ToWire(http::StringResponse reply, const http::Request& request) {
  if (!reply.body().empty() && reply.find(beast_http::field::content_type) == reply.end()) {
    reply.set(beast_http::field::content_type, http::DetectContentType(reply.body()));
  }
  reply.keep_alive(request.keep_alive());
  reply.prepare_payload();
  if (request.method() == beast_http::verb::head) {
    return beast_http::response<beast_http::empty_body>(std::move(reply.base()));
  }
  return reply;
}

Guard TokenGuard(std::shared_ptr<const http::SecretDigest> expected) {
  return [expected](const http::Request& request) -> std::optional<Refusal> {
    const auto token = http::BearerToken(request);
    if (token && http::MatchesDigest(*token, *expected)) return std::nullopt;
    return Refusal{401, "unauthorized", true};
  };
}

// A page of another site may not add or delete tunnels through the operator's browser: such a
// request can be sent without a preflight, so the browser's word on where it comes from decides.
std::optional<Refusal> SameOriginOnly(const http::Request& request) {
  if (!http::OriginMatchesHost(request) ||
      boost::beast::iequals(request["Sec-Fetch-Site"], "cross-site")) {
    return Refusal{403, "cross-origin request refused"};
  }
  return std::nullopt;
}

// Browsers mark their requests: Origin on every request that changes something, Sec-Fetch-* to
// secure and local origins, and a User-Agent in the form every browser still sends. Scripts and
// command-line clients send none of these.
bool SentByBrowser(const http::Request& request) {
  if (request.find(beast_http::field::origin) != request.end()) return true;
  for (const auto& field : request) {
    if (boost::beast::iequals(field.name_string().substr(0, 10), "sec-fetch-")) return true;
  }
  return request[beast_http::field::user_agent].starts_with("Mozilla/");
}

// The host of a Host header value, without port and brackets; nullopt if it is malformed.
std::optional<std::string> HostName(std::string_view hostHeader) {
  auto authority = boost::urls::parse_authority(hostHeader);
  if (!authority || authority->has_userinfo()) return std::nullopt;
  return std::string(authority->host_address());
}

// DNS rebinding: a name the operator's browser resolves to this machine makes a page of
// another site same-origin with the API, which no origin check can tell. Without a token, a
// browser's request must name the API by an address, localhost, or an allowed name.
Guard RebindingGuard(std::vector<std::string> allowedHosts) {
  return
      [allowed = std::move(allowedHosts)](const http::Request& request) -> std::optional<Refusal> {
        if (!SentByBrowser(request)) return std::nullopt;
        const auto host = HostName(request[beast_http::field::host]);
        if (host && !host->empty()) {
          stream::error_code notLiteral;
          asio::ip::make_address(*host, notLiteral);
          if (!notLiteral || boost::beast::iequals(*host, "localhost")) return std::nullopt;
          for (const auto& name : allowed) {
            if (boost::beast::iequals(*host, name)) return std::nullopt;
          }
        }
        return Refusal{403,
                       fmt::format("host \"{}\" is not allowed: name it in QUARL_API_HOSTS, or set "
                                   "QUARL_API_TOKEN",
                                   std::string_view(request[beast_http::field::host]))};
      };
}

// The reply to a refused request, as the handlers write their error records.
beast_http::message_generator RefusalReply(const Refusal& refusal, const http::Request& request) {
  http::StringResponse reply{static_cast<beast_http::status>(refusal.status), request.version()};
  if (refusal.wantsToken) reply.set(beast_http::field::www_authenticate, "Bearer");
  reply.set(beast_http::field::content_type, "application/json; charset=utf-8");
  reply.body() = http::EncodeJson(ToJson(NewErrorResponseWithMessage(refusal.message)));
  return ToWire(std::move(reply), request).message;
}

asio::awaitable<Answer> StaticFiles(std::filesystem::path root, const http::Request& request,
                                    const http::Match& match) {
  co_return http::ServeFile(root, match.Param("filepath"), request);
}

}  // namespace

http::Reply BodyReply(const http::Request& request, unsigned status, std::string body,
                      std::string_view contentType) {
  http::StringResponse reply{static_cast<beast_http::status>(status), request.version()};
  if (!contentType.empty()) reply.set(beast_http::field::content_type, contentType);
  reply.body() = std::move(body);
  return ToWire(std::move(reply), request);
}

http::Reply JsonReply(const http::Request& request, unsigned status,
                      const boost::json::value& value) {
  return BodyReply(request, status, http::EncodeJson(value), "application/json; charset=utf-8");
}

http::Reply JsonReply(const http::Request& request, unsigned status,
                      const boost::json::value& value, std::string_view location) {
  http::StringResponse reply{static_cast<beast_http::status>(status), request.version()};
  reply.set(beast_http::field::content_type, "application/json; charset=utf-8");
  reply.set(beast_http::field::location, location);
  reply.body() = http::EncodeJson(value);
  return ToWire(std::move(reply), request);
}

Engine::Engine(EngineOptions options) : options_(std::move(options)) {
  if (!options_.requestLog) {
    options_.requestLog = logx::StandardOutput();
    colour_ = ::isatty(STDOUT_FILENO) == 1;
  }
  if (!options_.faultReports) options_.faultReports = StandardError();
}

std::shared_ptr<Engine> Engine::NewEngine(EngineOptions options) {
  http::DebugPrint(
      "[WARNING] Creating an engine with the request logger and panic recovery already "
      "attached.");
  http::DebugPrintModeWarning();
  return std::make_shared<Engine>(std::move(options));
}

std::optional<std::string> Engine::Handle(beast_http::verb method, std::string pattern,
                                          std::string handlerName, HandlerFunc handler,
                                          std::vector<Guard> guards) {
  if (auto clash = router_.Add(method, pattern, routes_.size())) return clash;
  http::DebugPrintRoute(std::string_view(beast_http::to_string(method)), pattern, handlerName,
                        HandlersPerRoute);
  routes_.push_back(Route{std::move(handler), std::move(guards)});
  return std::nullopt;
}

void Engine::GuardAll(Guard guard) {
  guardsForAll_.push_back(std::move(guard));
}

std::optional<beast_http::message_generator> Engine::CheckHead(http::Exchange& exchange) {
  const auto started = std::chrono::steady_clock::now();
  const http::Request& request = exchange.Req();
  auto refusal = [&]() -> std::optional<Refusal> {
    for (const auto& guard : guardsForAll_) {
      if (auto refused = guard(request)) return refused;
    }
    const http::Match match = router_.Find(request.method(), request.target());
    if (match.kind != http::Match::Kind::Found) return std::nullopt;
    for (const auto& guard : routes_[match.handlerId].guards) {
      if (auto refused = guard(request)) return refused;
    }
    return std::nullopt;
  }();
  if (!refusal) return std::nullopt;
  LogRequest(request, exchange.Peer(), refusal->status, started);
  return RefusalReply(*refusal, request);
}

void Engine::LogRequest(const http::Request& request, const stream::Endpoint& peer, unsigned status,
                        std::chrono::steady_clock::time_point started) const {
  RequestLogEntry entry;
  entry.time = std::chrono::system_clock::now();
  entry.status = status;
  entry.latency = std::chrono::steady_clock::now() - started;
  entry.clientAddress = ClientAddress(request, peer);
  entry.method = std::string(request.method_string());
  entry.path = std::string(request.target());
  options_.requestLog->WriteLine(logx::CurrentFormat() == logx::Format::Json
                                     ? FormatRequestLogJson(entry)
                                     : FormatRequestLogLine(entry, colour_));
}

asio::awaitable<std::optional<beast_http::message_generator>> Engine::Serve(
    http::Exchange& exchange) {
  // Already asked when the server checked the head; asked again for callers that did not.
  if (auto refused = CheckHead(exchange)) co_return std::move(refused);
  const auto started = std::chrono::steady_clock::now();
  const http::Request& request = exchange.Req();
  const stream::Endpoint peer = exchange.Peer();
  const http::Match match = router_.Find(request.method(), request.target());

  if (match.kind == http::Match::Kind::NotFound) {
    LogRequest(request, peer, 404, started);
    co_return ToWire(http::NotFoundReply(request), request).message;
  }
  if (match.kind == http::Match::Kind::Redirect) {
    LogRequest(request, peer, match.status, started);
    co_return ToWire(http::RedirectReply(request, match.location, match.status), request).message;
  }

  std::optional<Answer> answer;
  std::string fault = "unknown fault";
  try {
    answer.emplace(co_await routes_[match.handlerId].handler(request, match));
    if (answer->forClient) {
      Answer forThisClient = answer->forClient(http::ClientGroup(peer.address()));
      answer.emplace(std::move(forThisClient));
    }
  } catch (const std::exception& e) {
    if (*e.what() != '\0') fault = e.what();
  } catch (...) {
  }
  if (answer) {
    if (answer->loggedStatus != answer->reply.status) {
      http::DebugPrint(fmt::format(
          "[WARNING] Headers were already written. Wanted to override status code {} with {}",
          answer->reply.status, answer->loggedStatus));
    }
    LogRequest(request, peer, answer->loggedStatus, started);
    if (answer->takeOver) {
      auto [taken, rest] = exchange.TakeOver();
      // A named local: GCC 12 mishandles temporaries with destructors inside co_await.
      auto streaming = answer->takeOver(std::move(taken));
      co_await std::move(streaming);
      co_return std::nullopt;
    }
    co_return std::move(answer->reply.message);
  }

  // Panic recovery: the handler's work is lost; the client learns only that it failed.
  const std::string requestText = RedactedRequestText(request);
  if (IsBrokenConnection(fault)) {
    options_.faultReports->WriteLine(FormatBrokenConnectionReport(fault, requestText));
    // The handler answered nothing, so the log shows the status a reply starts out with.
    LogRequest(request, peer, 200, started);
    co_return std::nullopt;  // nothing more is sent; the server drops the connection
  }
  std::optional<std::string_view> shownRequest;
  if (http::IsDebugMode()) shownRequest = requestText;
  // C++ keeps no stack of the throw site, so the report carries the fault's text only.
  options_.faultReports->WriteLine(
      FormatPanicReport(std::chrono::system_clock::now(), shownRequest, fault, ""));
  LogRequest(request, peer, 500, started);
  co_return BodyReply(request, 500, {}).message;
}

ManagementApi NewManagementApi(std::shared_ptr<TunnelService> tunnels, EngineOptions options) {
  std::optional<std::string> token = options.apiToken;
  std::filesystem::path root = options.resourcesRoot;
  std::vector<std::string> allowedHosts = options.allowedHosts;
  ManagementApi api;
  api.engine = Engine::NewEngine(std::move(options));
  api.controller = TunnelController::NewTunnelController(std::move(tunnels));

  std::vector<Guard> registry;  // the routes that read or change the registry
  if (token && !token->empty()) {
    registry.push_back(
        TokenGuard(std::make_shared<const http::SecretDigest>(http::DigestOf(*token))));
  } else {
    api.engine->GuardAll(RebindingGuard(std::move(allowedHosts)));
  }
  std::vector<Guard> changes{SameOriginOnly};
  changes.insert(changes.end(), registry.begin(), registry.end());
  const std::vector<Guard> open;

  // The controller's routes, in their order; the figure routes are read-only, behind the token
  // like the registry routes.
  using ControllerHandler =
      asio::awaitable<Answer> (TunnelController::*)(const http::Request&, const http::Match&);
  const struct {
    beast_http::verb method;
    const char* pattern;
    const char* name;
    ControllerHandler handler;
    const std::vector<Guard>& guards;
  } controllerRoutes[] = {
      {beast_http::verb::get, "/ping", "Pong", &TunnelController::Pong, open},
      {beast_http::verb::post, "/server/add", "AddServer", &TunnelController::AddServer, changes},
      {beast_http::verb::post, "/server/del/:id", "DelServer", &TunnelController::DelServer,
       changes},
      {beast_http::verb::post, "/server/auth/mint/:id", "MintSecret", &TunnelController::MintSecret,
       changes},
      {beast_http::verb::post, "/server/auth/set/:id", "SetSecret", &TunnelController::SetSecret,
       changes},
      {beast_http::verb::post, "/server/auth/del/:id", "RemoveSecret",
       &TunnelController::RemoveSecret, changes},
      {beast_http::verb::post, "/server/check/:id", "CheckBackend", &TunnelController::CheckBackend,
       changes},
      {beast_http::verb::get, "/server/list", "ListServer", &TunnelController::ListServer,
       registry},
      {beast_http::verb::get, "/server/get/:id", "GetServer", &TunnelController::GetServer,
       registry},
      {beast_http::verb::get, "/server/agents/:id", "ListAgents", &TunnelController::ListAgents,
       registry},
      {beast_http::verb::get, "/server/conns/:id", "ListConns", &TunnelController::ListConns,
       registry},
      {beast_http::verb::post, "/server/conns/close/:id/:conn", "CloseConn",
       &TunnelController::CloseConn, changes},
      {beast_http::verb::get, "/events", "Events", &TunnelController::Events, registry},
      {beast_http::verb::get, "/server/stats", "Stats", &TunnelController::Stats, registry},
      {beast_http::verb::get, "/metrics", "Metrics", &TunnelController::Metrics, registry},
  };
  auto& engine = *api.engine;
  for (const auto& route : controllerRoutes) {
    engine.Handle(
        route.method, route.pattern,
        std::string("quarl::management::TunnelController::") + route.name,
        [controller = api.controller, handler = route.handler](const http::Request& request,
                                                               const http::Match& match) {
          return ((*controller).*handler)(request, match);
        },
        route.guards);
  }
  for (auto method : {beast_http::verb::get, beast_http::verb::head}) {
    engine.Handle(method, "/resources/*filepath", "quarl::management::StaticFiles",
                  [root](const http::Request& request, const http::Match& match) {
                    return StaticFiles(root, request, match);
                  });
  }
  // A browser pointed at the API's own address lands on the dashboard. 302, not 301: browsers
  // keep a permanent redirect even after the server stops giving it.
  for (auto method : {beast_http::verb::get, beast_http::verb::head}) {
    engine.Handle(method, "/", "quarl::management::Dashboard",
                  [](const http::Request& request, const http::Match&) -> asio::awaitable<Answer> {
                    co_return http::RedirectReply(request, "/resources/", 302);
                  });
  }
  return api;
}

asio::awaitable<stream::Result<asio::ip::tcp::endpoint>> ResolveListenAddress(std::string address) {
  auto [parts, error] = stream::SplitHostPort(address);
  if (error) co_return error;
  // No host: every local address, IPv6 and IPv4 alike.
  if (parts.host.empty()) co_return asio::ip::tcp::endpoint(asio::ip::tcp::v6(), parts.port);
  auto resolving = stream::ResolveTcpAddr(std::move(address));
  co_return co_await std::move(resolving);
}

http::ServerOptions ManagementServerOptions() {
  using namespace std::chrono_literals;
  http::ServerOptions options;
  options.idleTimeout = 60s;
  // A connection that has sent nothing yet gets no more time than a head has.
  options.firstByteTimeout = 10s;
  options.headTimeout = 10s;
  options.bodyTimeout = 60s;
  options.writeTimeout = 60s;
  options.bodyLimit = BodyLimit;
  options.maxConnections = 1024;
  // A quarter: an operator's browser, scripts and probes need a few dozen at most, and a client
  // that holds its share leaves three quarters to the rest; a proxy in front, whose address all
  // its clients share, still has room for 256 requests at once.
  options.maxConnectionsPerClient = 256;
  return options;
}

stream::Result<std::shared_ptr<http::Server>> ListenManagement(
    asio::any_io_executor executor, const asio::ip::tcp::endpoint& address,
    std::shared_ptr<Engine> engine, http::ServerOptions options) {
  return http::Server::Listen(
      std::move(executor), address, std::move(options),
      [engine](http::Exchange& exchange) { return engine->Serve(exchange); },
      [engine](http::Exchange& exchange) { return engine->CheckHead(exchange); });
}

asio::awaitable<StartResult> Start(asio::any_io_executor executor, std::shared_ptr<Engine> engine,
                                   std::string address, http::ServerOptions options,
                                   std::function<void(std::shared_ptr<http::Server>)> onListening) {
  auto [endpoint, resolveError] = co_await ResolveListenAddress(address);
  if (resolveError) co_return StartResult{resolveError, {}};
  auto [server, listenError] =
      ListenManagement(executor, endpoint, std::move(engine), std::move(options));
  if (listenError) co_return StartResult{listenError, {}};
  if (onListening) onListening(server);
  // A named local: GCC 12 destroys a co_await result inside a braced initialiser twice.
  stream::Error served = co_await server->Serve();
  co_return StartResult{{}, std::move(served)};
}

}  // namespace quarl::management
