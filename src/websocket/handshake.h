// The opening handshake's key exchange and header checks, for both roles.
#pragma once

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quarl::websocket {

// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key: base64(SHA-1(key + GUID)).
std::string ComputeAcceptKey(std::string_view key);

// Whether a header's token lists (every field called `name`) hold `token`, compared without
// case: how either side checks Connection, Upgrade and their like.
bool HasToken(const boost::beast::http::fields& headers, boost::beast::http::field name,
              std::string_view token);
bool HasToken(const boost::beast::http::fields& headers, std::string_view name,
              std::string_view token);

// What an endpoint's 101 lists, beside the tunnel subprotocol it selects, of the additions it
// gives: endpoints from before half-close selected the subprotocol too, and a client must not
// end its stream toward one that would not pass the end on.
inline constexpr std::string_view TunnelFeaturesField = "Quarl-Tunnel-Features";
inline constexpr std::string_view HalfCloseFeature = "half-close";

// An agent's connections (docs/protocol.md): the subprotocol they offer and the header that says
// which kind each is, "control" or "data <session>".
inline constexpr std::string_view AgentSubprotocol = "quarl.agent";
inline constexpr std::string_view AgentRoleField = "Quarl-Agent";
// A session names one agent's control connection: 32 lowercase hexadecimal digits.
inline constexpr std::size_t AgentSessionLength = 32;

enum class AgentRole { Control, Data };

struct AgentRoleHeader {
  bool valid = false;  // false: the header is there but says nothing we know
  AgentRole role = AgentRole::Control;
  std::string_view session;  // a data connection's, in the header's text
};

// The Quarl-Agent header's value; nullopt when it is empty (absent).
std::optional<AgentRoleHeader> ParseAgentRole(std::string_view value);
bool IsAgentSession(std::string_view text);

}  // namespace quarl::websocket
