// The management API's records: the tunnel server record, its JSON forms, and the reply record.
#pragma once

#include "proxy_protocol/header.h"
#include "tunnel/traffic_limits.h"
#include "websocket/ws_config.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarl::management {

// What an operator sends to add a tunnel server, and what the list shows of it.
struct WebsocketTunnelServer {
  // An operator's unique name for the tunnel; records added without one have none.
  std::optional<std::string> Name;
  websocket::WSConfig Local;
  struct RemoteAddr {
    std::string Host;
    std::int64_t Port = 0;
    // "v1" or "v2": the PROXY protocol header each relay sends the backend first (UDP relays
    // need "v2"); kept as sent, none when not sent.
    std::optional<std::string> ProxyProtocol = std::nullopt;
    // "unix": a Unix stream socket's path in place of host and port; TCP relays only.
    std::optional<std::string> Unix = std::nullopt;
    // "agent": true in place of an address: the backend is whichever agents have dialled in to
    // the tunnel's endpoint (docs/protocol.md); false is as absent.
    bool Agent = false;
  } Remote;
  // "limits": what the tunnel may take at most (connections, bandwidth); set only when the
  // record bounds something, and shown only then.
  std::optional<tunnel::TrafficLimits> Limits;
};

// The longest text a record's fields and a tunnel secret may hold, in bytes: a DNS name's 253
// for either host; a path and a secret far beyond any real one, yet small enough for every log
// line and list entry that shows them. A name is bounded by CheckTunnelName.
inline constexpr std::size_t LongestHost = 253;
inline constexpr std::size_t LongestPath = 1024;
inline constexpr std::size_t LongestSecret = 1024;
// A Unix socket path fills sockaddr_un's sun_path with its terminating NUL.
inline constexpr std::size_t LongestUnixPath = 107;

// The outcome of binding a request body: the record, or the text of the first fault.
struct BindResult {
  WebsocketTunnelServer record;
  // "auth":{"token":...}: the secret the endpoint will ask of every handshake. Never part of
  // the record, so no list or stats ever shows it.
  std::optional<std::string> authToken;
  // "ttl": how long the tunnel lives ("90s", "2m", or a number of seconds); it then deletes
  // itself, cutting its relays.
  std::optional<std::chrono::milliseconds> ttl;
  std::optional<std::string> error;
};

// Reads the first JSON value of `body` into a record. Keys match exactly, else ignoring case;
// unknown keys are skipped; null or a missing key leaves the zero value.
BindResult BindWebsocketTunnelServer(std::string_view body);
// The same, from a parsed value.
BindResult BindWebsocketTunnelServer(const boost::json::value& value);

// The body of a request that sets a tunnel's secret: {"token":"<secret>"}.
struct SecretBindResult {
  std::string token;
  std::optional<std::string> error;
};
SecretBindResult BindTunnelSecret(std::string_view body);

// The body of a UDP backend check, {"send":"<text>","expect":"<text>"}: both optional, an empty
// body too. Nothing to send sends an empty datagram; "expect" waits for that reply.
struct UdpProbeBindResult {
  std::string send;
  std::optional<std::string> expect;
  std::optional<std::string> error;
};
UdpProbeBindResult BindUdpProbe(std::string_view body);

// Why `name` cannot name a tunnel (1 to 64 of A-Z a-z 0-9 . _ -), or nothing when it can.
std::optional<std::string> CheckTunnelName(std::string_view name);

// The PROXY protocol version the record asks its relays to send the backend, if any.
std::optional<proxy_protocol::Version> BackendProxyProtocol(const WebsocketTunnelServer& server);

// The backend's "host:port", or "unix:/path" for a Unix socket: as the tunnel server reads it,
// and the backend's name in lists, stats and metrics.
std::string BackendAddress(const WebsocketTunnelServer& server);

// {"connections":..,"connections_per_client":..,"bytes_per_second":..,
// "bytes_per_second_per_connection":..}, each only when it bounds something.
boost::json::object LimitsToJson(const tunnel::TrafficLimits& limits);

// {"local":{"tls":..,"host":..,"port":..,"path":..},"remote":{"host":..,"port":..}}, with
// "name" first when the record has one, "remote":{"unix":..} for a Unix socket backend,
// "remote":{"agent":true} for an agent tunnel,
// "proxy_protocol" in either part when it was sent and "limits" last when it has them.
boost::json::value ToJson(const WebsocketTunnelServer& server);
// A registry entry: "id" first (null for one not made yet), then the record's members at the
// same level.
boost::json::value EntryToJson(std::optional<std::string_view> id,
                               const WebsocketTunnelServer& server);

// The reply of the add and delete routes.
struct Response {
  std::string Status;
  std::string Message;
  std::optional<boost::json::value> Data;
};

Response NewSuccessResponse(boost::json::value data);
Response NewErrorResponseWithMessage(std::string message);

// {"status":..,"message":..,"data":..}, data null when there is none.
boost::json::value ToJson(const Response& response);

}  // namespace quarl::management
