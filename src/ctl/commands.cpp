#include "ctl/commands.h"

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

namespace {

namespace json = boost::json;
using bhttp_verb = boost::beast::http::verb;

int Fail(const Console& console, std::string_view message) {
  console.err << "quarlctl: " << message << "\n";
  return ExitFailed;
}

// `segment` as one path segment of a request target.
std::string Segment(std::string_view segment) {
  return boost::urls::encode(segment, boost::urls::pchars);
}

// The reply to a request as JSON; an error status or an error record is a failure carrying the
// server's message.
stream::Result<json::value> CallJson(ApiClient& api, bhttp_verb method, const std::string& target,
                                     std::string body = {}) {
  auto [reply, error] = api.Call(method, target, std::move(body));
  if (error) return stream::InvalidInput(fmt::format("{}: {}", api.Server(), error.Message()));
  boost::system::error_code ec;
  json::value value = json::parse(reply.body, ec);
  const json::object* record = ec ? nullptr : value.if_object();
  const json::value* status = record ? record->if_contains("status") : nullptr;
  const bool errorRecord = status && status->is_string() && status->get_string() == "error";
  if (reply.status >= 400 || errorRecord) {
    const json::value* message = errorRecord ? record->if_contains("message") : nullptr;
    std::string text = message && message->is_string() ? std::string(message->get_string())
                                                       : reply.body.substr(0, 300);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return stream::InvalidInput(fmt::format("{} (HTTP {})", text, reply.status));
  }
  if (ec) return stream::InvalidInput(fmt::format("{} sent no JSON: {}", target, ec.message()));
  return value;
}

// The "data" of a success record.
json::value DataOf(const json::value& reply) {
  const auto* record = reply.if_object();
  const auto* data = record ? record->if_contains("data") : nullptr;
  return data ? *data : json::value(nullptr);
}

void PrintJson(const Console& console, const json::value& value) {
  console.out << json::serialize(value) << "\n";
}

std::string Text(const json::value* value) {
  if (!value || value->is_null()) return "";
  if (value->is_string()) return std::string(value->get_string());
  if (value->is_double()) return fmt::format("{}", value->get_double());
  return json::serialize(*value);
}

std::string Field(const json::object& object, std::string_view key) {
  return Text(object.if_contains(key));
}

std::uint64_t Number(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (value && value->is_uint64()) return value->get_uint64();
  if (value && value->is_int64() && value->get_int64() > 0) return value->get_int64();
  return 0;
}

// Columns padded to their widest cell, two spaces apart.
void PrintTable(const Console& console, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += i + 1 == row.size() ? row[i] : fmt::format("{:<{}}  ", row[i], widths[i]);
    }
    console.out << line << "\n";
  }
}

stream::Result<json::array> ListTunnels(ApiClient& api) {
  auto [listed, error] = CallJson(api, bhttp_verb::get, "/server/list");
  if (error) return error;
  if (!listed.is_array()) return stream::InvalidInput("/server/list sent no list");
  return std::move(listed.as_array());
}

stream::Result<json::object> ReadStats(ApiClient& api) {
  auto [stats, error] = CallJson(api, bhttp_verb::get, "/server/stats");
  if (error) return error;
  if (!stats.is_object()) return stream::InvalidInput("/server/stats sent no object");
  return std::move(stats.as_object());
}

// The identifier of the tunnel `tunnel` names: an identifier the server lists, or the name of
// one of its tunnels.
stream::Result<std::string> ResolveTunnel(ApiClient& api, const std::string& tunnel) {
  auto [listed, error] = ListTunnels(api);
  if (error) return error;
  for (const auto& entry : listed) {
    if (entry.is_object() && Field(entry.as_object(), "id") == tunnel) return tunnel;
  }
  for (const auto& entry : listed) {
    const auto* object = entry.if_object();
    const auto* name = object ? object->if_contains("name") : nullptr;
    if (name && name->is_string() && name->get_string() == tunnel) return Field(*object, "id");
  }
  return stream::InvalidInput(fmt::format("no tunnel with id or name \"{}\"", tunnel));
}

stream::Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return stream::InvalidInput(fmt::format("cannot read {}", path));
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

stream::Result<std::string> ReadSecretFile(const std::string& path) {
  std::ifstream file(path);
  if (!file) return stream::InvalidInput(fmt::format("cannot read the secret file {}", path));
  std::string secret;
  std::getline(file, secret);
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  if (secret.empty()) return stream::InvalidInput(fmt::format("the secret file {} is empty", path));
  return secret;
}

int Add(ApiClient& api, const Console& console, const AddArgs& args) {
  json::object body;
  if (!args.recordFile.empty()) {
    if (args.host || args.port || args.path || args.backend || args.tls) {
      return Fail(console, "-f takes only --name, --ttl and --secret-file beside it");
    }
    auto [text, readError] = ReadWholeFile(args.recordFile);
    if (readError) return Fail(console, readError.Message());
    boost::system::error_code ec;
    json::value record = json::parse(text, ec);
    if (ec || !record.is_object()) {
      return Fail(console, fmt::format("{}: not a JSON object{}", args.recordFile,
                                       ec ? ": " + ec.message() : ""));
    }
    body = std::move(record.as_object());
  } else {
    if (!args.port || !args.path || !args.backend) {
      return Fail(console, "add needs --port, --path and --backend (or -f record.json)");
    }
    auto [backend, backendError] = stream::SplitHostPort(*args.backend);
    if (backendError || backend.host.empty()) {
      return Fail(console, fmt::format("--backend \"{}\": expected host:port", *args.backend));
    }
    body["local"] = json::object{{"tls", args.tls},
                                 {"host", args.host.value_or("0.0.0.0")},
                                 {"port", *args.port},
                                 {"path", *args.path}};
    body["remote"] = json::object{{"host", backend.host}, {"port", backend.port}};
  }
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
  if (!object) return Fail(console, "the server's add reply holds no record");
  const std::string name = Field(*object, "name");
  console.out << fmt::format("added tunnel {}{}\n", Field(*object, "id"),
                             name.empty() ? "" : fmt::format(" ({})", name));
  return ExitOk;
}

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
    json::object row = entry.as_object();
    const std::string id = Field(row, "id");
    const json::value* figures = stats.if_contains(id);
    const json::object noFigures;
    const json::object& f = figures && figures->is_object() ? figures->as_object() : noFigures;
    row["url"] = Field(f, "url");
    row["backend"] = Field(f, "backend");
    row["protected"] = f.contains("protected") ? f.at("protected") : json::value(false);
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

int Events(ApiClient& api, const Console& console, std::optional<std::uint64_t> count) {
  std::string pending;
  std::uint64_t seen = 0;
  // Each event ends with an empty line; lines beginning with ":" are comments.
  const auto onData = [&](std::string_view piece) {
    pending += piece;
    for (std::size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
      std::istringstream block(pending.substr(0, end));
      pending.erase(0, end + 2);
      std::string line, id, type = "message", data;
      while (std::getline(block, line)) {
        if (line.starts_with("id: ")) id = line.substr(4);
        if (line.starts_with("event: ")) type = line.substr(7);
        if (line.starts_with("data: ")) data = line.substr(6);
      }
      if (data.empty()) continue;
      boost::system::error_code ec;
      json::value value = json::parse(data, ec);
      if (ec) value = data;
      if (console.output == Output::Json) {
        json::object event{{"event", type}, {"data", value}};
        if (!id.empty()) event["id"] = id;
        PrintJson(console, event);
      } else {
        console.out << ReadableEvent(type, value) << "\n";
      }
      console.out.flush();
      if (count && ++seen >= *count) return false;
    }
    return true;
  };
  if (auto error = api.Stream("/events", onData)) {
    return Fail(console, fmt::format("{}: {}", api.Server(), error.Message()));
  }
  return ExitOk;
}

int Mint(ApiClient& api, const Console& console, const std::string& tunnel) {
  auto [id, resolveError] = ResolveTunnel(api, tunnel);
  if (resolveError) return Fail(console, resolveError.Message());
  auto [reply, error] = CallJson(api, bhttp_verb::post, "/server/auth/mint/" + Segment(id));
  if (error) return Fail(console, error.Message());
  const json::value data = DataOf(reply);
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

int SetSecret(ApiClient& api, const Console& console, const std::string& tunnel,
              const std::string& file) {
  auto [secret, secretError] = ReadSecretFile(file);
  if (secretError) return Fail(console, secretError.Message());
  auto [id, resolveError] = ResolveTunnel(api, tunnel);
  if (resolveError) return Fail(console, resolveError.Message());
  auto [reply, error] = CallJson(api, bhttp_verb::post, "/server/auth/set/" + Segment(id),
                                 json::serialize(json::object{{"token", secret}}));
  if (error) return Fail(console, error.Message());
  if (console.output == Output::Json) {
    PrintJson(console, json::object{{"tunnel", id}, {"protected", true}});
  } else {
    console.out << fmt::format("secret set on tunnel {}\n", id);
  }
  return ExitOk;
}

int RemoveSecret(ApiClient& api, const Console& console, const std::string& tunnel) {
  auto [id, resolveError] = ResolveTunnel(api, tunnel);
  if (resolveError) return Fail(console, resolveError.Message());
  auto [reply, error] = CallJson(api, bhttp_verb::post, "/server/auth/del/" + Segment(id));
  if (error) return Fail(console, error.Message());
  if (console.output == Output::Json) {
    PrintJson(console, json::object{{"tunnel", id}, {"protected", false}});
  } else {
    console.out << fmt::format("secret removed from tunnel {}\n", id);
  }
  return ExitOk;
}

int Check(ApiClient& api, const Console& console, const CheckArgs& args) {
  auto [id, resolveError] = ResolveTunnel(api, args.tunnel);
  if (resolveError) return Fail(console, resolveError.Message());
  json::object probe;
  if (args.send) probe["send"] = *args.send;
  if (args.expect) probe["expect"] = *args.expect;
  auto [reply, error] =
      CallJson(api, bhttp_verb::post,
               fmt::format("/server/check/{}{}", Segment(id), args.udp ? "?proto=udp" : ""),
               probe.empty() ? std::string() : json::serialize(probe));
  if (error) return Fail(console, error.Message());
  const json::value data = DataOf(reply);
  const auto* d = data.if_object();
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

namespace {

// What became of one step: done (or checked), or why not.
struct Outcome {
  const Step* step;
  std::string id;  // the tunnel's identifier after the step
  std::optional<std::string> error;
};

std::string StepLine(const Step& step, const Outcome& outcome, bool dryRun) {
  const std::string id = step.id.empty() ? "" : fmt::format(" (id {})", step.id);
  switch (step.kind) {
    case Step::Kind::Add:
      if (dryRun) return fmt::format("add {}: checked by the server's dry run", step.name);
      return fmt::format("added {} (id {})", step.name, outcome.id);
    case Step::Kind::Recreate:
      if (dryRun) {
        return fmt::format(
            "re-create {}{}: its record changed, and a changed record needs a new "
            "endpoint: delete, then add",
            step.name, id);
      }
      return fmt::format(
          "re-created {}: its record changed, and a changed record needs a new "
          "endpoint: deleted id {}, added id {}",
          step.name, step.id, outcome.id);
    case Step::Kind::SetSecret:
      return fmt::format("{} {}{}: from its secret_file",
                         dryRun ? "set the secret of" : "secret set on", step.name, id);
    case Step::Kind::RemoveSecret:
      return fmt::format("{} {}{}: the file gives no secret_file",
                         dryRun ? "remove the secret of" : "secret removed from", step.name, id);
    case Step::Kind::Delete:
      return fmt::format("{} {}{}: not in the file", dryRun ? "delete" : "deleted", step.name, id);
    case Step::Kind::Keep:
      return fmt::format("left alone: {}{}: not in the file (--prune deletes it)", step.name, id);
    case Step::Kind::Unchanged:
      return fmt::format("unchanged: {}{}", step.name, id);
  }
  return {};
}

// Deletes first, so that a tunnel taking over a deleted one's port or name can be added.
int Order(const Step& step) {
  return step.kind == Step::Kind::Delete ? 0 : 1;
}

}  // namespace

int Apply(ApiClient& api, const Console& console, const ApplyArgs& args) {
  auto [text, readError] = ReadWholeFile(args.file);
  if (readError) return Fail(console, readError.Message());
  auto [desired, parseError] = ParseTunnelsFile(text, args.file);
  if (parseError) return Fail(console, parseError.Message());
  // Every secret is read before anything changes.
  std::vector<std::optional<std::string>> secrets;
  for (const auto& tunnel : desired) {
    if (!tunnel.secretFile) {
      secrets.emplace_back();
      continue;
    }
    auto [secret, secretError] = ReadSecretFile(*tunnel.secretFile);
    if (secretError) {
      return Fail(console, fmt::format("{}:{}: tunnel \"{}\": {}", args.file, tunnel.line,
                                       *tunnel.record.Name, secretError.Message()));
    }
    secrets.emplace_back(std::move(secret));
  }
  const auto secretOf = [&](const DesiredTunnel& tunnel) {
    return secrets[static_cast<std::size_t>(&tunnel - desired.data())];
  };
  auto [listed, listError] = ListTunnels(api);
  if (listError) return Fail(console, listError.Message());
  auto [stats, statsError] = ReadStats(api);
  if (statsError) return Fail(console, statsError.Message());
  std::vector<Step> steps = PlanApply(desired, listed, stats, args.prune);
  std::stable_sort(steps.begin(), steps.end(),
                   [](const Step& a, const Step& b) { return Order(a) < Order(b); });

  const auto add = [&](const Step& step, std::string_view query) -> stream::Result<std::string> {
    auto [reply, error] =
        CallJson(api, bhttp_verb::post, fmt::format("/server/add?{}", query),
                 json::serialize(AddBody(*step.desired, secretOf(*step.desired))));
    if (error) return error;
    const json::value data = DataOf(reply);
    return data.is_object() ? Field(data.as_object(), "id") : std::string();
  };
  const auto post = [&](const std::string& target, std::string body = {}) -> stream::Error {
    return CallJson(api, bhttp_verb::post, target, std::move(body)).error;
  };

  std::vector<Outcome> outcomes;
  bool failed = false;
  for (const Step& step : steps) {
    Outcome outcome{&step, step.id, std::nullopt};
    stream::Error error;
    switch (step.kind) {
      case Step::Kind::Add:
        if (args.dryRun) {
          error = add(step, "dry_run=1").error;
        } else {
          auto [id, addError] = add(step, "reply=record");
          outcome.id = id;
          error = addError;
        }
        break;
      case Step::Kind::Recreate:
        if (args.dryRun) break;  // its port is its own until the delete: no dry run can tell
        if ((error = post("/server/del/" + Segment(step.id)))) break;
        if (auto [id, addError] = add(step, "reply=record"); addError) {
          error = stream::InvalidInput(
              fmt::format("deleted id {}, but the add failed: {}", step.id, addError.Message()));
        } else {
          outcome.id = id;
        }
        break;
      case Step::Kind::SetSecret:
        if (!args.dryRun) {
          error = post("/server/auth/set/" + Segment(step.id),
                       json::serialize(json::object{{"token", *secretOf(*step.desired)}}));
        }
        break;
      case Step::Kind::RemoveSecret:
        if (!args.dryRun) error = post("/server/auth/del/" + Segment(step.id));
        break;
      case Step::Kind::Delete:
        if (!args.dryRun) error = post("/server/del/" + Segment(step.id));
        break;
      case Step::Kind::Keep:
      case Step::Kind::Unchanged:
        break;
    }
    if (error) outcome.error = error.Message();
    outcomes.push_back(std::move(outcome));
    failed = failed || error;
    // A change that failed stops the apply; a dry run goes on to check every add.
    if (error && !args.dryRun) break;
  }

  if (console.output == Output::Json) {
    json::array list;
    for (const auto& outcome : outcomes) {
      json::object item{{"action", KindName(outcome.step->kind)},
                        {"name", outcome.step->name},
                        {"ok", !outcome.error}};
      if (!outcome.id.empty()) item["id"] = outcome.id;
      if (!outcome.step->id.empty() && outcome.step->id != outcome.id) {
        item["previous_id"] = outcome.step->id;
      }
      if (!outcome.step->changes.empty()) {
        item["changes"] = json::value_from(outcome.step->changes);
      }
      if (outcome.error) item["error"] = *outcome.error;
      list.push_back(std::move(item));
    }
    PrintJson(console, json::object{{"dry_run", args.dryRun}, {"steps", std::move(list)}});
  } else {
    std::size_t counts[7] = {};
    for (const auto& outcome : outcomes) {
      const Step& step = *outcome.step;
      if (outcome.error) {
        console.out << fmt::format("failed to {} {}: {}\n", KindName(step.kind), step.name,
                                   *outcome.error);
        continue;
      }
      ++counts[static_cast<int>(step.kind)];
      console.out << StepLine(step, outcome, args.dryRun) << "\n";
      for (const auto& change : step.changes) console.out << "    " << change << "\n";
    }
    using K = Step::Kind;
    const auto n = [&counts](K kind) { return counts[static_cast<int>(kind)]; };
    const char* summary =
        args.dryRun
            ? "{} to add, {} to re-create, {} to delete, {} secrets to change, {} unchanged\n"
            : "{} added, {} re-created, {} deleted, {} secrets changed, {} unchanged\n";
    console.out << fmt::format(fmt::runtime(summary), n(K::Add), n(K::Recreate), n(K::Delete),
                               n(K::SetSecret) + n(K::RemoveSecret), n(K::Unchanged));
  }
  if (failed && !args.dryRun && outcomes.size() < steps.size()) {
    console.err << fmt::format("quarlctl: stopped after the first failure; {} step(s) not done\n",
                               steps.size() - outcomes.size());
  }
  return failed ? ExitFailed : ExitOk;
}

}  // namespace quarl::ctl
