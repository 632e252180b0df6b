// The WebSocket stream's errors: close errors carry the peer's code, the others our own kinds.
#pragma once

#include "stream/error.h"

#include <optional>
#include <string>
#include <string_view>

namespace quarl::websocket {

enum class Errc {
  CloseSent = 1,  // "websocket: close sent"
  Protocol,       // a protocol violation; the text names it
  ReadLimit,      // "websocket: read limit exceeded"
};

const boost::system::error_category& WebsocketCategory();
// Values are close status codes; the text adds the label and the reason.
const boost::system::error_category& CloseCategory();

stream::Error MakeError(Errc e);
stream::Error ProtocolError(std::string_view reason);
// "websocket: close <code>[ (label)][: reason]"
stream::Error CloseError(int code, std::string_view reason);

// The peer closed with status 1000, with or without a reason.
bool IsNormalClosure(const stream::Error& error);

// The reason text of a close with a status of the private range (4000-4999), by which a server
// of the tunnel subprotocol says why a relay failed; nullopt for any other error.
std::optional<std::string> TunnelFailureReason(const stream::Error& error);

}  // namespace quarl::websocket
