/*
 * Builds the stream's errors from two categories, one for our own kinds and one whose values are
 * close codes. An error is recognised by category and value together, since the number alone could
 * belong to either. The reason is kept only in the message text, so TunnelFailureReason has to cut
 * it back out of what CloseError composed.
 */
#include "websocket/errors.h"

#include <fmt/format.h>

namespace quarl::websocket {

namespace {

// Each label brings its own leading space, so an unlisted code such as 4001 adds nothing and the
// text stays "websocket: close 4001".
std::string_view CloseLabel(int code) {
  switch (code) {
    case 1000:
      return " (normal)";
    case 1001:
      return " (going away)";
    case 1002:
      return " (protocol error)";
    case 1003:
      return " (unsupported data)";
    case 1005:
      return " (no status)";
    case 1006:
      return " (abnormal closure)";
    case 1007:
      return " (invalid payload data)";
    case 1008:
      return " (policy violation)";
    case 1009:
      return " (message too big)";
    case 1010:
      return " (mandatory extension missing)";
    case 1011:
      return " (internal server error)";
    case 1015:
      return " (TLS handshake error)";
    default:
      return "";
  }
}

}  // namespace

const boost::system::error_category& WebsocketCategory() {
  static const stream::Category category("quarl.websocket", [](int value) -> std::string {
    switch (static_cast<Errc>(value)) {
      case Errc::CloseSent:
        return "websocket: close sent";
      case Errc::Protocol:
        return "websocket: protocol error";
      case Errc::ReadLimit:
        return "websocket: read limit exceeded";
    }
    // Reached by a value outside Errc, which the cast lets through.
    return "websocket: unknown error";
  });
  return category;
}

const boost::system::error_category& CloseCategory() {
  // Built once, on first use; the category comparisons in IsNormalClosure and TunnelFailureReason
  // rely on close errors sharing this instance.
  static const stream::Category category("quarl.websocket.close", [](int code) {
    return fmt::format("websocket: close {}{}", code, CloseLabel(code));
  });
  return category;
}

stream::Error MakeError(Errc e) {
  return stream::error_code(static_cast<int>(e), WebsocketCategory());
}

stream::Error ProtocolError(std::string_view reason) {
  return stream::Error(stream::error_code(static_cast<int>(Errc::Protocol), WebsocketCategory()),
                       fmt::format("websocket: {}", reason));
}

stream::Error CloseError(int code, std::string_view reason) {
  stream::error_code ec(code, CloseCategory());
  if (reason.empty()) return ec;
  return stream::Error(ec, fmt::format("{}: {}", ec.message(), reason));
}

bool IsNormalClosure(const stream::Error& error) {
  return error.Code().category() == CloseCategory() && error.Code().value() == 1000;
}

std::optional<std::string> TunnelFailureReason(const stream::Error& error) {
  const auto& code = error.Code();
  if (code.category() != CloseCategory() || code.value() < 4000 || code.value() > 4999)
    return std::nullopt;
  // CloseError's text: the code's own, then ": " and the reason.
  const std::string message = error.Message();
  const std::size_t prefix = code.message().size() + 2;
  // For "websocket: close 4001: relay lost" the code's own text has 21 characters, so prefix is 23
  // and "relay lost" remains. A close without a reason is shorter than prefix and gives an empty
  // string, which differs from nullopt: the code was still in the private range.
  return message.size() > prefix ? message.substr(prefix) : std::string();
}

}  // namespace quarl::websocket
