/*
 * Speaks WebSocket to a server at two levels. WsClient wraps a blocking Beast stream, and
 * AgentControl layers newline-ended lines over its messages, holding partial lines between calls.
 * RawPeer is a bare TCP socket for bytes Beast would refuse to send; the frame functions build
 * such bytes, and ReceiveServerFrame parses the answer field by field. To use the raw path, send
 * HandshakeRequest, read the response off the socket, then exchange frames.
 */
#include "support/ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace quarl::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {
void SetReceiveTimeout(int fd, std::chrono::milliseconds timeout) {
  // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
}  // namespace

// Keeps Beast's headers out of ws_client.h. `context` must stay declared before `ws`, which is
// built from it; the calls here are synchronous, so nobody runs the context.
struct WsClient::Impl {
  asio::io_context context;
  websocket::stream<asio::ip::tcp::socket> ws{context};
  beast::flat_buffer buffer;
  std::optional<std::uint16_t> closeCode;
};

WsClient::WsClient(unsigned short port, const std::string& path,
                   const std::map<std::string, std::string>& headers)
    : impl_(std::make_unique<Impl>()) {
  auto& socket = impl_->ws.next_layer();
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  // Must be installed before the handshake, which calls it on the outgoing request. set replaces a
  // field of the same name, so a test can override one that Beast filled in.
  impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  // Without automatic fragments a write goes out as one frame, whatever its size.
  impl_->ws.auto_fragment(false);
  // Zero lifts Beast's limit on the size of an incoming message.
  impl_->ws.read_message_max(0);
  websocket::response_type response;
  beast::error_code ec;
  impl_->ws.handshake(response, fmt::format("127.0.0.1:{}", port), path, ec);
  if (ec)
    throw std::runtime_error(
        fmt::format("handshake refused: {} ({})", response.result_int(), ec.message()));
}

// Defaulted here because unique_ptr needs the complete Impl to delete it.
WsClient::~WsClient() = default;

AgentControl::AgentControl(unsigned short port, const std::string& path, const std::string& secret)
    : ws_(port, path,
          {{"Sec-WebSocket-Protocol", "quarl.agent"},
           {"Authorization", "Bearer " + secret},
           {"Quarl-Agent", "control"}}) {}

// Messages and lines need not line up: a message may hold several lines or part of one, so bytes
// gather in pending_ and are cut at newlines. Lines of another type are dropped for good, so ask
// for types in the order they arrive. What follows the match stays in pending_ for the next call.
std::optional<std::string> AgentControl::Next(std::string_view type) {
  // The server writes its members in this form: "type" first, no spaces.
  const std::string wanted = fmt::format("{{\"type\":\"{}\"", type);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (line.starts_with(wanted)) return line;
    }
    auto message = ws_.Read(std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now()));
    if (!message) break;
    pending_ += message->payload;
  }
  return std::nullopt;
}

void AgentControl::Send(std::string_view line) {
  ws_.WriteBinary(std::string(line) + "\n");
}

void WsClient::WriteBinary(std::string_view bytes) {
  // The message type is a setting that stays on the stream, so both write methods set it before
  // writing.
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(bytes));
}

void WsClient::WriteText(std::string_view bytes) {
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(bytes));
}

std::optional<WsMessage> WsClient::Read(std::chrono::milliseconds timeout) {
  SetReceiveTimeout(impl_->ws.next_layer().native_handle(), timeout);
  // Beast appends to the buffer, so the previous message must go first.
  impl_->buffer.clear();
  beast::error_code ec;
  impl_->ws.read(impl_->buffer, ec);
  if (ec) {
    // The close frame may be followed by a reset of the socket: the reason is kept either way.
    if (impl_->ws.reason().code != websocket::close_code::none) {
      impl_->closeCode = impl_->ws.reason().code;
    }
    return std::nullopt;
  }
  WsMessage message{impl_->ws.got_binary(), beast::buffers_to_string(impl_->buffer.data())};
  largestMessage_ = std::max(largestMessage_, message.payload.size());
  return message;
}

// Whole messages are appended, so the result can exceed `total`: asked for 5 bytes, two messages
// of 4 give 8. The deadline is checked between messages.
std::string WsClient::ReadBytes(std::size_t total, std::chrono::milliseconds timeout) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (out.size() < total && std::chrono::steady_clock::now() < until) {
    auto message = Read(timeout);
    if (!message) break;
    out += message->payload;
  }
  return out;
}

// Sends a close frame and waits for the server's, discarding data messages on the way. Errors are
// ignored, so closing a connection that is already gone does not throw. CloseCode is not updated
// here, since Read is what records it.
void WsClient::Close(std::uint16_t code) {
  beast::error_code ec;
  impl_->ws.close(websocket::close_reason(code), ec);
}

void WsClient::Drop() {
  beast::error_code ec;
  impl_->ws.next_layer().close(ec);
}

std::optional<std::uint16_t> WsClient::CloseCode() const {
  return impl_->closeCode;
}

RawPeer::RawPeer(unsigned short port, const char* from) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  if (from != nullptr) {
    // The source port stays 0, so the kernel picks one; `from` just changes the address the server
    // sees, such as 127.0.0.2.
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd_);
      throw std::runtime_error("bind failed");
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect failed");
  }
}

RawPeer::~RawPeer() {
  ::close(fd_);
}

void RawPeer::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The deadline covers the whole call, unlike a wait per piece. A size of 0 returns an empty string
// at once.
std::string RawPeer::Receive(std::size_t size, std::chrono::milliseconds timeout) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (out.size() < size) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[65536];
    // Capped at what is still wanted, so later bytes stay in the socket for the next call;
    // ReceiveServerFrame relies on this to read a frame in parts.
    ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, size - out.size()), 0);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

bool RawPeer::WaitClosed(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // An orderly close (0) and a reset (negative) both count as closed; data before them is thrown
    // away.
    if (n <= 0) return true;
  }
}

// Closes the sending direction alone: the server sees the end of the stream while Receive still
// works.
void RawPeer::Shutdown() {
  ::shutdown(fd_, SHUT_WR);
}

// `extraHeaders` lands right before the blank line that ends the request, so each header in it
// must bring its own "\r\n".
std::string HandshakeRequest(unsigned short port, const std::string& path,
                             const std::string& extraHeaders) {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n{}\r\n",
      path, port, extraHeaders);
}

namespace {
// None of the bytes is zero, so masking changes every payload byte and a server that skipped
// unmasking would show it.
constexpr char ClientMaskKey[4] = {0x12, 0x34, 0x56, 0x78};
}  // namespace

std::string ClientFrameHeader(std::uint8_t firstByte, std::uint64_t length, bool masked,
                              LengthForm form) {
  if (form == LengthForm::Shortest) {
    // Picks by size: 125 stays in the 7-bit field, 126 to 65535 take 16 bits, 65536 and up take
    // 64. After this, Shortest means a length below 126.
    form = length < 126 ? form : length <= 0xFFFF ? LengthForm::Extended16 : LengthForm::Extended64;
  }
  if (form == LengthForm::Extended16 && length > 0xFFFF) {
    throw std::invalid_argument("a 16-bit length holds at most 65535");
  }
  std::string header(1, static_cast<char>(firstByte));
  const std::uint8_t maskBit = masked ? 0x80 : 0x00;
  switch (form) {
    case LengthForm::Shortest:
      header += static_cast<char>(maskBit | length);
      break;
    case LengthForm::Extended16:
      // 126 in the length field announces two more bytes, high byte first. A masked frame of 5
      // bytes forced into this form has 0xFE 0x00 0x05 after its first byte.
      header += static_cast<char>(maskBit | 126);
      header += static_cast<char>(length >> 8);
      header += static_cast<char>(length & 0xFF);
      break;
    case LengthForm::Extended64:
      header += static_cast<char>(maskBit | 127);
      // Shifts from 56 down to 0, giving the eight bytes in network order.
      for (int i = 7; i >= 0; --i) header += static_cast<char>((length >> (8 * i)) & 0xFF);
      break;
  }
  if (masked) header.append(ClientMaskKey, 4);
  return header;
}

std::string MaskClientPayload(std::string_view payload) {
  std::string masked(payload);
  for (std::size_t i = 0; i < masked.size(); ++i) masked[i] ^= ClientMaskKey[i % 4];
  return masked;
}

std::string ClientFrame(std::uint8_t firstByte, std::string_view payload, bool masked,
                        LengthForm form) {
  return ClientFrameHeader(firstByte, payload.size(), masked, form) +
         (masked ? MaskClientPayload(payload) : std::string(payload));
}

// On a short read the frame comes back with `complete` false and the fields parsed so far.
// `timeout` applies to each part separately, so a slow frame can take several times as long.
ServerFrame ReceiveServerFrame(RawPeer& peer, std::chrono::milliseconds timeout) {
  ServerFrame frame;
  const std::string start = peer.Receive(2, timeout);
  if (start.size() < 2) return frame;
  frame.firstByte = static_cast<std::uint8_t>(start[0]);
  frame.masked = (static_cast<std::uint8_t>(start[1]) & 0x80) != 0;
  std::uint64_t length = static_cast<std::uint8_t>(start[1]) & 0x7F;
  const std::size_t extendedSize = length == 126 ? 2 : length == 127 ? 8 : 0;
  const std::string extended = peer.Receive(extendedSize, timeout);
  if (extended.size() < extendedSize) return frame;
  // Drops the 126 or 127 marker, which would otherwise be shifted into the real length.
  if (extendedSize > 0) length = 0;
  for (char c : extended) length = (length << 8) | static_cast<std::uint8_t>(c);
  // The smallest length that needs the form used: two bytes carrying 5 are below 126, so
  // shortestLength is false. The value does not matter when there are no extended bytes.
  const std::uint64_t shortestFormFrom = extendedSize == 2 ? 126 : 0x10000;
  frame.shortestLength = extendedSize == 0 || length >= shortestFormFrom;
  const std::size_t keySize = frame.masked ? 4 : 0;
  const std::string key = peer.Receive(keySize, timeout);
  if (key.size() < keySize) return frame;
  frame.payload = peer.Receive(length, timeout);
  if (frame.payload.size() < length) return frame;
  // A server's frames should not be masked, but one that is gets decoded too, so a test can report
  // both the flag and the content.
  for (std::size_t i = 0; frame.masked && i < frame.payload.size(); ++i) {
    frame.payload[i] ^= key[i % 4];
  }
  frame.complete = true;
  return frame;
}

}  // namespace quarl::testing
