#include "management/handler.h"

#include "http/bearer.h"
#include "http/json.h"
#include "management/event_stream.h"
#include "management/metrics.h"
#include "management/model.h"
#include "tunnel/backend_check.h"
#include "utils/utf8/utf8.h"

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include <charconv>
#include <chrono>
#include <cmath>
#include <utility>

namespace quarl::management {

TunnelController::TunnelController(std::shared_ptr<logx::Logger> logger,
                                   std::shared_ptr<TunnelService> service)
    : logger_(std::move(logger)), service_(std::move(service)) {}

std::shared_ptr<TunnelController> TunnelController::NewTunnelController(
    std::shared_ptr<TunnelService> registry) {
  return std::make_shared<TunnelController>(logx::NewGeneraLog("TunnelController"),
                                            std::move(registry));
}

asio::awaitable<Answer> TunnelController::Pong(const http::Request& request, const http::Match&) {
  // No content type of our own: the body's first bytes label it.
  co_return BodyReply(request, 200, "pong");
}

namespace {

// Shorter secrets are refused: 16 characters of a random URL-safe text are 96 bits.
constexpr std::size_t MinimumSecretLength = 16;

// An empty result means the secret is long enough. The length is counted in bytes: 16 pass, 15 are
// refused. `field` only names the input in the message, as the caller's body spells it.
std::optional<Answer> RefuseShortSecret(const http::Request& request, std::string_view field,
                                        std::string_view secret) {
  if (secret.size() >= MinimumSecretLength) return std::nullopt;
  return JsonReply(
      request, 400,
      ToJson(NewErrorResponseWithMessage(fmt::format(
          "{}: a tunnel secret needs at least {} characters", field, MinimumSecretLength))));
}

// Where a client reaches the endpoint. One bound to every address has no host of its own to
// name, so the host this request was sent to stands in.
std::string ClientUrl(const WSServerStorage& entry, const http::Request& request) {
  const auto& local = entry.Local();
  stream::error_code notLiteral;
  const auto address = boost::asio::ip::make_address(local.Host, notLiteral);
  const bool unnamed = local.Host.empty() || (!notLiteral && address.is_unspecified());
  // The Host header may carry a port, so it is parsed as an authority to get the host alone. Its
  // port is the one this request came in on, not the tunnel's.
  const auto authority = boost::urls::parse_authority(request[http::beast_http::field::host]);
  // The entry's own URL is used when it names a host, and also when the header is absent or
  // unusable.
  if (!unnamed || !authority || authority->encoded_host().empty()) return entry.Url();
  websocket::WSConfig named = local;
  named.Host = authority->encoded_host();
  auto [path, pathError] = named.Route();
  return named.ServedUrl(static_cast<unsigned short>(local.Port), path);
}

// A change that could not be made (or saved): 500 with its error record; 503 when the shared
// tunnel set cannot take changes now, 409 when the name asked for is another tunnel's.
Answer ServerFault(const http::Request& request, const stream::Error& error) {
  const unsigned status = IsUnavailable(error) ? 503 : IsNameTaken(error) ? 409 : 500;
  return JsonReply(request, status, ToJson(NewErrorResponseWithMessage(error.Message())));
}

// The decoded value of the first query parameter `key`, if the target has one.
std::optional<std::string> QueryValue(const http::Request& request, std::string_view key) {
  // A target that is not a path with an optional query is treated as having no parameters.
  auto target = boost::urls::parse_origin_form(request.target());
  if (!target) return std::nullopt;
  auto params = target->params();
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  // A key without a value gives an empty string, not an empty optional, so a bare "?dry_run"
  // counts as present and AddServer refuses it.
  return std::string((*it).value);
}

// 400 for a route that only an agent tunnel has.
Answer NoAgents(const http::Request& request, const WSServerStorage& entry) {
  return JsonReply(
      request, 400,
      ToJson(NewErrorResponseWithMessage(fmt::format("tunnel {} has no agents: its backend is {}",
                                                     entry.ID(), BackendAddress(entry.Record())))));
}

// A whole decimal number, or nothing.
std::optional<std::uint64_t> ParseDecimal(std::string_view text) {
  std::uint64_t value = 0;
  // from_chars takes no blanks or signs and stops at the first character that is not a digit. The
  // comparison with the end therefore refuses "12a", and the error code refuses a number beyond 64
  // bits.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// `word` as one single-quoted shell word.
std::string ShellQuote(std::string_view word) {
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped quote
  // and opens it again: it's becomes 'it'\''s'.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The local port a forward listens on: the backend's own, moved out of the privileged range.
std::int64_t ForwardPort(std::int64_t backendPort) {
  // Ports below 1024 usually need extra rights to listen on: 80 becomes 10080 and 1023 becomes
  // 11023, while 1024 and 8080 stay as they are.
  return backendPort >= 1024 ? backendPort : backendPort + 10000;
}

// Whose secret a request names with ?for=: "client" (or nothing, as before agents), or "agent",
// which only an agent tunnel has.
std::pair<SecretFor, std::optional<Answer>> SecretRole(const http::Request& request,
                                                       const WSServerStorage& entry) {
  const std::optional<std::string> role = QueryValue(request, "for");
  if (!role || *role == "client") return {SecretFor::Client, std::nullopt};
  if (*role != "agent") {
    return {SecretFor::Client,
            JsonReply(request, 400,
                      ToJson(NewErrorResponseWithMessage(fmt::format(
                          "for \"{}\": use for=client (the default) or for=agent", *role))))};
  }
  if (!entry.HasAgents()) return {SecretFor::Agent, NoAgents(request, entry)};
  return {SecretFor::Agent, std::nullopt};
}

// Microseconds are as fine as a loopback dial needs.
double RoundedMs(std::chrono::steady_clock::duration elapsed) {
  return std::round(std::chrono::duration<double, std::micro>(elapsed).count()) / 1000;
}

}  // namespace

asio::awaitable<Answer> TunnelController::AddServer(const http::Request& request,
                                                    const http::Match&) {
  const std::optional<std::string> dryRun = QueryValue(request, "dry_run");
  if (dryRun && *dryRun != "1" && *dryRun != "true") {
    co_return JsonReply(
        request, 400,
        ToJson(NewErrorResponseWithMessage(
            fmt::format("dry_run \"{}\": use dry_run=1 (or true) to check an add without making it",
                        *dryRun))));
  }
  const std::optional<std::string> replyForm = QueryValue(request, "reply");
  if (replyForm && *replyForm != "record") {
    co_return JsonReply(
        request, 400,
        ToJson(NewErrorResponseWithMessage(
            fmt::format("reply \"{}\": use reply=record to have the new tunnel's record in data",
                        *replyForm))));
  }
  BindResult bound = BindWebsocketTunnelServer(request.body());
  if (bound.error) {
    // A body that cannot be bound is answered 400 at once, its error record unlabelled; the 500
    // this handler gives the failure comes too late for the client and reaches only the log.
    Answer answer = BodyReply(request, 400,
                              http::EncodeJson(ToJson(NewErrorResponseWithMessage(*bound.error))));
    answer.loggedStatus = 500;
    co_return answer;
  }
  if (bound.authToken) {
    if (auto refusal = RefuseShortSecret(request, "auth.token", *bound.authToken)) {
      co_return std::move(*refusal);
    }
  }
  if (dryRun) co_return co_await DryRunAdd(request, std::move(bound));
  auto adding = service_->AddServer(std::move(bound.record), std::move(bound.authToken), bound.ttl);
  auto [added, error] = co_await std::move(adding);
  if (error) co_return ServerFault(request, error);
  const std::string location = "/server/get/" + added.id;
  if (replyForm) {
    co_return JsonReply(request, 200,
                        ToJson(NewSuccessResponse(EntryToJson(added.id, added.record))), location);
  }
  co_return JsonReply(request, 200, ToJson(NewSuccessResponse("success")), location);
}

asio::awaitable<Answer> TunnelController::DryRunAdd(const http::Request& request,
                                                    BindResult bound) {
  // CheckAdd takes its record by move, and the reply below still needs the original, hence the
  // copy.
  WebsocketTunnelServer record = bound.record;
  auto [planned, error] = co_await service_->CheckAdd(std::move(record));
  // A planned add that would fail is answered with the same statuses as a real one.
  if (error) co_return ServerFault(request, error);
  // The list's form of the record, and what the stats would show of the tunnel at once.
  boost::json::object data = EntryToJson(std::nullopt, bound.record).as_object();
  data["url"] = planned.url;
  data["tls"] = planned.tlsMode;
  // This field tells only whether a secret came with the body, not what it is.
  data["protected"] = bound.authToken.has_value();
  if (bound.ttl) {
    // Rounded up, so that a lifetime with a part of a second is not shown too short: 1.5 s gives
    // 2, and 0.2 s gives 1 instead of 0.
    data["expires_in_seconds"] = std::chrono::ceil<std::chrono::seconds>(*bound.ttl).count();
  }
  co_return JsonReply(request, 200, ToJson(NewSuccessResponse(std::move(data))));
}

asio::awaitable<Answer> TunnelController::DelServer(const http::Request& request,
                                                    const http::Match& match) {
  std::string id(match.Param("id"));
  // ?mode=close also ends the tunnel's running relays; by default (mode=drain) they run on until
  // they end.
  const std::string mode = QueryValue(request, "mode").value_or("drain");
  // An unknown mode ends the request before anything is deleted, so a misspelt "close" does not
  // quietly become a drain.
  if (mode != "drain" && mode != "close") {
    co_return JsonReply(
        request, 400,
        ToJson(NewErrorResponseWithMessage(fmt::format(
            "mode \"{}\": use mode=drain (the default: running relays go on) or mode=close",
            mode))));
  }
  if (id.empty()) {
    // The message says that the parameter id is missing. The status is 200 here, so a client has
    // to read the record to notice the error.
    co_return JsonReply(request, 200, ToJson(NewErrorResponseWithMessage("缺少参数id")));
  }
  // The flag is true only for mode=close; the check above leaves drain as the other possibility.
  if (auto error = co_await service_->DeleteServer(std::move(id), mode == "close")) {
    co_return ServerFault(request, error);
  }
  co_return JsonReply(request, 200, ToJson(NewSuccessResponse("删除成功")));
}

// Exactly one half of the pair is set, so callers test the reply and then use the entry without a
// null check. The shared pointer keeps the entry alive while a caller is suspended, even if the
// tunnel is deleted meanwhile.
std::pair<std::shared_ptr<const WSServerStorage>, std::optional<Answer>> TunnelController::Lookup(
    const http::Request& request, const http::Match& match) const {
  const std::string_view id = match.Param("id");
  // An empty id is not looked up and gets the same 404 as an unknown one.
  auto entry = id.empty() ? nullptr : service_->FindServer(id);
  if (entry) return {std::move(entry), std::nullopt};
  return {
      nullptr,
      JsonReply(request, 404,
                ToJson(NewErrorResponseWithMessage(fmt::format("no tunnel with id \"{}\"", id))))};
}

asio::awaitable<Answer> TunnelController::MintSecret(const http::Request& request,
                                                     const http::Match& match) {
  auto [entry, missing] = Lookup(request, match);
  if (missing) co_return std::move(*missing);
  auto [role, refused] = SecretRole(request, *entry);
  if (refused) co_return std::move(*refused);
  const auto secret = http::NewSecret();
  if (!secret) {
    co_return JsonReply(request, 500,
                        ToJson(NewErrorResponseWithMessage("the random generator failed")));
  }
  auto changing = service_->UpdateSecret(entry, *secret, role);
  if (auto error = co_await std::move(changing)) co_return ServerFault(request, error);
  const std::string url = ClientUrl(*entry, request);
  if (role == SecretFor::Agent) {
    logger_->Log({"secret.minted", logx::Level::Info, "a new agent secret was minted"},
                 {{"tunnel", entry->ID()}, {"for", "agent"}},
                 "tunnel {}: a new agent secret was minted", entry->ID());
    // HOST:PORT is the service beside the agent, which only its operator knows.
    co_return JsonReply(request, 200,
                        ToJson(NewSuccessResponse(boost::json::object{
                            {"id", entry->ID()},
                            {"for", "agent"},
                            {"token", *secret},
                            {"url", url},
                            {"commands",
                             boost::json::object{
                                 {"agent", fmt::format("QUARL_AGENT_TOKEN={} quarl-client -R {}",
                                                       *secret, ShellQuote(url + "=HOST:PORT"))},
                             }},
                        })));
  }
  logger_->Log({"secret.minted", logx::Level::Info, "a new secret was minted"},
               {{"tunnel", entry->ID()}}, "tunnel {}: a new secret was minted", entry->ID());

  const std::int64_t port = ForwardPort(entry->Remote().Port);
  // The secret goes in the environment, where ps does not show it.
  const std::string client = fmt::format("QUARL_TOKEN={} quarl-client", *secret);
  co_return JsonReply(
      request, 200,
      ToJson(NewSuccessResponse(boost::json::object{
          {"id", entry->ID()},
          {"token", *secret},
          {"url", url},
          {"commands",
           boost::json::object{
               {"tcp",
                fmt::format("{} -L {}", client, ShellQuote(fmt::format("tcp://{}={}", port, url)))},
               {"udp",
                fmt::format("{} -L {}", client, ShellQuote(fmt::format("udp://{}={}", port, url)))},
               {"stdio", fmt::format("{} -q -L {}", client, ShellQuote("stdio=" + url))},
           }},
      })));
}

asio::awaitable<Answer> TunnelController::SetSecret(const http::Request& request,
                                                    const http::Match& match) {
  auto [entry, missing] = Lookup(request, match);
  if (missing) co_return std::move(*missing);
  auto [role, refused] = SecretRole(request, *entry);
  if (refused) co_return std::move(*refused);
  SecretBindResult bound = BindTunnelSecret(request.body());
  if (bound.error) {
    co_return JsonReply(request, 400, ToJson(NewErrorResponseWithMessage(*bound.error)));
  }
  if (auto refusal = RefuseShortSecret(request, "token", bound.token)) {
    co_return std::move(*refusal);
  }
  auto changing = service_->UpdateSecret(entry, std::move(bound.token), role);
  if (auto error = co_await std::move(changing)) co_return ServerFault(request, error);
  if (role == SecretFor::Agent) {
    logger_->Log({"secret.set", logx::Level::Info, "agent secret set"},
                 {{"tunnel", entry->ID()}, {"for", "agent"}}, "tunnel {}: its agent secret was set",
                 entry->ID());
  } else {
    logger_->Log({"secret.set", logx::Level::Info, "secret set"}, {{"tunnel", entry->ID()}},
                 "tunnel {}: its secret was set", entry->ID());
  }
  co_return JsonReply(request, 200, ToJson(NewSuccessResponse("success")));
}

asio::awaitable<Answer> TunnelController::RemoveSecret(const http::Request& request,
                                                       const http::Match& match) {
  auto [entry, missing] = Lookup(request, match);
  if (missing) co_return std::move(*missing);
  auto [role, refused] = SecretRole(request, *entry);
  if (refused) co_return std::move(*refused);
  auto changing = service_->UpdateSecret(entry, std::nullopt, role);
  if (auto error = co_await std::move(changing)) co_return ServerFault(request, error);
  if (role == SecretFor::Agent) {
    // Without an agent secret the endpoint admits no agent at all: it does not open to everyone.
    logger_->Log({"secret.removed", logx::Level::Info, "agent secret removed"},
                 {{"tunnel", entry->ID()}, {"for", "agent"}},
                 "tunnel {}: its agent secret was removed; no agent is admitted", entry->ID());
  } else {
    logger_->Log({"secret.removed", logx::Level::Info, "secret removed"}, {{"tunnel", entry->ID()}},
                 "tunnel {}: its secret was removed", entry->ID());
  }
  co_return JsonReply(request, 200, ToJson(NewSuccessResponse("success")));
}

asio::awaitable<Answer> TunnelController::CheckBackend(const http::Request& request,
                                                       const http::Match& match) {
  auto [entry, missing] = Lookup(request, match);
  if (missing) co_return std::move(*missing);
  const std::string proto = QueryValue(request, "proto").value_or("tcp");
  if (proto != "tcp" && proto != "udp") {
    co_return JsonReply(request, 400,
                        ToJson(NewErrorResponseWithMessage(fmt::format(
                            "proto \"{}\": use proto=tcp (the default) or proto=udp", proto))));
  }
  // A relay's backend connect has this bound; a UDP reply is waited for as long.
  const auto timeout = service_->Limits().connectTimeout;
  const std::string backend = BackendAddress(entry->Record());
  std::string backendAddr = backend;
  tunnel::BackendCheck check;
  if (proto == "udp" && entry->HasAgents()) {
    co_return JsonReply(request, 400,
                        ToJson(NewErrorResponseWithMessage(
                            "proto \"udp\": this tunnel's backend is its agents, whose check dials "
                            "over TCP")));
  }
  if (proto == "udp" && entry->Remote().Unix) {
    co_return JsonReply(request, 400,
                        ToJson(NewErrorResponseWithMessage(
                            "proto \"udp\": this tunnel's backend is a Unix stream socket, which "
                            "takes TCP relays only")));
  }
  if (proto == "udp") {
    UdpProbeBindResult probe = BindUdpProbe(request.body());
    if (probe.error) {
      co_return JsonReply(request, 400, ToJson(NewErrorResponseWithMessage(*probe.error)));
    }
    check = co_await tunnel::CheckUdpBackend(std::move(backendAddr), std::move(probe.send),
                                             std::move(probe.expect), timeout);
  } else if (entry->HasAgents()) {
    auto checking = CheckAgents(*entry, timeout);
    check = co_await std::move(checking);
  } else {
    check = co_await tunnel::CheckTcpBackend(std::move(backendAddr), timeout);
  }
  const double elapsedMs = RoundedMs(check.elapsed);
  if (check.ok) {
    logger_->Log({"backend.check_passed", logx::Level::Info, "backend check answered"},
                 {{"tunnel", entry->ID()},
                  {"protocol", proto},
                  {"backend", check.address},
                  {"duration_ms", elapsedMs}},
                 "tunnel {}: backend check ({} {}): answered in {:.3f} ms", entry->ID(), proto,
                 check.address, elapsedMs);
  } else {
    logger_->Log({"backend.check_failed", logx::Level::Warn, "backend check failed"},
                 {{"tunnel", entry->ID()},
                  {"protocol", proto},
                  {"backend", check.address.empty() ? backend : check.address},
                  {"duration_ms", elapsedMs},
                  {"error", check.error}},
                 "tunnel {}: backend check ({} {}): failed after {:.3f} ms: {}", entry->ID(), proto,
                 check.address.empty() ? backend : check.address, elapsedMs, check.error);
  }
  boost::json::object data{
      {"id", entry->ID()},        {"proto", proto}, {"backend", backend},
      {"address", check.address}, {"ok", check.ok}, {"elapsed_ms", elapsedMs},
  };
  if (!check.ok) data["error"] = check.error;
  if (check.reply) data["reply"] = utf8::ToValid(*check.reply);
  co_return JsonReply(request, 200, ToJson(NewSuccessResponse(std::move(data))));
}

asio::awaitable<tunnel::BackendCheck> TunnelController::CheckAgents(
    const WSServerStorage& entry, std::chrono::steady_clock::duration timeout) {
  tunnel::BackendCheck check;
  // The agents are the backend's address as far as this server knows it.
  check.address = std::string(tunnel::AgentBackend);
  const auto started = std::chrono::steady_clock::now();
  auto hub = entry.AgentHub();
  if (!hub) {
    check.error = entry.OpenError().empty() ? "the endpoint is not open" : entry.OpenError();
    co_return check;
  }
  // Named locals: GCC 12 destroys a co_await's temporaries twice.
  auto checking = hub->Check(timeout);
  stream::Error error = co_await std::move(checking);
  check.elapsed = std::chrono::steady_clock::now() - started;
  check.ok = !error;
  if (error) check.error = error.Message();
  co_return check;
}

asio::awaitable<Answer> TunnelController::ListAgents(const http::Request& request,
                                                     const http::Match& match) {
  auto [entry, missing] = Lookup(request, match);
  if (missing) co_return std::move(*missing);
  if (!entry->HasAgents()) co_return NoAgents(request, *entry);
  boost::json::array agents;
  for (const auto& agent : entry->Agents()) agents.push_back(AgentToJson(agent));
  // A fleet's other instances report theirs without figures: those relays are not ours to count.
  auto asking = service_->AgentsElsewhere(entry->ID());
  auto [elsewhere, error] = co_await std::move(asking);
  if (error) co_return ServerFault(request, error);
  for (const auto& agent : elsewhere) {
    agents.push_back(boost::json::object{{"agent", agent.session},
                                         {"instance", agent.instance},
                                         {"address", agent.address},
                                         {"since", agent.since}});
  }
  co_return JsonReply(request, 200, agents);
}

asio::awaitable<Answer> TunnelController::ListConns(const http::Request& request,
                                                    const http::Match& match) {
  auto [entry, missing] = Lookup(request, match);
  if (missing) co_return std::move(*missing);
  boost::json::array conns;
  // A tunnel without a relay set yields an empty "conns" array, not an error.
  if (auto relays = entry->Relays()) {
    for (const auto& relay : relays->Records()) conns.push_back(RelayToJson(*relay));
  }
  co_return JsonReply(request, 200,
                      boost::json::object{{"tunnel", entry->ID()}, {"conns", std::move(conns)}});
}

asio::awaitable<Answer> TunnelController::CloseConn(const http::Request& request,
                                                    const http::Match& match) {
  auto [entry, missing] = Lookup(request, match);
  if (missing) co_return std::move(*missing);
  const std::string_view conn = match.Param("conn");
  const auto number = ParseDecimal(conn);
  auto relays = entry->Relays();
  auto closed = relays && number ? relays->Close(*number, stream::CloseCause::GoingAway) : nullptr;
  if (!closed) {
    co_return JsonReply(request, 404,
                        ToJson(NewErrorResponseWithMessage(fmt::format(
                            "no connection \"{}\" on tunnel \"{}\"", conn, entry->ID()))));
  }
  logger_->Log(
      {"relay.closed_by_operator", logx::Level::Info, "relay closed by the operator"},
      {{"tunnel", entry->ID()}, {"conn", conn}, {"client", stream::FormatEndpoint(closed->client)}},
      "tunnel {}: connection {} from {} closed by the operator", entry->ID(), conn,
      stream::FormatEndpoint(closed->client));
  co_return JsonReply(request, 200, ToJson(NewSuccessResponse("success")));
}

asio::awaitable<Answer> TunnelController::Events(const http::Request& request, const http::Match&) {
  const auto& events = service_->Events();
  // Without a (valid) Last-Event-ID, the stream starts with the next event.
  std::uint64_t after = events->LastId();
  // An absent header reads as empty text, which ParseDecimal refuses, so the latest number stands.
  // A client that sends 0 gets everything the log still holds, and one that sends 41 goes on with
  // 42.
  if (auto lastSeen = ParseDecimal(request["Last-Event-ID"])) after = *lastSeen;
  // The stream is given the executor this handler runs on.
  auto executor = co_await asio::this_coro::executor;
  co_return StreamEvents(request, std::move(executor), events, after);
}

asio::awaitable<Answer> TunnelController::ListServer(const http::Request& request,
                                                     const http::Match&) {
  // The array goes out as it is, without the success record that other replies are wrapped in.
  co_return JsonReply(request, 200, ListToJson(service_->ListServer()));
}

asio::awaitable<Answer> TunnelController::GetServer(const http::Request& request,
                                                    const http::Match& match) {
  auto [entry, missing] = Lookup(request, match);
  if (missing) co_return std::move(*missing);
  co_return JsonReply(request, 200, entry->ToJson());
}

asio::awaitable<Answer> TunnelController::Metrics(const http::Request& request,
                                                  const http::Match&) {
  ProcessFigures process = ReadProcessFigures();
  // This count is filled in from the service, since relays of deleted tunnels no longer belong to
  // an entry that ListServer could report.
  process.deletedTunnelRelays = service_->DeletedTunnelRelays();
  co_return BodyReply(request, 200,
                      FormatPrometheus(ReportTunnels(service_->ListServer()), process),
                      PrometheusContentType);
}

asio::awaitable<Answer> TunnelController::Stats(const http::Request& request, const http::Match&) {
  // Uses the same report and the same count of deleted tunnels' relays as Metrics, so a figure
  // added to ReportTunnels reaches the input of both. The two are gathered anew for each request.
  co_return JsonReply(
      request, 200,
      StatsToJson(ReportTunnels(service_->ListServer()), service_->DeletedTunnelRelays()));
}

}  // namespace quarl::management
