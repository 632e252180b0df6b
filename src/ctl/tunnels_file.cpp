#include "ctl/tunnels_file.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <map>
#include <utility>
#include <variant>

namespace quarl::ctl {

namespace {

namespace json = boost::json;

// What each level of the file may hold.
constexpr std::array<std::string_view, 1> TopKeys = {"tunnels"};
constexpr std::array<std::string_view, 6> TunnelKeys = {"name", "local",       "remote",
                                                        "ttl",  "secret_file", "limits"};
constexpr std::array<std::string_view, 5> LocalKeys = {"tls", "host", "port", "path",
                                                       "proxy_protocol"};
constexpr std::array<std::string_view, 5> RemoteKeys = {"host", "port", "unix", "proxy_protocol",
                                                        "agent"};
constexpr std::array<std::string_view, 4> LimitKeys = {
    "connections", "connections_per_client", "bytes_per_second", "bytes_per_second_per_connection"};
// Keys under which a secret would be written into the file itself.
constexpr std::array<std::string_view, 4> LiteralSecretKeys = {"auth", "token", "secret",
                                                               "secret_sha256"};

// A node without a place (the empty document's) is on the first line.
int LineOf(const YAML::Node& node) {
  return std::max(node.Mark().line, 0) + 1;
}

struct Fault {
  int line;
  std::string why;
};

// A plain scalar as YAML's core schema reads it; a quoted one is always text.
json::value ScalarToJson(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  if (node.Tag() == "!") return json::value(text);
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return nullptr;
  }
  std::int64_t number = 0;
  const char* begin = text.data() + (text.front() == '+' ? 1 : 0);
  const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), number);
  if (ec == std::errc() && end == text.data() + text.size()) return number;
  return json::value(text);
}

json::value ToJson(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      return ScalarToJson(node);
    case YAML::NodeType::Sequence: {
      json::array items;
      for (const auto& item : node) items.push_back(ToJson(item));
      return items;
    }
    case YAML::NodeType::Map: {
      json::object members;
      for (const auto& member : node) members[member.first.Scalar()] = ToJson(member.second);
      return members;
    }
    default:
      return nullptr;
  }
}

template <std::size_t N>
bool Known(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

template <std::size_t N>
std::string Listed(const std::array<std::string_view, N>& keys) {
  return fmt::format("{}", fmt::join(keys, ", "));
}

// A mapping whose keys are all among `keys`; `where` names it in the fault.
template <std::size_t N>
std::optional<Fault> CheckMap(const YAML::Node& node, std::string_view where,
                              const std::array<std::string_view, N>& keys) {
  if (!node.IsMap()) return Fault{LineOf(node), fmt::format("{} must be a mapping", where)};
  for (const auto& member : node) {
    if (!member.first.IsScalar()) {
      return Fault{LineOf(member.first), fmt::format("{}: a key must be a plain word", where)};
    }
    const std::string& key = member.first.Scalar();
    if (Known(keys, key)) continue;
    if (Known(LiteralSecretKeys, key)) {
      return Fault{LineOf(member.first),
                   fmt::format("{}: a secret may not be written in the file ({}); put it in a "
                               "file of its own and name that with secret_file: PATH",
                               where, key)};
    }
    return Fault{LineOf(member.first),
                 fmt::format("{}: unknown key \"{}\" (known: {})", where, key, Listed(keys))};
  }
  return std::nullopt;
}

std::variant<DesiredTunnel, Fault> ReadTunnel(const YAML::Node& node, std::size_t position,
                                              const std::filesystem::path& folder) {
  const std::string where = fmt::format("tunnel {}", position);
  if (auto fault = CheckMap(node, where, TunnelKeys)) return *fault;
  // Other kinds of value are the binder's to refuse, as the server would.
  if (node["local"] && node["local"].IsMap()) {
    if (auto fault = CheckMap(node["local"], where + ".local", LocalKeys)) return *fault;
  }
  if (node["remote"] && node["remote"].IsMap()) {
    if (auto fault = CheckMap(node["remote"], where + ".remote", RemoteKeys)) return *fault;
  }
  if (node["limits"] && node["limits"].IsMap()) {
    if (auto fault = CheckMap(node["limits"], where + ".limits", LimitKeys)) return *fault;
  }
  const YAML::Node name = node["name"];
  if (!name || !name.IsScalar()) {
    return Fault{LineOf(node), fmt::format("{}: every tunnel in the file needs a name", where)};
  }
  json::object record;
  for (const char* key : {"name", "local", "remote", "ttl", "limits"}) {
    if (node[key]) record[key] = ToJson(node[key]);
  }
  // Names are always text, even one that reads as a number.
  record["name"] = name.Scalar();
  management::BindResult bound = management::BindWebsocketTunnelServer(json::value(record));
  const std::string named = fmt::format("tunnel \"{}\"", name.Scalar());
  if (bound.error) return Fault{LineOf(node), fmt::format("{}: {}", named, *bound.error)};
  if (bound.record.Local.Port == 0) {
    return Fault{LineOf(node), fmt::format("{}: local.port: a tunnel kept in a file needs a port "
                                           "of its own, not 0",
                                           named)};
  }
  DesiredTunnel tunnel;
  tunnel.record = std::move(bound.record);
  tunnel.ttl = record.contains("ttl") ? record["ttl"] : json::value(nullptr);
  tunnel.line = LineOf(node);
  if (const YAML::Node secretFile = node["secret_file"]) {
    if (!secretFile.IsScalar() || secretFile.Scalar().empty()) {
      return Fault{LineOf(secretFile), fmt::format("{}: secret_file must be a path", named)};
    }
    std::filesystem::path path(secretFile.Scalar());
    tunnel.secretFile = (path.is_absolute() ? path : folder / path).lexically_normal().string();
  }
  return tunnel;
}

}  // namespace

stream::Result<std::vector<DesiredTunnel>> ParseTunnelsFile(std::string_view text,
                                                            const std::string& fileName) {
  const auto fail = [&fileName](int line, std::string_view why) {
    return stream::InvalidInput(fmt::format("{}:{}: {}", fileName, line, why));
  };
  YAML::Node top;
  try {
    top = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return fail(e.mark.line + 1, e.msg);
  }
  if (!top.IsMap()) return fail(LineOf(top), "expected \"tunnels:\" and a list");
  try {
    if (auto fault = CheckMap(top, "the file", TopKeys)) return fail(fault->line, fault->why);
    const YAML::Node list = std::as_const(top)["tunnels"];
    if (!list) return fail(LineOf(top), "no \"tunnels:\" list");
    if (!list.IsSequence() && !list.IsNull()) {
      return fail(LineOf(list), "\"tunnels:\" must be a list");
    }
    const std::filesystem::path folder = std::filesystem::path(fileName).parent_path();
    std::vector<DesiredTunnel> tunnels;
    std::map<std::string, int> lines;  // each name's line
    std::size_t position = 0;
    for (const auto& item : list) {
      auto read = ReadTunnel(item, ++position, folder);
      if (auto* fault = std::get_if<Fault>(&read)) return fail(fault->line, fault->why);
      auto& tunnel = std::get<DesiredTunnel>(read);
      const auto [first, fresh] = lines.emplace(*tunnel.record.Name, tunnel.line);
      if (!fresh) {
        return fail(tunnel.line, fmt::format("the name \"{}\" is given twice (first on line {})",
                                             *tunnel.record.Name, first->second));
      }
      tunnels.push_back(std::move(tunnel));
    }
    return tunnels;
  } catch (const YAML::Exception& e) {
    return fail(e.mark.line + 1, e.msg);
  }
}

boost::json::object AddBody(const DesiredTunnel& tunnel, const std::optional<std::string>& secret) {
  json::object body = management::ToJson(tunnel.record).as_object();
  if (!tunnel.ttl.is_null()) body["ttl"] = tunnel.ttl;
  if (secret) body["auth"] = json::object{{"token", *secret}};
  return body;
}

}  // namespace quarl::ctl
