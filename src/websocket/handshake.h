// The opening handshake's key exchange and header checks, for both roles.
#pragma once

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>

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

}  // namespace quarl::websocket
