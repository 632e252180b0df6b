// The messages of an agent's control connection (docs/protocol.md): JSON objects, one per line,
// over the connection's byte stream.
#pragma once

#include "stream/error.h"
#include "stream/stream_conn.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarl::agent {

// The longest line either side sends or takes, its newline included.
inline constexpr std::size_t LongestControlLine = 4096;
// The most data connections one "open" asks for.
inline constexpr int MostOpenedAtOnce = 64;

enum class MessageType {
  Welcome,  // server: the agent is registered under `session`
  Open,     // server: open `count` more data connections
  Check,    // server: connect to the target once, answer Checked with `id`
  Checked,  // agent: how check `id` went, `error` when it failed
  Unknown,  // a type this side does not know: ignored
};

struct ControlMessage {
  MessageType type = MessageType::Unknown;
  std::string session;
  int count = 0;
  std::string id;
  std::optional<std::string> error;
};

ControlMessage Welcome(std::string session);
ControlMessage OpenMore(int count);
ControlMessage CheckTarget(std::string id);
ControlMessage Checked(std::string id, std::optional<std::string> error);

// One line, without its newline. A line that is no JSON object, or whose known type has members
// out of their bounds, is an error; an unknown type is a message of type Unknown.
stream::Result<ControlMessage> ParseControlLine(std::string_view line);
// The line for `message`, its newline included.
std::string EncodeControlLine(const ControlMessage& message);

// How either side closes a control connection whose peer sent what is no control line (a
// policy violation).
inline const stream::CloseReason MalformedLineClose{1008, "malformed control message"};

// Cuts a byte stream into lines of at most LongestControlLine bytes.
class LineReader {
 public:
  // The next line, without its newline: the source's error when it ends or fails first, an
  // error of its own for a line too long.
  boost::asio::awaitable<stream::Result<std::string>> Next(stream::ByteSource& source);
  // The next line as a message: the source's error, or an error that IsMalformed for a line too
  // long or no message, after which the reader closes with MalformedLineClose.
  boost::asio::awaitable<stream::Result<ControlMessage>> NextMessage(stream::ByteSource& source);
  static bool IsMalformed(const stream::Error& error);

 private:
  std::string pending_;  // bytes read past the last line taken
};

}  // namespace quarl::agent
