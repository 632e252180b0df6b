#include "ctl/api_calls.h"

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <sstream>

namespace quarl::ctl {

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
                                     std::string body) {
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

}  // namespace quarl::ctl
