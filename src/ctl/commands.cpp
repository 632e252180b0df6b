/*
 * Carries out quarlctl's single commands, each as a function that returns the exit code. A command
 * naming a tunnel first has ResolveTunnel turn that text into an id, then builds a route from it
 * and sends one CallJson request. The reply, or a short object made from the id, is printed as
 * JSON or as text depending on the console's output setting, and errors leave through Fail. Events
 * differs by reading an open stream piece by piece, and Check by letting the reply's content
 * decide the exit code. ReadSecretFile serves both the commands here and the apply command.
 */
#include "ctl/commands.h"

#include "ctl/api_calls.h"

#include "ctl/plan.h"
#include "ctl/tunnels_file.h"
#include "stream/resolve.h"

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <sstream>
#include <vector>

namespace quarl::ctl {

namespace json = boost::json;
using bhttp_verb = boost::beast::http::verb;

// Takes the first line only, without its line ending, so that a newline left by an editor does not
// become part of the secret: "abc\r\n" gives "abc". A file whose first line is blank counts as
// empty, whatever follows it.
stream::Result<std::string> ReadSecretFile(const std::string& path) {
  std::ifstream file(path);
  if (!file) return stream::InvalidInput(fmt::format("cannot read the secret file {}", path));
  std::string secret;
  std::getline(file, secret);
  // getline removes the "\n" but leaves the "\r" of a Windows line ending.
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  if (secret.empty()) return stream::InvalidInput(fmt::format("the secret file {} is empty", path));
  return secret;
}

// Builds the record from a JSON file or from the flags, lays the name, ttl and secret over it, and
// posts it. Problems in the arguments or files are reported before any request is sent.
int Add(ApiClient& api, const Console& console, const AddArgs& args) {
  json::object body;
  if (!args.recordFile.empty()) {
    // These flags only feed the body built in the other branch and would be silently dropped here,
    // so giving one is an error.
    if (args.host || args.port || args.path || args.backend || args.agent || args.tls) {
      return Fail(console, "-f takes only --name, --ttl and --secret-file beside it");
    }
    auto [text, readError] = ReadWholeFile(args.recordFile);
    if (readError) return Fail(console, readError.Message());
    boost::system::error_code ec;
    json::value record = json::parse(text, ec);
    // Valid JSON of another type, such as an array, is refused too; the parser's message is added
    // only when parsing itself failed.
    if (ec || !record.is_object()) {
      return Fail(console, fmt::format("{}: not a JSON object{}", args.recordFile,
                                       ec ? ": " + ec.message() : ""));
    }
    body = std::move(record.as_object());
  } else {
    // Later dereferences of the port, the path and the backend depend on this check.
    if (!args.port || !args.path || (!args.backend && !args.agent)) {
      return Fail(console, "add needs --port, --path and --backend or --agent (or -f record.json)");
    }
    if (args.agent && args.backend) return Fail(console, "--agent takes no --backend");
    if (args.agent) {
      body["remote"] = json::object{{"agent", true}};
    } else if (const auto unixPath = stream::UnixPathOf(*args.backend)) {
      // The server says what is wrong with the path, as for any record.
      body["remote"] = json::object{{"unix", *unixPath}};
    } else {
      auto [backend, backendError] = stream::SplitHostPort(*args.backend);
      // A backend without a host is refused even if the text could be split.
      if (backendError || backend.host.empty()) {
        return Fail(console, fmt::format("--backend \"{}\": expected host:port or unix:/path",
                                         *args.backend));
      }
      body["remote"] = json::object{{"host", backend.host}, {"port", backend.port}};
    }
    body["local"] = json::object{{"tls", args.tls},
                                 {"host", args.host.value_or("0.0.0.0")},
                                 {"port", *args.port},
                                 {"path", *args.path}};
  }
  // Applied after both branches, so a flag wins over the record file: a ttl of 60 in the file with
  // --ttl 300 sends 300. The secret file likewise replaces the file's whole "auth" member.
  if (args.name) body["name"] = *args.name;
  if (args.ttl) body["ttl"] = *args.ttl;
  if (!args.secretFile.empty()) {
    auto [secret, secretError] = ReadSecretFile(args.secretFile);
    if (secretError) return Fail(console, secretError.Message());
    body["auth"] = json::object{{"token", secret}};
  }
  auto [reply, error] =
      CallJson(api, bhttp_verb::post, "/server/add?reply=record", json::serialize(body));
  if (error) return Fail(console, error.Message());
  const json::value record = DataOf(reply);
  if (console.output == Output::Json) {
    PrintJson(console, record);
    return ExitOk;
  }
  const auto* object = record.if_object();
  // The request has already succeeded at this point, so this failure concerns the reply and does
  // not mean that the add was refused.
  if (!object) return Fail(console, "the server's add reply holds no record");
  const std::string name = Field(*object, "name");
  console.out << fmt::format("added tunnel {}{}\n", Field(*object, "id"),
                             name.empty() ? "" : fmt::format(" ({})", name));
  return ExitOk;
}

// Joins two replies by id: the tunnel list gives the rows and their order, the stats give the live
// figures.
int List(ApiClient& api, const Console& console) {
  auto [listed, listError] = ListTunnels(api);
  if (listError) return Fail(console, listError.Message());
  auto [stats, statsError] = ReadStats(api);
  if (statsError) return Fail(console, statsError.Message());
  json::array rows;
  std::vector<std::vector<std::string>> table{
      {"ID", "NAME", "URL", "BACKEND", "PROTECTED", "RELAYS", "BYTES"}};
  for (const auto& entry : listed) {
    if (!entry.is_object()) continue;
    // A copy of the listed record, so JSON output keeps the record's own members and gains the
    // five set below, while the table shows seven columns.
    json::object row = entry.as_object();
    const std::string id = Field(row, "id");
    const json::value* figures = stats.if_contains(id);
    const json::object noFigures;
    // A tunnel without figures still gets a row, read from an empty object. That object is a named
    // local because `f` is a reference to it for the rest of the iteration.
    const json::object& f = figures && figures->is_object() ? figures->as_object() : noFigures;
    row["url"] = Field(f, "url");
    row["backend"] = Field(f, "backend");
    row["protected"] = f.contains("protected") ? f.at("protected") : json::value(false);
    // TCP and UDP are summed into one figure, as are the two directions of traffic: 2 TCP and 1
    // UDP relays show as 3.
    const std::uint64_t relays = Number(f, "active_tcp_relays") + Number(f, "active_udp_relays");
    const std::uint64_t bytes =
        Number(f, "bytes_client_to_backend") + Number(f, "bytes_backend_to_client");
    row["relays"] = relays;
    row["bytes"] = bytes;
    table.push_back({id, Field(row, "name"), Field(row, "url"), Field(row, "backend"),
                     row["protected"].as_bool() ? "yes" : "no", std::to_string(relays),
                     std::to_string(bytes)});
    rows.push_back(std::move(row));
  }
  if (console.output == Output::Json) {
    PrintJson(console, rows);
  } else {
    PrintTable(console, table);
  }
  return ExitOk;
}

// Deletes one tunnel. The mode=close query is added only when `closeRelays` is set; otherwise the
// route goes without a mode and the server's default applies.
int Remove(ApiClient& api, const Console& console, const std::string& tunnel, bool closeRelays) {
  auto [id, resolveError] = ResolveTunnel(api, tunnel);
  if (resolveError) return Fail(console, resolveError.Message());
  const std::string target =
      fmt::format("/server/del/{}{}", Segment(id), closeRelays ? "?mode=close" : "");
  auto [reply, error] = CallJson(api, bhttp_verb::post, target);
  if (error) return Fail(console, error.Message());
  if (console.output == Output::Json) {
    PrintJson(console, json::object{{"deleted", id}});
  } else {
    console.out << fmt::format("deleted tunnel {}{}\n", id,
                               closeRelays ? ", its relays closed" : "");
  }
  return ExitOk;
}

// Lists a tunnel's connections. JSON output passes on the whole reply, while the table picks seven
// members from each entry of "conns" and skips entries that are not objects.
int Conns(ApiClient& api, const Console& console, const std::string& tunnel) {
  auto [id, resolveError] = ResolveTunnel(api, tunnel);
  if (resolveError) return Fail(console, resolveError.Message());
  auto [reply, error] = CallJson(api, bhttp_verb::get, "/server/conns/" + Segment(id));
  if (error) return Fail(console, error.Message());
  if (console.output == Output::Json) {
    PrintJson(console, reply);
    return ExitOk;
  }
  std::vector<std::vector<std::string>> table{
      {"CONN", "CLIENT", "PROTOCOL", "STARTED", "BYTES_IN", "BYTES_OUT", "LAST_ACTIVITY"}};
  const auto* conns = reply.is_object() ? reply.as_object().if_contains("conns") : nullptr;
  // If "conns" is absent or no array, the table has its heading alone and the command still
  // succeeds.
  if (conns && conns->is_array()) {
    for (const auto& conn : conns->as_array()) {
      if (!conn.is_object()) continue;
      const auto& c = conn.as_object();
      table.push_back({Field(c, "id"), Field(c, "client"), Field(c, "protocol"),
                       Field(c, "started_at"), Field(c, "bytes_client_to_backend"),
                       Field(c, "bytes_backend_to_client"), Field(c, "last_activity_at")});
    }
  }
  PrintTable(console, table);
  return ExitOk;
}

// Only the tunnel is resolved; `conn` goes into the route as an identifier, such as the CONN
// column of Conns shows.
int CloseConn(ApiClient& api, const Console& console, const std::string& tunnel,
              const std::string& conn) {
  auto [id, resolveError] = ResolveTunnel(api, tunnel);
  if (resolveError) return Fail(console, resolveError.Message());
  auto [reply, error] = CallJson(
      api, bhttp_verb::post, fmt::format("/server/conns/close/{}/{}", Segment(id), Segment(conn)));
  if (error) return Fail(console, error.Message());
  if (console.output == Output::Json) {
    PrintJson(console, json::object{{"tunnel", id}, {"closed", conn}});
  } else {
    console.out << fmt::format("closed connection {} of tunnel {}\n", conn, id);
  }
  return ExitOk;
}

namespace {

// One Server-Sent Event as a line: its time, its type, then its data's members.
std::string ReadableEvent(std::string_view type, const json::value& data) {
  std::string line;
  // A copy, because "at" is taken out once it has been put at the front and would otherwise appear
  // again among the members. Data that is not an object contributes no members, which leaves the
  // type alone.
  json::object members = data.is_object() ? data.as_object() : json::object{};
  if (const auto* at = members.if_contains("at")) {
    line = Text(at) + " ";
    members.erase("at");
  }
  line += type;
  for (const auto& member : members) {
    fmt::format_to(std::back_inserter(line), " {}={}", std::string_view(member.key()),
                   Text(&member.value()));
  }
  return line;
}

}  // namespace

// Prints server events as they arrive until the stream ends or `count` events have been shown.
// `pending` and `seen` live outside the callback because an event may be split over several pieces
// and the count spans them all.
int Events(ApiClient& api, const Console& console, std::optional<std::uint64_t> count) {
  std::string pending;
  std::uint64_t seen = 0;
  // Each event ends with an empty line; lines beginning with ":" are comments.
  const auto onData = [&](std::string_view piece) {
    pending += piece;
    // One piece may complete several events or none, and an unfinished tail waits in `pending`.
    // With pieces "data: 1\n" and "\ndata: 2\n\n", the first completes nothing, and the second
    // completes both events.
    for (std::size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
      std::istringstream block(pending.substr(0, end));
      pending.erase(0, end + 2);
      // Declared per block so that nothing carries over from the event before; "message" is the
      // type that Server-Sent Events give an event without one.
      std::string line, id, type = "message", data;
      while (std::getline(block, line)) {
        if (line.starts_with("id: ")) id = line.substr(4);
        if (line.starts_with("event: ")) type = line.substr(7);
        if (line.starts_with("data: ")) data = line.substr(6);
      }
      // A block of comments alone, such as a keep-alive, has no data; it is neither printed nor
      // counted.
      if (data.empty()) continue;
      boost::system::error_code ec;
      json::value value = json::parse(data, ec);
      // Data that is not JSON is kept as a JSON string, so the JSON output still carries it.
      if (ec) value = data;
      if (console.output == Output::Json) {
        json::object event{{"event", type}, {"data", value}};
        if (!id.empty()) event["id"] = id;
        PrintJson(console, event);
      } else {
        console.out << ReadableEvent(type, value) << "\n";
      }
      // Flushed per event, so that a reader at the other end of a pipe sees it at once and not
      // when a buffer fills.
      console.out.flush();
      // Checked after printing, so a count of 2 stops right after the second event and drops
      // whatever is still pending. Without a count `seen` stays 0 and the stream runs on.
      if (count && ++seen >= *count) return false;
    }
    return true;
  };
  if (auto error = api.Stream("/events", onData)) {
    return Fail(console, fmt::format("{}: {}", api.Server(), error.Message()));
  }
  return ExitOk;
}

namespace {

// The query a secret route takes for `role`: none for the clients', as before agents.
std::string_view SecretQuery(SecretFor role) {
  return role == SecretFor::Agent ? "?for=agent" : "";
}

std::string_view SecretName(SecretFor role) {
  return role == SecretFor::Agent ? "agent secret" : "secret";
}

}  // namespace

// Asks the server for a token for the given role and prints it with its url, then one line for
// each member of "commands", if the reply has them.
int Mint(ApiClient& api, const Console& console, const std::string& tunnel, SecretFor role) {
  auto [id, resolveError] = ResolveTunnel(api, tunnel);
  if (resolveError) return Fail(console, resolveError.Message());
  auto [reply, error] = CallJson(
      api, bhttp_verb::post, fmt::format("/server/auth/mint/{}{}", Segment(id), SecretQuery(role)));
  if (error) return Fail(console, error.Message());
  const json::value data = DataOf(reply);
  // Data of an unexpected shape is printed as JSON even in text mode, so that the reply is not
  // lost.
  if (console.output == Output::Json || !data.is_object()) {
    PrintJson(console, data);
    return ExitOk;
  }
  const auto& d = data.as_object();
  console.out << fmt::format("token: {}\nurl:   {}\n", Field(d, "token"), Field(d, "url"));
  if (const auto* commands = d.if_contains("commands"); commands && commands->is_object()) {
    for (const auto& command : commands->as_object()) {
      console.out << fmt::format("{}: {}\n", std::string_view(command.key()),
                                 Text(&command.value()));
    }
  }
  return ExitOk;
}

// The secret file is read before the tunnel is resolved, so a missing or empty file fails without
// a request.
int SetSecret(ApiClient& api, const Console& console, const std::string& tunnel,
              const std::string& file, SecretFor role) {
  auto [secret, secretError] = ReadSecretFile(file);
  if (secretError) return Fail(console, secretError.Message());
  auto [id, resolveError] = ResolveTunnel(api, tunnel);
  if (resolveError) return Fail(console, resolveError.Message());
  auto [reply, error] = CallJson(
      api, bhttp_verb::post, fmt::format("/server/auth/set/{}{}", Segment(id), SecretQuery(role)),
      json::serialize(json::object{{"token", secret}}));
  if (error) return Fail(console, error.Message());
  if (console.output == Output::Json) {
    json::object done{{"tunnel", id}, {"protected", true}};
    // The two roles are reported under different member names, so a script can tell which secret
    // was set. The values follow from the call's success; the reply's body is not read.
    if (role == SecretFor::Agent) done = {{"tunnel", id}, {"agents_admitted", true}};
    PrintJson(console, done);
  } else {
    console.out << fmt::format("{} set on tunnel {}\n", SecretName(role), id);
  }
  return ExitOk;
}

// The counterpart of SetSecret, with the same routes by role and the same member names set to
// false.
int RemoveSecret(ApiClient& api, const Console& console, const std::string& tunnel,
                 SecretFor role) {
  auto [id, resolveError] = ResolveTunnel(api, tunnel);
  if (resolveError) return Fail(console, resolveError.Message());
  auto [reply, error] = CallJson(
      api, bhttp_verb::post, fmt::format("/server/auth/del/{}{}", Segment(id), SecretQuery(role)));
  if (error) return Fail(console, error.Message());
  if (console.output == Output::Json) {
    json::object done{{"tunnel", id}, {"protected", false}};
    if (role == SecretFor::Agent) done = {{"tunnel", id}, {"agents_admitted", false}};
    PrintJson(console, done);
  } else {
    console.out << fmt::format("{} removed from tunnel {}\n", SecretName(role), id);
  }
  return ExitOk;
}

// Lists the agents of one tunnel. The reply is expected to be an array itself, not an object
// holding one; anything else gives just the heading.
int Agents(ApiClient& api, const Console& console, const std::string& tunnel) {
  auto [id, resolveError] = ResolveTunnel(api, tunnel);
  if (resolveError) return Fail(console, resolveError.Message());
  auto [reply, error] = CallJson(api, bhttp_verb::get, "/server/agents/" + Segment(id));
  if (error) return Fail(console, error.Message());
  if (console.output == Output::Json) {
    PrintJson(console, reply);
    return ExitOk;
  }
  // A fleet's other instances' agents have an instance and no figures: "-" there.
  std::vector<std::vector<std::string>> table{{"AGENT", "INSTANCE", "ADDRESS", "SINCE", "RELAYS",
                                               "RELAYS_TOTAL", "BYTES_TO_AGENT",
                                               "BYTES_FROM_AGENT"}};
  if (reply.is_array()) {
    for (const auto& agent : reply.as_array()) {
      if (!agent.is_object()) continue;
      const auto& a = agent.as_object();
      // Tells a missing member from one that is present, so an agent whose figure is 0 is not
      // shown as "-".
      const auto shown = [&a](const char* key) {
        return a.contains(key) ? Field(a, key) : std::string("-");
      };
      table.push_back({Field(a, "agent"), shown("instance"), Field(a, "address"), Field(a, "since"),
                       shown("relays"), shown("relays_total"), shown("bytes_to_agent"),
                       shown("bytes_from_agent")});
    }
  }
  PrintTable(console, table);
  return ExitOk;
}

// Has the server probe the tunnel's backend, with optional text to send and to expect. A request
// that succeeds can still report a failed probe, so the exit code comes from the reply's "ok".
int Check(ApiClient& api, const Console& console, const CheckArgs& args) {
  auto [id, resolveError] = ResolveTunnel(api, args.tunnel);
  if (resolveError) return Fail(console, resolveError.Message());
  json::object probe;
  if (args.send) probe["send"] = *args.send;
  if (args.expect) probe["expect"] = *args.expect;
  // Without --send or --expect the request has an empty body, not an empty JSON object.
  auto [reply, error] =
      CallJson(api, bhttp_verb::post,
               fmt::format("/server/check/{}{}", Segment(id), args.udp ? "?proto=udp" : ""),
               probe.empty() ? std::string() : json::serialize(probe));
  if (error) return Fail(console, error.Message());
  const json::value data = DataOf(reply);
  const auto* d = data.if_object();
  // Only the boolean true counts; a missing "ok" or data that is no object gives ExitFailed, in
  // JSON output as well.
  const bool ok = d && d->contains("ok") && d->at("ok") == true;
  if (console.output == Output::Json || !d) {
    PrintJson(console, data);
  } else if (ok) {
    console.out << fmt::format("ok: {} {} answered in {} ms\n", Field(*d, "proto"),
                               Field(*d, "address"), Field(*d, "elapsed_ms"));
  } else {
    console.out << fmt::format("failed: {} {} after {} ms: {}\n", Field(*d, "proto"),
                               Field(*d, "backend"), Field(*d, "elapsed_ms"), Field(*d, "error"));
  }
  return ok ? ExitOk : ExitFailed;
}

// Shows the counters of each tunnel, with the total for deleted tunnels on a line of its own.
int Stats(ApiClient& api, const Console& console) {
  auto [stats, error] = ReadStats(api);
  if (error) return Fail(console, error.Message());
  if (console.output == Output::Json) {
    PrintJson(console, stats);
    return ExitOk;
  }
  std::vector<std::vector<std::string>> table{{"ID", "NAME", "ACCEPTED", "TCP", "UDP", "BYTES_IN",
                                               "BYTES_OUT", "UPGRADE_FAILURES",
                                               "BACKEND_FAILURES"}};
  for (const auto& [id, figures] : stats) {
    // The stats object is keyed by tunnel id except for "deleted_tunnels", which would otherwise
    // appear as a tunnel of that name. It is read separately after the table.
    if (id == "deleted_tunnels" || !figures.is_object()) continue;
    const auto& f = figures.as_object();
    table.push_back({std::string(id), Field(f, "name"), Field(f, "connections_accepted"),
                     Field(f, "active_tcp_relays"), Field(f, "active_udp_relays"),
                     Field(f, "bytes_client_to_backend"), Field(f, "bytes_backend_to_client"),
                     Field(f, "upgrade_failures"), Field(f, "backend_connect_failures")});
  }
  PrintTable(console, table);
  const auto* deleted = stats.if_contains("deleted_tunnels");
  if (deleted && deleted->is_object()) {
    console.out << fmt::format("relays of deleted tunnels: {}\n",
                               Number(deleted->as_object(), "active_relays"));
  }
  return ExitOk;
}

}  // namespace quarl::ctl
