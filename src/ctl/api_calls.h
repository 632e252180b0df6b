// What the subcommands share: calls to the management API and what they print.
#pragma once

#include "ctl/api_client.h"
#include "ctl/commands.h"
#include "stream/error.h"

#include <boost/beast/http/verb.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarl::ctl {

// Says `message` on the console's error stream; returns ExitFailed.
int Fail(const Console& console, std::string_view message);
// `segment` as one path segment of a request target.
std::string Segment(std::string_view segment);
// The reply to a request as JSON; an error status or an error record is a failure carrying the
// server's message.
stream::Result<boost::json::value> CallJson(ApiClient& api, boost::beast::http::verb method,
                                            const std::string& target, std::string body = {});
// The "data" of a success record.
boost::json::value DataOf(const boost::json::value& reply);
void PrintJson(const Console& console, const boost::json::value& value);
// A JSON value as a table cell: strings bare, null and absent empty, the rest as JSON.
std::string Text(const boost::json::value* value);
std::string Field(const boost::json::object& object, std::string_view key);
std::uint64_t Number(const boost::json::object& object, std::string_view key);
// Rows under a header row, columns padded to their widest cell.
void PrintTable(const Console& console, const std::vector<std::vector<std::string>>& rows);
// The server's list of tunnels, and its stats keyed by identifier.
stream::Result<boost::json::array> ListTunnels(ApiClient& api);
stream::Result<boost::json::object> ReadStats(ApiClient& api);
// The identifier of the tunnel named by `tunnel`: an identifier or a tunnel's name.
stream::Result<std::string> ResolveTunnel(ApiClient& api, const std::string& tunnel);
stream::Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace quarl::ctl
