// The opening handshake's key exchange, for both roles.
#pragma once

#include <string>
#include <string_view>

namespace quarl::websocket {

// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key: base64(SHA-1(key + GUID)).
std::string ComputeAcceptKey(std::string_view key);

}  // namespace quarl::websocket
