/*
 * Reads JSON request bodies into the management API's records, and writes records and replies back
 * as JSON. A body is parsed to its first value; BindObject then walks the members and hands each
 * known key to its binder in a field table, and nested objects go through BindObject again with a
 * longer path, so that a fault can name its field. A binder returns a Fault, which is empty on
 * success, and the first fault ends the bind. An add walks the same value twice, for the record
 * and for what comes beside it, with a check across fields in between. After a fault the target
 * may already hold earlier members, so the error has to be looked at first.
 */
#include "management/model.h"

#include "http/json.h"
#include "stream/error.h"
#include "stream/resolve.h"
#include "tunnel/ws_server.h"
#include "utils/duration/duration.h"
#include "utils/utf8/utf8.h"

#include <boost/json/error.hpp>
#include <boost/json/stream_parser.hpp>

#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <utility>

namespace quarl::management {
namespace {

namespace json = boost::json;

using Fault = std::optional<std::string>;

// The word a fault uses for what was sent. The three number kinds share one, so 1.5 for a port
// reads "cannot unmarshal number into field local.port of type int64".
std::string_view KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

// An empty path means the body itself, which has no field to name: an array as the body of an add
// gives "json: cannot unmarshal array into value of type WebsocketTunnelServer".
std::string TypeFault(const json::value& v, std::string_view field, std::string_view type) {
  if (field.empty())
    return fmt::format("json: cannot unmarshal {} into value of type {}", KindName(v), type);
  return fmt::format("json: cannot unmarshal {} into field {} of type {}", KindName(v), field,
                     type);
}

// Case folding for key matching: ASCII letters, plus the two non-ASCII letters whose simple
// case folding lands on ASCII (U+017F long s -> 's', U+212A Kelvin sign -> 'k').
std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Near the end of the key substr returns fewer bytes, which simply do not match. The loop's
    // own step passes the first byte of the letter, the extra one here the second.
    if (key.substr(i, 2) == "\xC5\xBF") {
      out.push_back('s');
      ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      // The cast matters: tolower is undefined for negative values, which bytes above 0x7F are
      // where char is signed.
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(key[i]))));
    }
  }
  return out;
}

// A record's fields by JSON key, each with how it reads a value into the record.
template <typename Record>
struct FieldBinder {
  // Must be in lower case: FindField compares it with a folded key, so a capital letter here would
  // match only the exact spelling.
  std::string_view key;
  Fault (*bind)(Record&, const json::value&, std::string_view path);
};

// Tries the exact spelling first, which spares the usual key the copy that FoldKey makes; "HOST"
// is then found as "host" in the second loop. The result points into the table, or is null for an
// unknown key.
template <typename Record, std::size_t N>
const FieldBinder<Record>* FindField(const FieldBinder<Record> (&fields)[N], std::string_view key) {
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  const std::string folded = FoldKey(key);
  for (const auto& f : fields) {
    if (f.key == folded) return &f;
  }
  return nullptr;
}

// Builds the dotted names in faults: "local" at the top, then "local.port" inside it.
std::string JoinPath(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

// Members are applied in document order into the same record, as a streaming decoder would.
template <typename Record, std::size_t N>
Fault BindObject(Record& record, const json::value& v, std::string_view path, std::string_view type,
                 const FieldBinder<Record> (&fields)[N]) {
  // A null counts as not given: the record keeps what it had, whether a default or an earlier
  // member's value.
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return TypeFault(v, path, type);
  // "Host" and "host" are two members that reach the same field, and the later one stands unless
  // it is null.
  for (const auto& member : v.get_object()) {
    const auto* field = FindField(fields, member.key());
    // Unknown keys are passed over. The two passes of an add rely on this: each skips the keys
    // that belong to the other's table.
    if (field == nullptr) continue;
    // The path takes the key from the table, so a fault shows the field's own spelling, however
    // the body wrote it.
    if (auto fault = field->bind(record, member.value(), JoinPath(path, field->key))) return fault;
  }
  return std::nullopt;
}

Fault BindString(std::string& out, const json::value& v, std::string_view path) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return TypeFault(v, path, "string");
  // The parser lets invalid UTF-8 through, so it is made valid here, before the text is kept.
  out = utf8::ToValid(v.get_string());
  return std::nullopt;
}

// How long a text may be for its use, and what the fault calls it.
struct TextBound {
  std::size_t longest;  // bytes, as kept (after invalid UTF-8 is replaced)
  std::string_view what;
};

constexpr TextBound HostBound{LongestHost, "a host"};
constexpr TextBound PathBound{LongestPath, "a path"};
constexpr TextBound SecretBound{LongestSecret, "a tunnel secret"};

// Text beyond any use is refused here, before it reaches a log line, the list or the state file.
Fault BindText(std::string& out, const json::value& v, std::string_view path, TextBound bound) {
  if (auto fault = BindString(out, v, path)) return fault;
  // A text of exactly the longest size passes. By now `out` already holds the text, so on a fault
  // the record must not be used.
  if (out.size() > bound.longest) {
    return fmt::format("{}: {} is at most {} bytes", path, bound.what, bound.longest);
  }
  return std::nullopt;
}

// Takes only what the parser stored as a signed integer: 80.0 and 8e1 are doubles, and a number
// above 2^63 - 1 is unsigned, so all of them are type faults.
Fault BindInt64(std::int64_t& out, const json::value& v, std::string_view path) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_int64()) return TypeFault(v, path, "int64");
  out = v.get_int64();
  return std::nullopt;
}

// Nothing is converted: 1 and "true" are type faults.
Fault BindBool(bool& out, const json::value& v, std::string_view path) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_bool()) return TypeFault(v, path, "bool");
  out = v.get_bool();
  return std::nullopt;
}

// A limit is a whole number above 0; the most it may be keeps the buckets' arithmetic exact.
Fault BindLimit(std::uint64_t& out, const json::value& v, std::string_view path,
                std::uint64_t most) {
  if (v.is_null()) return std::nullopt;
  // The kind is tested first because get_int64 requires it. A 0 is refused rather than read as "no
  // limit"; whoever wants none leaves the key out or sends null.
  if (!v.is_int64() || v.get_int64() <= 0 || static_cast<std::uint64_t>(v.get_int64()) > most) {
    return fmt::format("{}: a limit is a whole number from 1 to {}", path, most);
  }
  out = static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

constexpr std::uint64_t MostConnections = 1'000'000;
// 2^40 is 1099511627776 bytes, or 1 TiB, a second.
constexpr std::uint64_t MostBytesPerSecond = 1ULL << 40;

using Limits = tunnel::TrafficLimits;

// LimitsToJson writes the same keys, so limits that were written out can be bound again. A new
// limit needs a line in both places.
const FieldBinder<Limits> LimitFields[] = {
    {"connections",
     [](Limits& r, const json::value& v, std::string_view p) {
       return BindLimit(r.connections, v, p, MostConnections);
     }},
    {"connections_per_client",
     [](Limits& r, const json::value& v, std::string_view p) {
       return BindLimit(r.connectionsPerClient, v, p, MostConnections);
     }},
    {"bytes_per_second",
     [](Limits& r, const json::value& v, std::string_view p) {
       return BindLimit(r.bytesPerSecond, v, p, MostBytesPerSecond);
     }},
    {"bytes_per_second_per_connection",
     [](Limits& r, const json::value& v, std::string_view p) {
       return BindLimit(r.bytesPerSecondPerConnection, v, p, MostBytesPerSecond);
     }},
};

using Local = websocket::WSConfig;
using Remote = WebsocketTunnelServer::RemoteAddr;

const FieldBinder<Local> LocalFields[] = {
    {"tls",
     [](Local& r, const json::value& v, std::string_view p) { return BindBool(r.Tls, v, p); }},
    {"host", [](Local& r, const json::value& v,
                std::string_view p) { return BindText(r.Host, v, p, HostBound); }},
    {"port",
     [](Local& r, const json::value& v, std::string_view p) { return BindInt64(r.Port, v, p); }},
    {"path", [](Local& r, const json::value& v,
                std::string_view p) { return BindText(r.Path, v, p, PathBound); }},
    {"proxy_protocol",
     [](Local& r, const json::value& v, std::string_view p) -> Fault {
       // Returns before the field is touched. BindBool accepts null too, but would leave `accepts`
       // false, and "not given" would become an explicit false.
       if (v.is_null()) return std::nullopt;
       bool accepts = false;
       if (auto fault = BindBool(accepts, v, p)) return fault;
       r.ProxyProtocol = accepts;
       return std::nullopt;
     }},
};

const FieldBinder<Remote> RemoteFields[] = {
    {"host", [](Remote& r, const json::value& v,
                std::string_view p) { return BindText(r.Host, v, p, HostBound); }},
    {"port",
     [](Remote& r, const json::value& v, std::string_view p) { return BindInt64(r.Port, v, p); }},
    {"proxy_protocol",
     [](Remote& r, const json::value& v, std::string_view p) -> Fault {
       if (v.is_null()) return std::nullopt;
       std::string version;
       if (auto fault = BindString(version, v, p)) return fault;
       // Only a known name is stored, and as text, which ToJson writes back as it is;
       // BackendProxyProtocol turns it into the version when one is needed.
       if (!proxy_protocol::VersionNamed(version))
         return fmt::format("{}: the PROXY protocol version is \"v1\" or \"v2\"", p);
       r.ProxyProtocol = std::move(version);
       return std::nullopt;
     }},
    {"unix",
     [](Remote& r, const json::value& v, std::string_view p) -> Fault {
       if (v.is_null()) return std::nullopt;
       std::string path;
       if (auto fault = BindString(path, v, p)) return fault;
       // Abstract sockets (a leading NUL) are not taken: only a file the operator can see.
       if (path.empty() || path.front() != '/') {
         return fmt::format("{}: a Unix socket path must be absolute", p);
       }
       // A Unix socket address has a small fixed room for its path, so a longer one could not be
       // connected to.
       if (path.size() > LongestUnixPath) {
         return fmt::format("{}: a Unix socket path is at most {} bytes", p, LongestUnixPath);
       }
       if (path.find('\0') != std::string::npos) {
         return fmt::format("{}: a Unix socket path holds no NUL", p);
       }
       r.Unix = std::move(path);
       return std::nullopt;
     }},
    {"agent",
     [](Remote& r, const json::value& v, std::string_view p) { return BindBool(r.Agent, v, p); }},
};

// A Unix socket backend has no host and port of its own.
Fault CheckRemote(const Remote& remote) {
  // Looks at the bound record rather than at the body, because members may come in any order. An
  // empty host and a port of 0 count as not given, so "host":"" beside "unix" passes.
  if (remote.Unix && (!remote.Host.empty() || remote.Port != 0)) {
    return "remote.unix: a Unix socket backend takes no host or port";
  }
  if (!remote.Agent) return std::nullopt;
  // Stops at the first field given in this order: with both a host and a port the fault names
  // remote.host.
  for (const auto& [given, key] :
       {std::pair{!remote.Host.empty(), "host"}, std::pair{remote.Port != 0, "port"},
        std::pair{remote.Unix.has_value(), "unix"}}) {
    if (given) {
      return fmt::format(
          "remote.agent: an agent tunnel's backend is its agents: remote.{} is not "
          "taken with it",
          key);
    }
  }
  // The agent, not this server, connects to the backend: a header would name nobody it knows.
  if (remote.ProxyProtocol) {
    return "remote.agent: an agent reaches the backend itself: remote.proxy_protocol is not "
           "taken with it";
  }
  return std::nullopt;
}

const FieldBinder<WebsocketTunnelServer> ServerFields[] = {
    {"name",
     [](WebsocketTunnelServer& r, const json::value& v, std::string_view p) -> Fault {
       if (v.is_null()) return std::nullopt;
       std::string name;
       if (auto fault = BindString(name, v, p)) return fault;
       // An empty name fails this check, so after a successful bind the name is either unset or
       // valid. The check knows no field, so the path is put in front here.
       if (auto fault = CheckTunnelName(name)) return fmt::format("{}: {}", p, *fault);
       r.Name = std::move(name);
       return std::nullopt;
     }},
    {"local", [](WebsocketTunnelServer& r, const json::value& v,
                 std::string_view p) { return BindObject(r.Local, v, p, "object", LocalFields); }},
    {"remote",
     [](WebsocketTunnelServer& r, const json::value& v, std::string_view p) {
       return BindObject(r.Remote, v, p, "object", RemoteFields);
     }},
    {"limits",
     [](WebsocketTunnelServer& r, const json::value& v, std::string_view p) -> Fault {
       // Starts from what an earlier member bound, so "limits" and "Limits" in one body are merged
       // field by field, as happens to local and remote, which are bound in place.
       Limits limits = r.Limits.value_or(Limits{});
       if (auto fault = BindObject(limits, v, p, "object", LimitFields)) return fault;
       // Bounding nothing is no limit: the record stays as one without.
       if (limits.Any()) r.Limits = limits;
       return std::nullopt;
     }},
};

// Serves two shapes: the "auth" object inside an add, and the whole body when a secret is set. In
// the first a fault names auth.token, in the second token.
struct AuthSettings {
  std::string token;
};

const FieldBinder<AuthSettings> AuthFields[] = {
    {"token", [](AuthSettings& r, const json::value& v,
                 std::string_view p) { return BindText(r.token, v, p, SecretBound); }},
};

const FieldBinder<UdpProbeBindResult> UdpProbeFields[] = {
    {"send", [](UdpProbeBindResult& r, const json::value& v,
                std::string_view p) { return BindString(r.send, v, p); }},
    {"expect",
     [](UdpProbeBindResult& r, const json::value& v, std::string_view p) -> Fault {
       // Null leaves `expect` as it was, while an empty string is stored as a given value. For
       // `send` above, null and a missing key both leave the default.
       if (v.is_null()) return std::nullopt;
       std::string expect;
       if (auto fault = BindString(expect, v, p)) return fault;
       r.expect = std::move(expect);
       return std::nullopt;
     }},
};

// What an add request carries beside the record.
const FieldBinder<BindResult> AddRequestFields[] = {
    {"auth",
     [](BindResult& r, const json::value& v, std::string_view p) -> Fault {
       if (v.is_null()) return std::nullopt;
       AuthSettings auth;
       if (auto fault = BindObject(auth, v, p, "object", AuthFields)) return fault;
       r.authToken = std::move(auth.token);
       return std::nullopt;
     }},
    {"ttl",
     [](BindResult& r, const json::value& v, std::string_view p) -> Fault {
       if (v.is_null()) return std::nullopt;
       std::chrono::milliseconds ttl{0};
       if (v.is_int64()) {
         // The clamp comes before the conversion to milliseconds, which multiplies by 1000 and
         // could overflow. It cannot make a bad value pass: numbers below 0 become -1 and fail the
         // test for more than 0, and 2^32 seconds are about 1193046 hours, far above the 87600
         // allowed below.
         ttl = std::chrono::seconds(std::clamp<std::int64_t>(v.get_int64(), -1, 1LL << 32));
       } else if (v.is_string()) {
         auto [parsed, error] = utils::ParseDuration(std::string(v.get_string()));
         if (error) return fmt::format("{}: {}", p, error.Message());
         ttl = parsed;
       } else {
         // A number with a fraction such as 1.5 ends here as well: plain numbers are whole
         // seconds, and anything finer has to be written as a duration text.
         return TypeFault(v, p, "duration");
       }
       if (ttl.count() <= 0)
         return fmt::format("{}: a tunnel's time to live must be more than 0", p);
       // Ten years: far beyond any use, and far from overflowing the clocks' arithmetic.
       if (ttl > std::chrono::hours(87600)) return fmt::format("{}: at most 87600h", p);
       r.ttl = ttl;
       return std::nullopt;
     }},
};

}  // namespace

namespace {

// The first JSON value of `body`, or the error that says what is wrong with it.
stream::Result<json::value> ParseFirstValue(std::string_view body) {
  json::parse_options options;
  options.max_depth = 10000;  // ignored keys may hold deep values; they must not fail the bind
  // Bad bytes must not fail the parse, since they may sit in keys that are ignored; BindString
  // repairs the texts that are kept.
  options.allow_invalid_utf8 = true;
  json::stream_parser parser({}, options);
  boost::system::error_code ec;
  // write_some stops after the first complete value; what follows it is never looked at.
  parser.write_some(body.data(), body.size(), ec);
  // A bare number such as 12 could still go on, so the parser is not done until it is told that
  // the input has ended. The same call turns a body cut short into the `incomplete` error.
  if (!ec && !parser.done()) parser.finish(ec);
  // A body of nothing but white space gives "EOF"; one that breaks off, such as {"name":, gives
  // "unexpected EOF".
  if (ec == json::error::incomplete) {
    return stream::InvalidInput(
        body.find_first_not_of(" \t\r\n") == std::string_view::npos ? "EOF" : "unexpected EOF");
  }
  if (ec) return stream::InvalidInput(fmt::format("json: {}", ec.message()));
  return parser.release();
}

}  // namespace

// Only parses; the binding is left to the overload for a parsed value, so both ways in apply the
// same checks.
BindResult BindWebsocketTunnelServer(std::string_view body) {
  auto [value, error] = ParseFirstValue(body);
  if (!error) return BindWebsocketTunnelServer(value);
  BindResult result;
  result.error = error.Message();
  return result;
}

// The order decides which fault is reported: the record's own fields, then fields that exclude
// each other, then auth and ttl. A body of null binds without a fault and leaves the defaults.
BindResult BindWebsocketTunnelServer(const json::value& value) {
  BindResult result;
  result.error = BindObject(result.record, value, "", "WebsocketTunnelServer", ServerFields);
  if (!result.error) result.error = CheckRemote(result.record.Remote);
  if (!result.error)
    result.error = BindObject(result, value, "", "WebsocketTunnelServer", AddRequestFields);
  return result;
}

SecretBindResult BindTunnelSecret(std::string_view body) {
  SecretBindResult result;
  auto [value, error] = ParseFirstValue(body);
  if (error) {
    result.error = error.Message();
    return result;
  }
  AuthSettings auth;
  result.error = BindObject(auth, value, "", "TunnelSecret", AuthFields);
  // {}, null and {"token":""} all bind without a fault and are caught here.
  if (!result.error && auth.token.empty()) result.error = "token: a tunnel secret is required";
  // Filled in only on success: beside an error the result carries no part of the secret.
  if (!result.error) result.token = std::move(auth.token);
  return result;
}

UdpProbeBindResult BindUdpProbe(std::string_view body) {
  UdpProbeBindResult result;
  // The body is optional: a blank one gives the default probe, where ParseFirstValue would report
  // "EOF".
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return result;
  auto [value, error] = ParseFirstValue(body);
  if (error) {
    result.error = error.Message();
    return result;
  }
  result.error = BindObject(result, value, "", "UdpProbe", UdpProbeFields);
  return result;
}

// Returns the fault, or nothing when the name will do. Each allowed character is a single byte, so
// the size in bytes is also the number of characters, and a name of 64 still passes.
std::optional<std::string> CheckTunnelName(std::string_view name) {
  constexpr std::size_t Longest = 64;
  const auto allowed = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  };
  if (name.empty() || name.size() > Longest || !std::all_of(name.begin(), name.end(), allowed)) {
    return fmt::format("a tunnel name is 1 to {} of A-Z a-z 0-9 . _ -", Longest);
  }
  return std::nullopt;
}

// For a bound record the name is one that VersionNamed knows, so an empty result means that no
// version was given.
std::optional<proxy_protocol::Version> BackendProxyProtocol(const WebsocketTunnelServer& server) {
  if (!server.Remote.ProxyProtocol) return std::nullopt;
  return proxy_protocol::VersionNamed(*server.Remote.ProxyProtocol);
}

// The agent and the Unix socket are asked about first because CheckRemote leaves them without host
// and port, and the last line would print ":0" for them. A host "db" with port 5432 gives
// "db:5432".
std::string BackendAddress(const WebsocketTunnelServer& server) {
  if (server.Remote.Agent) return std::string(tunnel::AgentBackend);
  if (server.Remote.Unix) return std::string(stream::UnixAddressPrefix) + *server.Remote.Unix;
  return fmt::format("{}:{}", server.Remote.Host, server.Remote.Port);
}

boost::json::object LimitsToJson(const tunnel::TrafficLimits& limits) {
  json::object out;
  // As signed numbers, the kind a parsed body has: bound limits are far below 2^63.
  const auto put = [&out](std::string_view key, std::uint64_t value) {
    // 0 stands for no limit and is left out. Written as 0, it would be refused by BindLimit when
    // the record is bound again.
    if (value > 0) out.emplace(key, static_cast<std::int64_t>(value));
  };
  put("connections", limits.connections);
  put("connections_per_client", limits.connectionsPerClient);
  put("bytes_per_second", limits.bytesPerSecond);
  put("bytes_per_second_per_connection", limits.bytesPerSecondPerConnection);
  return out;
}

// Uses the keys of the field tables, so the output can be bound again. Optional members that are
// unset are left out, not written as null.
boost::json::value ToJson(const WebsocketTunnelServer& server) {
  json::object record;
  if (server.Name) record.emplace("name", *server.Name);
  json::object local{{"tls", server.Local.Tls},
                     {"host", server.Local.Host},
                     {"port", server.Local.Port},
                     {"path", server.Local.Path}};
  // Written whenever it was given, false included, so an explicit false is not lost.
  if (server.Local.ProxyProtocol) local.emplace("proxy_protocol", *server.Local.ProxyProtocol);
  record.emplace("local", std::move(local));
  json::object remote;
  // Writes only the kind of backend in use, in the same order of precedence as BackendAddress; a
  // Unix socket's empty host and zero port do not appear.
  if (server.Remote.Agent) {
    remote.emplace("agent", true);
  } else if (server.Remote.Unix) {
    remote.emplace("unix", *server.Remote.Unix);
  } else {
    remote.emplace("host", server.Remote.Host);
    remote.emplace("port", server.Remote.Port);
  }
  if (server.Remote.ProxyProtocol) remote.emplace("proxy_protocol", *server.Remote.ProxyProtocol);
  record.emplace("remote", std::move(remote));
  if (server.Limits) record.emplace("limits", LimitsToJson(*server.Limits));
  return record;
}

// The record's members stand beside the identifier, not under a key of their own:
// {"id":"7","local":{..},"remote":{..}}. Without an identifier "id" is still there, as null.
boost::json::value EntryToJson(std::optional<std::string_view> id,
                               const WebsocketTunnelServer& server) {
  json::object entry;
  entry.emplace("id", id ? json::value(*id) : json::value(nullptr));
  json::value record = ToJson(server);
  // The values are moved out, as `record` is not used again. emplace leaves an existing key alone,
  // so no member could replace "id".
  for (auto& member : record.get_object()) entry.emplace(member.key(), std::move(member.value()));
  return entry;
}

Response NewSuccessResponse(boost::json::value data) {
  return Response{"success", "", std::move(data)};
}

Response NewErrorResponseWithMessage(std::string message) {
  return Response{"error", std::move(message), std::nullopt};
}

// All three keys are written in each reply, so a client need not test for them; missing data
// becomes null, as in {"status":"error","message":"EOF","data":null}.
boost::json::value ToJson(const Response& response) {
  return json::object{
      {"status", response.Status},
      {"message", response.Message},
      {"data", response.Data ? *response.Data : json::value(nullptr)},
  };
}

}  // namespace quarl::management
