#include "management/router.h"

#include "http/json.h"
#include "http/mode.h"
#include "http/origin.h"
#include "http/replies.h"
#include "management/request_log.h"
#include "http/static_files.h"
#include "management/handler.h"
#include "stream/resolve.h"
#include "stream/stream_conn.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>

#include <unistd.h>

#include <array>
#include <charconv>
#include <exception>

namespace quarl::management {
namespace {

namespace beast_http = http::beast_http;
using Reply = std::optional<beast_http::message_generator>;

// Request logger and panic recovery run in front of every handler.
constexpr std::size_t MiddlewareCount = 2;
constexpr std::uint64_t BodyLimit = 1 << 20;

std::shared_ptr<logx::LineSink> StandardError() {
  static const std::shared_ptr<logx::LineSink> sink = std::make_shared<logx::FdSink>(STDERR_FILENO);
  return sink;
}

// A reply for the wire; a HEAD request gets the headers only, Content-Length included.
beast_http::message_generator ToWire(http::StringResponse reply, const http::Request& request) {
  reply.keep_alive(request.keep_alive());
  reply.prepare_payload();
  if (request.method() == beast_http::verb::head) {
    return beast_http::response<beast_http::empty_body>(std::move(reply.base()));
  }
  return reply;
}

// The status of a ready-made message, read back from its first bytes with Beast's parser;
// preparing without consuming leaves the message untouched.
unsigned PeekStatus(beast_http::message_generator& message) {
  boost::system::error_code ec;
  const auto buffers = message.prepare(ec);
  if (ec) return 500;
  std::string head;
  for (const auto& buffer : buffers)
    head.append(static_cast<const char*>(buffer.data()), buffer.size());
  beast_http::response_parser<beast_http::empty_body> parser;
  parser.skip(true);
  parser.put(asio::buffer(head), ec);
  return parser.is_header_done() ? parser.get().result_int() : 500;
}

using TokenDigest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

TokenDigest Digest(std::string_view text) {
  TokenDigest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

// Compares digests, not the texts, so neither the token's bytes nor its length show in timing.
bool TokenMatches(const http::Request& request, const TokenDigest& expected) {
  const std::string_view value = request[beast_http::field::authorization];
  constexpr std::string_view scheme = "Bearer ";
  if (value.size() <= scheme.size() ||
      !boost::beast::iequals(value.substr(0, scheme.size()), scheme))
    return false;
  const TokenDigest presented = Digest(value.substr(scheme.size()));
  return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

Guard TokenGuard(std::shared_ptr<const TokenDigest> expected) {
  return [expected](const http::Request& request) -> std::optional<Refusal> {
    if (TokenMatches(request, *expected)) return std::nullopt;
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
  return ToWire(std::move(reply), request);
}

asio::awaitable<void> StaticFiles(std::filesystem::path root, Context& ctx) {
  auto message = http::ServeFile(root, ctx.Param("filepath"), ctx.Req());
  const unsigned status = PeekStatus(message);
  ctx.Reply(std::move(message), status);
  co_return;
}

stream::Error InvalidAddress(std::string_view address, std::string_view why) {
  return stream::Error(boost::system::errc::make_error_code(boost::system::errc::invalid_argument),
                       fmt::format("invalid address \"{}\": {}", address, why));
}

}  // namespace

Context::Context(const http::Request& request,
                 std::vector<std::pair<std::string, std::string>> params)
    : request(request), params(std::move(params)) {
  reply.version(request.version());
  reply.result(beast_http::status::ok);
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

void Context::Status(unsigned code) {
  if (committed) {
    if (code != reply.result_int()) {
      http::DebugPrint(fmt::format(
          "[WARNING] Headers were already written. Wanted to override status code {} with {}",
          reply.result_int(), code));
    }
  } else {
    reply.result(code);
  }
  loggedStatus = code;
}

void Context::Header(beast_http::field name, std::string_view value) {
  if (!committed) reply.set(name, value);
}

void Context::WriteHeaderNow() {
  committed = true;
}

void Context::Write(std::string_view bytes) {
  committed = true;
  reply.body().append(bytes);
}

void Context::JSON(unsigned code, const boost::json::value& value) {
  Status(code);
  if (!committed && reply.find(beast_http::field::content_type) == reply.end()) {
    reply.set(beast_http::field::content_type, "application/json; charset=utf-8");
  }
  Write(http::EncodeJson(value));
}

void Context::AbortWithBindError(std::string error) {
  Status(400);
  WriteHeaderNow();
  errors.push_back(std::move(error));
  aborted = true;
}

void Context::Reply(beast_http::message_generator message, unsigned status) {
  prepared.emplace(std::move(message));
  loggedStatus = status;
  committed = true;
}

beast_http::message_generator Context::Finish() {
  if (prepared) return std::move(*prepared);
  // A body without a content type of its own is labelled from its first bytes.
  if (!reply.body().empty() && reply.find(beast_http::field::content_type) == reply.end()) {
    reply.set(beast_http::field::content_type, http::DetectContentType(reply.body()));
  }
  return ToWire(std::move(reply), request);
}

Engine::Engine(EngineOptions options) : options(std::move(options)) {
  if (!this->options.requestLog) {
    this->options.requestLog = logx::StandardOutput();
    colour = ::isatty(STDOUT_FILENO) == 1;
  }
  if (!this->options.faultReports) this->options.faultReports = StandardError();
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
  if (auto clash = router.Add(method, pattern, routes.size())) return clash;
  http::DebugPrintRoute(std::string_view(beast_http::to_string(method)), pattern, handlerName,
                        MiddlewareCount + 1);
  routes.push_back(Route{std::move(handlerName), std::move(handler), std::move(guards)});
  return std::nullopt;
}

void Engine::GuardAll(Guard guard) {
  guardsForAll.push_back(std::move(guard));
}

std::optional<beast_http::message_generator> Engine::CheckHead(http::Exchange& exchange) {
  const auto started = std::chrono::steady_clock::now();
  const http::Request& request = exchange.Req();
  auto refusal = [&]() -> std::optional<Refusal> {
    for (const auto& guard : guardsForAll) {
      if (auto refused = guard(request)) return refused;
    }
    const http::Match match = router.Find(request.method(), request.target());
    if (match.kind != http::Match::Kind::Found) return std::nullopt;
    for (const auto& guard : routes[match.handlerId].guards) {
      if (auto refused = guard(request)) return refused;
    }
    return std::nullopt;
  }();
  if (!refusal) return std::nullopt;
  LogRequest(request, stream::FormatEndpoint(exchange.Peer()), refusal->status, started);
  return RefusalReply(*refusal, request);
}

void Engine::LogRequest(const http::Request& request, const std::string& peer, unsigned status,
                        std::chrono::steady_clock::time_point started) const {
  RequestLogEntry entry;
  entry.time = std::chrono::system_clock::now();
  entry.status = status;
  entry.latency = std::chrono::steady_clock::now() - started;
  entry.clientAddress = ClientAddress(request, peer);
  entry.method = std::string(request.method_string());
  entry.path = std::string(request.target());
  options.requestLog->WriteLine(FormatRequestLogLine(entry, colour));
}

asio::awaitable<Reply> Engine::Serve(http::Exchange& exchange) {
  // Already asked when the server checked the head; asked again for callers that did not.
  if (auto refused = CheckHead(exchange)) co_return std::move(refused);
  const auto started = std::chrono::steady_clock::now();
  const http::Request& request = exchange.Req();
  const std::string peer = stream::FormatEndpoint(exchange.Peer());
  http::Match match = router.Find(request.method(), request.target());

  if (match.kind == http::Match::Kind::NotFound) {
    LogRequest(request, peer, 404, started);
    co_return ToWire(http::NotFoundReply(request), request);
  }
  if (match.kind == http::Match::Kind::Redirect) {
    LogRequest(request, peer, match.status, started);
    co_return ToWire(http::RedirectReply(request, match.location, match.status), request);
  }

  Context ctx(request, std::move(match.params));
  std::string fault;
  try {
    co_await routes[match.handlerId].handler(ctx);
  } catch (const std::exception& e) {
    fault = e.what();
    if (fault.empty()) fault = "unknown fault";
  } catch (...) {
    fault = "unknown fault";
  }
  if (fault.empty()) {
    auto reply = ctx.Finish();
    LogRequest(request, peer, ctx.LoggedStatus(), started);
    co_return reply;
  }

  // Panic recovery: the handler's work is lost; the client learns only that it failed.
  const std::string requestText = RedactedRequestText(request);
  if (IsBrokenConnection(fault)) {
    options.faultReports->WriteLine(FormatBrokenConnectionReport(fault, requestText));
    LogRequest(request, peer, ctx.LoggedStatus(), started);
    co_return std::nullopt;  // nothing more is sent; the server drops the connection
  }
  std::optional<std::string_view> shownRequest;
  if (http::IsDebugMode()) shownRequest = requestText;
  // C++ keeps no stack of the throw site, so the report carries the fault's text only.
  options.faultReports->WriteLine(
      FormatPanicReport(std::chrono::system_clock::now(), shownRequest, fault, ""));
  LogRequest(request, peer, 500, started);
  if (ctx.Committed()) co_return ctx.Finish();
  http::StringResponse failed{beast_http::status::internal_server_error, request.version()};
  co_return ToWire(std::move(failed), request);
}

ManagementApi NewManagementApi(asio::any_io_executor executor, EngineOptions options) {
  std::optional<std::string> token = options.apiToken;
  std::filesystem::path root = options.resourcesRoot;
  std::vector<std::string> allowedHosts = options.allowedHosts;
  const tunnel::TunnelLimits limits = options.tunnelLimits;
  ManagementApi api;
  api.engine = Engine::NewEngine(std::move(options));
  api.controller = TunnelController::NewTunnelController(std::move(executor), limits);

  std::vector<Guard> registry;  // the routes that read or change the registry
  if (token && !token->empty()) {
    registry.push_back(TokenGuard(std::make_shared<const TokenDigest>(Digest(*token))));
  } else {
    api.engine->GuardAll(RebindingGuard(std::move(allowedHosts)));
  }
  std::vector<Guard> changes{SameOriginOnly};
  changes.insert(changes.end(), registry.begin(), registry.end());
  const std::vector<Guard> open;

  // The controller's routes, in their order; the figure routes are read-only, behind the token
  // like the registry routes.
  using ControllerHandler = asio::awaitable<void> (TunnelController::*)(Context&);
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
      {beast_http::verb::get, "/server/list", "ListServer", &TunnelController::ListServer,
       registry},
      {beast_http::verb::get, "/server/stats", "Stats", &TunnelController::Stats, registry},
      {beast_http::verb::get, "/metrics", "Metrics", &TunnelController::Metrics, registry},
  };
  auto& engine = *api.engine;
  for (const auto& route : controllerRoutes) {
    engine.Handle(
        route.method, route.pattern,
        std::string("quarl::management::TunnelController::") + route.name,
        [controller = api.controller, handler = route.handler](Context& ctx) {
          return ((*controller).*handler)(ctx);
        },
        route.guards);
  }
  for (auto method : {beast_http::verb::get, beast_http::verb::head}) {
    engine.Handle(method, "/resources/*filepath", "quarl::management::StaticFiles",
                  [root](Context& ctx) { return StaticFiles(root, ctx); });
  }
  return api;
}

asio::awaitable<std::pair<asio::ip::tcp::endpoint, stream::Error>> ResolveListenAddress(
    std::string address) {
  auto authority = boost::urls::parse_authority(address);
  if (!authority || authority->has_userinfo() || !authority->has_port() ||
      authority->port().empty()) {
    co_return std::pair{asio::ip::tcp::endpoint{}, InvalidAddress(address, "want host:port")};
  }
  if (!authority->encoded_host().empty()) co_return co_await stream::ResolveTcpAddr(address);
  // No host: every local address, IPv6 and IPv4 alike.
  const std::string_view portText = authority->port();
  unsigned short port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc{} || end != portText.data() + portText.size()) {
    co_return std::pair{asio::ip::tcp::endpoint{}, InvalidAddress(address, "bad port")};
  }
  co_return std::pair{asio::ip::tcp::endpoint(asio::ip::tcp::v6(), port), stream::Error{}};
}

http::ServerOptions ManagementServerOptions() {
  using namespace std::chrono_literals;
  http::ServerOptions options;
  options.idleTimeout = 60s;
  options.headTimeout = 10s;
  options.bodyTimeout = 60s;
  options.writeTimeout = 60s;
  options.bodyLimit = BodyLimit;
  options.maxConnections = 1024;
  return options;
}

std::pair<std::shared_ptr<http::Server>, stream::Error> ListenManagement(
    asio::any_io_executor executor, const asio::ip::tcp::endpoint& address,
    std::shared_ptr<Engine> engine) {
  return http::Server::Listen(
      std::move(executor), address, ManagementServerOptions(),
      [engine](http::Exchange& exchange) { return engine->Serve(exchange); },
      [engine](http::Exchange& exchange) { return engine->CheckHead(exchange); });
}

asio::awaitable<StartResult> Start(asio::any_io_executor executor, std::shared_ptr<Engine> engine,
                                   std::string address) {
  auto [endpoint, resolveError] = co_await ResolveListenAddress(address);
  if (resolveError) co_return StartResult{resolveError, {}};
  auto [server, listenError] = ListenManagement(executor, endpoint, std::move(engine));
  if (listenError) co_return StartResult{listenError, {}};
  co_return StartResult{{}, co_await server->Serve()};
}

}  // namespace quarl::management
