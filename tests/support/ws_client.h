// A blocking WebSocket client built on Beast, an implementation independent of ours, and a raw
// socket peer for writing hand-made bytes. For tests on loopback only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarl::testing {

struct WsMessage {
  bool binary = true;
  std::string payload;
};

class WsClient {
 public:
  // Performs the opening handshake; throws with the server's status on refusal.
  WsClient(unsigned short port, const std::string& path,
           const std::map<std::string, std::string>& headers = {});
  ~WsClient();

  void WriteBinary(std::string_view bytes);
  void WriteText(std::string_view bytes);
  // The next data message, or nullopt once the connection has closed (see CloseCode).
  std::optional<WsMessage> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads messages until `total` bytes arrived or the connection closed; returns the bytes.
  std::string ReadBytes(std::size_t total,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Close(std::uint16_t code = 1000);
  // Drops the TCP connection without a close frame.
  void Drop();
  // The close code the server sent, once Read has seen the close.
  std::optional<std::uint16_t> CloseCode() const;
  std::size_t LargestMessage() const { return largestMessage_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::size_t largestMessage_ = 0;
};

// An agent's control connection (docs/protocol.md) spoken by a test: the upgrade with the agent
// subprotocol, the secret and "Quarl-Agent: control", then the JSON lines of its byte stream.
class AgentControl {
 public:
  // Throws as WsClient does when the upgrade is refused (its status in the text).
  AgentControl(unsigned short port, const std::string& path, const std::string& secret);
  // The next line whose "type" is `type`, the others before it skipped; nothing when none came
  // within 10 s.
  std::optional<std::string> Next(std::string_view type);
  // Sends one line; the newline is added.
  void Send(std::string_view line);

 private:
  WsClient ws_;
  std::string pending_;
};

// A plain TCP connection: write bytes as given, read what comes back.
class RawPeer {
 public:
  // Connects to `port` on 127.0.0.1, from the loopback address `from` when one is given.
  explicit RawPeer(unsigned short port, const char* from = nullptr);
  ~RawPeer();
  void Send(std::string_view bytes);
  // Reads until `size` bytes came, the peer closed or the time ran out.
  std::string Receive(std::size_t size,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads until the peer closes or the time runs out; true if it closed.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void Shutdown();

 private:
  int fd_;
};

// A client handshake request for `path` on `port`, as bytes.
std::string HandshakeRequest(unsigned short port, const std::string& path,
                             const std::string& extraHeaders = "");

// How a client frame writes its payload length: the shortest form, as a sender must, or a
// longer one, which a receiver reads all the same.
enum class LengthForm { Shortest, Extended16, Extended64 };

// The header of a client frame that declares `length` payload bytes, whether or not they follow.
std::string ClientFrameHeader(std::uint8_t firstByte, std::uint64_t length, bool masked = true,
                              LengthForm form = LengthForm::Shortest);
// Payload bytes masked with the key that ClientFrameHeader writes, from the payload's start.
std::string MaskClientPayload(std::string_view payload);
// A masked client frame.
std::string ClientFrame(std::uint8_t firstByte, std::string_view payload, bool masked = true,
                        LengthForm form = LengthForm::Shortest);

// One frame as a server sent it, with what a client checks of its header.
struct ServerFrame {
  bool complete = false;  // the whole frame arrived before the peer closed or the time ran out
  std::uint8_t firstByte = 0;
  bool masked = false;
  bool shortestLength = false;  // its length in the shortest form
  std::string payload;

  bool Fin() const { return (firstByte & 0x80) != 0; }
  std::uint8_t ReservedBits() const { return firstByte & 0x70; }
  std::uint8_t Opcode() const { return firstByte & 0x0F; }
};
ServerFrame ReceiveServerFrame(RawPeer& peer,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace quarl::testing
