/*
 * Turns control messages into single JSON lines and back, and cuts an incoming byte stream into
 * such lines. ParseControlLine checks the members a known type needs before it hands a message
 * out, while EncodeControlLine writes what it is given unchecked. LineReader::NextMessage chains
 * Next and ParseControlLine, so a bad frame and bad content reach the caller the same way, both
 * made by Malformed and told apart from the source's own errors by IsMalformed.
 */
#include "agent/control_message.h"

#include "websocket/handshake.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <array>

namespace quarl::agent {

namespace json = boost::json;

namespace {

// Identifiers of checks and texts of errors: far beyond what either side writes.
constexpr std::size_t LongestCheckId = 64;
constexpr std::size_t LongestErrorText = 1024;

// Null for a missing key and for a value of another type alike, so {"id": 7} is refused just as a
// line with no id is.
const json::string* StringMember(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value ? value->if_string() : nullptr;
}

stream::Error Malformed(std::string_view why) {
  return stream::InvalidInput(std::string("agent control message: ") + std::string(why));
}

}  // namespace

ControlMessage Welcome(std::string session) {
  ControlMessage message;
  message.type = MessageType::Welcome;
  message.session = std::move(session);
  return message;
}

ControlMessage OpenMore(int count) {
  ControlMessage message;
  message.type = MessageType::Open;
  message.count = count;
  return message;
}

ControlMessage CheckTarget(std::string id) {
  ControlMessage message;
  message.type = MessageType::Check;
  message.id = std::move(id);
  return message;
}

ControlMessage Checked(std::string id, std::optional<std::string> error) {
  ControlMessage message;
  message.type = MessageType::Checked;
  message.id = std::move(id);
  message.error = std::move(error);
  return message;
}

stream::Result<ControlMessage> ParseControlLine(std::string_view line) {
  boost::system::error_code ec;
  json::value parsed = json::parse(line, ec);
  if (ec) return Malformed(ec.message());
  const auto* object = parsed.if_object();
  if (!object) return Malformed("not an object");
  const auto* type = StringMember(*object, "type");
  if (!type) return Malformed("no type");
  // The type starts as Unknown, so a type that matches no branch below leaves the message as it is
  // and is no error.
  ControlMessage message;
  if (*type == "welcome") {
    const auto* session = StringMember(*object, "session");
    // An agent puts this text into the header of each data connection it dials, so its form is
    // checked before it is taken.
    if (!session || !websocket::IsAgentSession(*session)) return Malformed("bad session");
    message.type = MessageType::Welcome;
    message.session = std::string(*session);
  } else if (*type == "open") {
    const auto* count = object->if_contains("count");
    // Only a number written as an integer is held as int64: 2.0 is a double and is refused.
    const auto* number = count ? count->if_int64() : nullptr;
    // The range is checked on the 64-bit value, before the cast to int could change it: 1 and 64
    // pass, 0 and 65 do not.
    if (!number || *number < 1 || *number > MostOpenedAtOnce) return Malformed("bad count");
    message.type = MessageType::Open;
    message.count = static_cast<int>(*number);
  } else if (*type == "check" || *type == "checked") {
    const auto* id = StringMember(*object, "id");
    if (!id || id->empty() || id->size() > LongestCheckId) return Malformed("bad id");
    message.type = *type == "check" ? MessageType::Check : MessageType::Checked;
    message.id = std::string(*id);
    if (message.type == MessageType::Checked) {
      if (const auto* error = StringMember(*object, "error")) {
        if (error->size() > LongestErrorText) return Malformed("error too long");
        message.error = std::string(*error);
      }
    }
  }
  return message;
}

std::string EncodeControlLine(const ControlMessage& message) {
  json::object object;
  switch (message.type) {
    case MessageType::Welcome:
      object["type"] = "welcome";
      object["session"] = message.session;
      break;
    case MessageType::Open:
      object["type"] = "open";
      object["count"] = message.count;
      break;
    case MessageType::Check:
      object["type"] = "check";
      object["id"] = message.id;
      break;
    case MessageType::Checked:
      object["type"] = "checked";
      object["id"] = message.id;
      if (message.error) object["error"] = *message.error;
      break;
    case MessageType::Unknown:
      object["type"] = "unknown";
      break;
  }
  std::string line = json::serialize(object);
  // Serializing escapes line breaks inside strings, so this newline is the only one and ends the
  // line for the reader: OpenMore(3) gives {"type":"open","count":3} and a newline.
  line += '\n';
  return line;
}

bool LineReader::IsMalformed(const stream::Error& error) {
  return error.Code() == boost::system::errc::invalid_argument;
}

boost::asio::awaitable<stream::Result<ControlMessage>> LineReader::NextMessage(
    stream::ByteSource& source) {
  auto [line, error] = co_await Next(source);
  if (error) co_return error;
  co_return ParseControlLine(line);
}

boost::asio::awaitable<stream::Result<std::string>> LineReader::Next(stream::ByteSource& source) {
  std::array<char, 512> chunk;
  for (;;) {
    // Buffered lines go out before the source is read again: after a read of "a\nb\nc", two calls
    // return a and b, and c stays in pending_ until its newline comes.
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      co_return line;
    }
    // Reached only when no newline is buffered, so 4096 bytes here cannot become a line within the
    // limit. It also bounds the buffer: at most 4095 bytes are kept before a read adds up to 512.
    if (pending_.size() >= LongestControlLine) co_return Malformed("line too long");
    auto [n, error] = co_await source.Read(boost::asio::buffer(chunk));
    if (error) co_return error;
    pending_.append(chunk.data(), n);
  }
}

}  // namespace quarl::agent
