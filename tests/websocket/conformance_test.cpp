// RFC 6455 conformance of a tunnel endpoint, seen from an independent client: hand-built frames
// over a real socket to a real endpoint, whose TCP relay runs to an echo backend so that data
// comes back. The cases are grouped as WebSocket test suites usually group theirs; each checks
// every frame the server answers with (the echoed data, the pongs, the close frame) and that
// nothing else comes.
#include "tunnel/ws_server.h"

#include "support/backends.h"
#include "support/io_runner.h"
#include "support/ws_client.h"
#include "websocket/ws_config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace quarl::websocket {
namespace {

using namespace std::chrono_literals;
using testing::ClientFrame;
using testing::ClientFrameHeader;
using testing::LengthForm;
using testing::MaskClientPayload;
using testing::RawPeer;
using testing::TcpBackend;

// The first byte of a frame: the final bit, the reserved bits and the opcodes.
constexpr std::uint8_t Fin = 0x80;
constexpr std::uint8_t Rsv1 = 0x40;
constexpr std::uint8_t Rsv2 = 0x20;
constexpr std::uint8_t Rsv3 = 0x10;
constexpr std::uint8_t Continuation = 0x0;
constexpr std::uint8_t Text = 0x1;
constexpr std::uint8_t Binary = 0x2;
constexpr std::uint8_t Close = 0x8;
constexpr std::uint8_t Ping = 0x9;
constexpr std::uint8_t Pong = 0xA;

// The relay sends what the backend gives in messages of at most this size.
constexpr std::size_t MaxRelayedMessage = 32768;

// A close frame's payload: the status, big-endian, then the reason.
std::string CloseBody(int code, std::string_view reason = "") {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} +
         std::string(reason);
}

// The close frame that answers a protocol violation.
std::string Violation(std::string_view reason) {
  return CloseBody(1002, reason);
}

// Printable ASCII that changes from byte to byte, so that a byte lost or moved shows.
std::string Numbered(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('!' + (i * 7 + i / 94) % 94);
  return bytes;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x} ", c);
  return out;
}

// One exchange of a case: frames the client writes, and all the server answers with before
// the next exchange. Built as Send(frames).Echo(data).Pongs({...}).Closes(payload).
struct Step {
  std::string send;
  std::string echo;                  // data the echo backend sends back, however it is framed
  std::vector<std::string> pongs;    // pong payloads, in order
  std::optional<std::string> close;  // the server's close frame, after which the connection ends
  std::size_t pieceSize = 0;         // written in pieces of this many bytes; 0: in one write
  // Its last frame never ends, so no message and no close can follow: the client just goes.
  bool endsInsideAFrame = false;

  Step Echo(std::string data) && {
    echo = std::move(data);
    return std::move(*this);
  }
  Step Pongs(std::vector<std::string> payloads) && {
    pongs = std::move(payloads);
    return std::move(*this);
  }
  Step Closes(std::string payload) && {
    close = std::move(payload);
    return std::move(*this);
  }
  Step InPiecesOf(std::size_t size) && {
    pieceSize = size;
    return std::move(*this);
  }
  Step EndsInsideAFrame() && {
    endsInsideAFrame = true;
    return std::move(*this);
  }
};

Step Send(std::string frames) {
  Step step;
  step.send = std::move(frames);
  return step;
}

struct Case {
  std::string name;
  std::vector<Step> steps;
};

void SendStep(RawPeer& peer, const Step& step) {
  if (step.pieceSize == 0) {
    peer.Send(step.send);
    return;
  }
  for (std::size_t at = 0; at < step.send.size(); at += step.pieceSize) {
    peer.Send(std::string_view(step.send).substr(at, step.pieceSize));
    // Apart in time, so that the server meets the frames cut where the pieces end.
    std::this_thread::sleep_for(1ms);
  }
}

class ConformanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = std::make_unique<WSConfig>(WSConfig{false, "127.0.0.1", 0, "t"});
    auto [made, error] = io.Run(tunnel::WSServer::NewWSServer(
        io.Executor(), std::move(config), fmt::format("127.0.0.1:{}", backend.Port())));
    ASSERT_FALSE(error) << error.Message();
    server = made;
    server->Run();
    port = server->ListeningPort();
  }
  void TearDown() override {
    if (server) std::ignore = io.Run(server->Close());
  }

  void Run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      RunCase(c);
    }
  }

 private:
  void RunCase(const Case& c) {
    auto peer = OpenRelay();
    if (!peer) return;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(fmt::format("step {}", i + 1));
      const Step& step = c.steps[i];
      if (!Exchange(*peer, step) || step.close || step.endsInsideAFrame) return;
    }
    // Nothing came beyond what the steps expected, the connection still carries data, and the
    // closing handshake completes.
    SCOPED_TRACE("after the steps");
    if (!Exchange(*peer, Send(ClientFrame(Fin | Binary, "still there?")).Echo("still there?"))) {
      return;
    }
    Exchange(*peer, Send(ClientFrame(Fin | Close, CloseBody(1000))).Closes(CloseBody(1000)));
  }

  // A client past the opening handshake whose connection has chosen the TCP relay.
  std::unique_ptr<RawPeer> OpenRelay() {
    auto peer = std::make_unique<RawPeer>(port);
    peer->Send(testing::HandshakeRequest(port, "/t"));
    std::string reply;
    while (reply.size() < 1024 && reply.find("\r\n\r\n") == std::string::npos) {
      const std::string byte = peer->Receive(1);
      if (byte.empty()) break;
      reply += byte;
    }
    if (reply.rfind("HTTP/1.1 101 ", 0) != 0) {
      ADD_FAILURE() << "upgrade refused: " << reply;
      return nullptr;
    }
    peer->Send(ClientFrame(Fin | Binary, std::string("\x00\x01", 2)));
    return peer;
  }

  // Sends the step's frames and reads until all it expects has come; false, with the failure
  // reported, when something else came or it did not come in time.
  bool Exchange(RawPeer& peer, const Step& step) {
    // Writing goes on while the answers are read: a large message comes back while it is sent.
    std::jthread sender([&] {
      try {
        SendStep(peer, step);
      } catch (const std::exception&) {
        // The server may end the connection as it refuses the frames: its answer is what counts.
      }
    });
    const bool answered = ReadAnswers(peer, step);
    // A writer still blocked on a server that stopped reading wakes up as our side ends.
    if (!answered || step.close) peer.Shutdown();
    sender.join();
    return answered;
  }

  bool ReadAnswers(RawPeer& peer, const Step& step) {
    std::string echoed;
    std::size_t pongsSeen = 0;
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      const bool allCame = echoed.size() == step.echo.size() && pongsSeen == step.pongs.size();
      if (allCame && !step.close) return true;
      const std::string progress =
          fmt::format("with {} of {} bytes echoed and {} of {} pongs", echoed.size(),
                      step.echo.size(), pongsSeen, step.pongs.size());
      if (std::chrono::steady_clock::now() > giveUp) {
        ADD_FAILURE() << "out of time " << progress;
        return false;
      }
      const testing::ServerFrame frame = testing::ReceiveServerFrame(peer);
      if (!frame.complete) {
        ADD_FAILURE() << "no further frame " << progress;
        return false;
      }
      if (!frame.Fin() || frame.ReservedBits() != 0 || frame.masked || !frame.shortestLength) {
        ADD_FAILURE() << fmt::format(
            "a server frame must be final, unmasked, without reserved bits and with the "
            "shortest length: first byte {:02x}, masked {}, shortest length {}",
            frame.firstByte, frame.masked, frame.shortestLength);
        return false;
      }
      switch (frame.Opcode()) {
        case Binary:
          if (frame.payload.size() > MaxRelayedMessage) {
            ADD_FAILURE() << fmt::format("a relayed message of {} bytes", frame.payload.size());
            return false;
          }
          if (echoed.size() + frame.payload.size() > step.echo.size() ||
              step.echo.compare(echoed.size(), frame.payload.size(), frame.payload) != 0) {
            ADD_FAILURE() << fmt::format("{} bytes of data that differ from those sent, {}",
                                         frame.payload.size(), progress);
            return false;
          }
          echoed += frame.payload;
          break;
        case Pong:
          if (pongsSeen == step.pongs.size() || frame.payload != step.pongs[pongsSeen]) {
            ADD_FAILURE() << "an unexpected pong: " << Hex(frame.payload) << progress;
            return false;
          }
          ++pongsSeen;
          break;
        case Close:
          if (!step.close || !allCame) {
            ADD_FAILURE() << "an unexpected close: " << Hex(frame.payload) << progress;
            return false;
          }
          EXPECT_EQ(Hex(frame.payload), Hex(*step.close));
          // Nothing follows a close frame: the server ends the connection.
          EXPECT_EQ(Hex(peer.Receive(1)), "");
          EXPECT_TRUE(peer.WaitClosed(1s));
          return true;
        default:
          ADD_FAILURE() << fmt::format("a frame with opcode {}", frame.Opcode()) << progress;
          return false;
      }
    }
  }

  TcpBackend backend{TcpBackend::Echo};
  testing::IoRunner io;
  std::shared_ptr<tunnel::WSServer> server;
  unsigned short port = 0;
};

TEST_F(ConformanceTest, Framing) {
  std::vector<Case> cases;
  for (std::size_t size : {0u, 1u, 125u, 126u, 127u, 65535u, 65536u, 65537u, 1u << 20, 4u << 20}) {
    for (std::uint8_t opcode : {Text, Binary}) {
      const std::string payload = Numbered(size);
      cases.push_back(
          {fmt::format("{} message of {} bytes", opcode == Text ? "text" : "binary", size),
           {Send(ClientFrame(Fin | opcode, payload)).Echo(payload)}});
    }
  }
  const std::string hello = "hello";
  const std::string long200 = Numbered(200);
  const std::string three = ClientFrame(Fin | Binary, "one") + ClientFrame(Fin | Text, "two") +
                            ClientFrame(Fin | Binary, "three");
  const std::vector<Case> others = {
      {"5 bytes in the 16-bit length form",
       {Send(ClientFrame(Fin | Binary, hello, true, LengthForm::Extended16)).Echo(hello)}},
      {"5 bytes in the 64-bit length form",
       {Send(ClientFrame(Fin | Text, hello, true, LengthForm::Extended64)).Echo(hello)}},
      {"200 bytes in the 64-bit length form",
       {Send(ClientFrame(Fin | Binary, long200, true, LengthForm::Extended64)).Echo(long200)}},
      {"an empty message in the 16-bit length form",
       {Send(ClientFrame(Fin | Binary, "", true, LengthForm::Extended16))}},
      {"an empty message in the 64-bit length form",
       {Send(ClientFrame(Fin | Binary, "", true, LengthForm::Extended64))}},
      {"three messages in one write", {Send(three).Echo("onetwothree")}},
      {"a message in the 16-bit form written a byte at a time",
       {Send(ClientFrame(Fin | Binary, long200)).Echo(long200).InPiecesOf(1)}},
      {"a message in the 64-bit form written a byte at a time",
       {Send(ClientFrame(Fin | Text, hello, true, LengthForm::Extended64))
            .Echo(hello)
            .InPiecesOf(1)}},
      {"three messages written three bytes at a time",
       {Send(three).Echo("onetwothree").InPiecesOf(3)}},
      {"a 64-bit length with its top bit set",
       {Send(ClientFrameHeader(Fin | Binary, std::uint64_t{1} << 63, true, LengthForm::Extended64))
            .Closes(CloseBody(1009))}},
      {"a 64-bit length of all ones",
       {Send(ClientFrameHeader(Fin | Binary, std::numeric_limits<std::uint64_t>::max(), true,
                               LengthForm::Extended64))
            .Closes(CloseBody(1009))}},
  };
  cases.insert(cases.end(), others.begin(), others.end());
  Run(cases);
}

TEST_F(ConformanceTest, PingsAndPongs) {
  std::string allBytes;
  for (int i = 0; i < 125; ++i) allBytes += static_cast<char>(i * 2 + 1);
  const std::string longest = Numbered(125);
  std::string tenPings;
  std::vector<std::string> tenPongs;
  for (int i = 0; i < 10; ++i) {
    tenPongs.push_back(fmt::format("ping {}", i));
    tenPings += ClientFrame(Fin | Ping, tenPongs.back());
  }
  Run({
      {"an empty ping", {Send(ClientFrame(Fin | Ping, "")).Pongs({""})}},
      {"a ping with text", {Send(ClientFrame(Fin | Ping, "Hello")).Pongs({"Hello"})}},
      {"a ping with binary bytes", {Send(ClientFrame(Fin | Ping, allBytes)).Pongs({allBytes})}},
      {"a ping of 125 bytes", {Send(ClientFrame(Fin | Ping, longest)).Pongs({longest})}},
      {"a ping of 126 bytes",
       {Send(ClientFrame(Fin | Ping, Numbered(126)))
            .Closes(Violation("control frame length > 125"))}},
      {"a ping's 5 bytes in the 64-bit length form",
       {Send(ClientFrame(Fin | Ping, "short", true, LengthForm::Extended64)).Pongs({"short"})}},
      {"a ping written a byte at a time",
       {Send(ClientFrame(Fin | Ping, "slowly")).Pongs({"slowly"}).InPiecesOf(1)}},
      {"ten pings in one write", {Send(tenPings).Pongs(tenPongs)}},
      {"an unsolicited empty pong", {Send(ClientFrame(Fin | Pong, ""))}},
      {"an unsolicited pong with a payload", {Send(ClientFrame(Fin | Pong, "unasked"))}},
      {"an unsolicited pong of 125 bytes", {Send(ClientFrame(Fin | Pong, longest))}},
      {"a pong of 126 bytes",
       {Send(ClientFrame(Fin | Pong, Numbered(126)))
            .Closes(Violation("control frame length > 125"))}},
      {"a pong, then a ping",
       {Send(ClientFrame(Fin | Pong, "unasked") + ClientFrame(Fin | Ping, "asked"))
            .Pongs({"asked"})}},
      {"a ping between two messages",
       {Send(ClientFrame(Fin | Binary, "ab") + ClientFrame(Fin | Ping, "p") +
             ClientFrame(Fin | Text, "cd"))
            .Echo("abcd")
            .Pongs({"p"})}},
      {"a fragmented ping",
       {Send(ClientFrame(Ping, "frag") + ClientFrame(Fin | Continuation, "ment"))
            .Closes(Violation("control frame not final"))}},
      {"a ping after a fragmented ping",
       {Send(ClientFrame(Ping, "frag") + ClientFrame(Fin | Ping, "whole"))
            .Closes(Violation("control frame not final"))}},
  });
}

TEST_F(ConformanceTest, ReservedBits) {
  std::vector<Case> cases;
  const int everyCombination[] = {
      Rsv1, Rsv2, Rsv3, Rsv1 | Rsv2, Rsv1 | Rsv3, Rsv2 | Rsv3, Rsv1 | Rsv2 | Rsv3};
  for (int bits : everyCombination) {
    const std::string refusal = Violation(fmt::format("unexpected reserved bits 0x{:x}", bits));
    const std::string name = fmt::format("bits {:02x}", bits);
    cases.push_back({name + " on a binary message",
                     {Send(ClientFrame(Fin | bits | Binary, "x")).Closes(refusal)}});
    cases.push_back({name + " on an empty text message",
                     {Send(ClientFrame(Fin | bits | Text, "")).Closes(refusal)}});
    cases.push_back(
        {name + " on a ping", {Send(ClientFrame(Fin | bits | Ping, "p")).Closes(refusal)}});
    cases.push_back({name + " on a close",
                     {Send(ClientFrame(Fin | bits | Close, CloseBody(1000))).Closes(refusal)}});
    cases.push_back({name + " on a message's continuation",
                     {Send(ClientFrame(Text, "ab")).Echo("ab"),
                      Send(ClientFrame(Fin | bits | Continuation, "cd")).Closes(refusal)}});
  }
  Run(cases);
}

TEST_F(ConformanceTest, Opcodes) {
  std::vector<Case> cases;
  for (int opcode : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15}) {
    const std::string refusal = Violation(fmt::format("unknown opcode {}", opcode));
    const std::string name = fmt::format("opcode {}", opcode);
    cases.push_back({name, {Send(ClientFrame(Fin | opcode, "x")).Closes(refusal)}});
    cases.push_back(
        {name + " with no payload", {Send(ClientFrame(Fin | opcode, "")).Closes(refusal)}});
    cases.push_back({name + " inside a fragmented message",
                     {Send(ClientFrame(Binary, "ab")).Echo("ab"),
                      Send(ClientFrame(Fin | opcode, "x")).Closes(refusal)}});
  }
  Run(cases);
}

TEST_F(ConformanceTest, Fragmentation) {
  const std::string notFinal = "continuation after final message frame";
  const std::string newStart = "message start before final message frame";
  std::string oneByteFragments = ClientFrame(Binary, "0");
  std::string pingedFragments = ClientFrame(Text, "0");
  std::vector<std::string> pings;
  std::string digits = "0";
  for (int i = 1; i < 100; ++i) {
    const std::string digit(1, static_cast<char>('0' + i % 10));
    digits += digit;
    oneByteFragments += ClientFrame((i == 99 ? Fin : 0) | Continuation, digit);
    if (i % 10 == 0) {
      pings.push_back(fmt::format("between fragments {}", i));
      pingedFragments += ClientFrame(Fin | Ping, pings.back());
    }
    pingedFragments += ClientFrame((i == 99 ? Fin : 0) | Continuation, digit);
  }
  // Large enough that the relay takes what has arrived across frames, up to each ping.
  const std::string largeData = Numbered(30000);
  std::string largeFragments;
  std::vector<std::string> largePings;
  for (std::size_t at = 0; at < largeData.size(); at += 3000) {
    const bool last = at + 3000 == largeData.size();
    largeFragments += ClientFrame((last ? Fin : 0) | (at == 0 ? Binary : Continuation),
                                  largeData.substr(at, 3000));
    if (last) break;
    largePings.push_back(fmt::format("after {} bytes", at + 3000));
    largeFragments += ClientFrame(Fin | Ping, largePings.back());
  }
  const std::string pingInside = ClientFrame(Text, "ab") + ClientFrame(Fin | Ping, "p") +
                                 ClientFrame(Fin | Continuation, "cd");
  Run({
      {"text in two fragments",
       {Send(ClientFrame(Text, "Hello, ") + ClientFrame(Fin | Continuation, "world"))
            .Echo("Hello, world")}},
      {"binary in three fragments",
       {Send(ClientFrame(Binary, "ab") + ClientFrame(Continuation, "cd") +
             ClientFrame(Fin | Continuation, "ef"))
            .Echo("abcdef")}},
      {"a hundred fragments of a byte", {Send(oneByteFragments).Echo(digits)}},
      {"fragments sent one at a time",
       {Send(ClientFrame(Text, "ab")).Echo("ab"), Send(ClientFrame(Continuation, "cd")).Echo("cd"),
        Send(ClientFrame(Fin | Continuation, "ef")).Echo("ef")}},
      {"a continuation with no message begun",
       {Send(ClientFrame(Fin | Continuation, "x")).Closes(Violation(notFinal))}},
      {"a non-final continuation with no message begun",
       {Send(ClientFrame(Continuation, "x")).Closes(Violation(notFinal))}},
      {"a continuation after a message's final frame",
       {Send(ClientFrame(Fin | Text, "ab")).Echo("ab"),
        Send(ClientFrame(Fin | Continuation, "cd")).Closes(Violation(notFinal))}},
      {"a text message begun inside a fragmented one",
       {Send(ClientFrame(Text, "ab")).Echo("ab"),
        Send(ClientFrame(Fin | Text, "cd")).Closes(Violation(newStart))}},
      {"a binary message begun inside a fragmented one",
       {Send(ClientFrame(Binary, "ab")).Echo("ab"),
        Send(ClientFrame(Binary, "cd")).Closes(Violation(newStart))}},
      {"a ping between fragments", {Send(pingInside).Echo("abcd").Pongs({"p"})}},
      {"a ping between fragments written a byte at a time",
       {Send(pingInside).Echo("abcd").Pongs({"p"}).InPiecesOf(1)}},
      {"pings between a hundred fragments", {Send(pingedFragments).Echo(digits).Pongs(pings)}},
      {"pings between large fragments", {Send(largeFragments).Echo(largeData).Pongs(largePings)}},
      {"a ping right behind a large message",
       {Send(ClientFrame(Fin | Binary, largeData) + ClientFrame(Fin | Ping, "behind"))
            .Echo(largeData)
            .Pongs({"behind"})}},
      {"a pong between fragments",
       {Send(ClientFrame(Text, "ab") + ClientFrame(Fin | Pong, "p") +
             ClientFrame(Fin | Continuation, "cd"))
            .Echo("abcd")}},
      {"a fragmented ping between fragments",
       {Send(ClientFrame(Text, "ab")).Echo("ab"),
        Send(ClientFrame(Ping, "p") + ClientFrame(Fin | Continuation, "cd"))
            .Closes(Violation("control frame not final"))}},
      {"a close between fragments",
       {Send(ClientFrame(Text, "ab")).Echo("ab"),
        Send(ClientFrame(Fin | Close, CloseBody(1000))).Closes(CloseBody(1000))}},
      {"a message of empty fragments",
       {Send(ClientFrame(Text, "") + ClientFrame(Continuation, "") +
             ClientFrame(Fin | Continuation, ""))}},
      {"an empty first fragment",
       {Send(ClientFrame(Binary, "") + ClientFrame(Fin | Continuation, "ab")).Echo("ab")}},
      {"an empty final fragment, then a message",
       {Send(ClientFrame(Text, "ab") + ClientFrame(Fin | Continuation, "") +
             ClientFrame(Fin | Binary, "cd"))
            .Echo("abcd")}},
      {"an empty fragment in the middle",
       {Send(ClientFrame(Binary, "ab") + ClientFrame(Continuation, "") +
             ClientFrame(Fin | Continuation, "cd"))
            .Echo("abcd")}},
  });
}

TEST_F(ConformanceTest, Utf8) {
  std::vector<Case> cases;
  const std::string valid[] = {"Hello-\xC2\xB5@\xC3\x9F\xC3\xB6\xC3\xA4\xC3\xBC-UTF-8!!",
                               "\xF0\x9F\x98\x80", "\xEF\xBF\xBF", std::string(123, 'r')};
  for (const std::string& reason : valid) {
    cases.push_back(
        {"a close with the valid reason " + Hex(reason.substr(0, 24)),
         {Send(ClientFrame(Fin | Close, CloseBody(1000, reason))).Closes(CloseBody(1000))}});
  }
  const std::string invalid[] = {
      "\xFF",                // never in UTF-8
      "\x80",                // a continuation byte alone
      "\xC0\xAF",            // overlong
      "\xE0\x80\xAF",        // overlong
      "\xED\xA0\x80",        // a surrogate
      "\xF4\x90\x80\x80",    // above U+10FFFF
      "\xCE",                // truncated: 2-byte sequence
      "\xE2\x82",            // truncated: 3-byte sequence
      "\xF0\x9F\x98",        // truncated: 4-byte sequence
      "Hello \xCE\xBA\xE1",  // truncated after valid text
  };
  for (const std::string& reason : invalid) {
    cases.push_back({"a close with the invalid reason " + Hex(reason),
                     {Send(ClientFrame(Fin | Close, CloseBody(1000, reason)))
                          .Closes(Violation("invalid utf8 payload in close frame"))}});
  }
  // Text messages carry the tunnel's bytes like binary ones: they pass unchecked.
  const std::string notUtf8 = "\xCE\xBA\xE1\xBD\xB9\xED\xA0\x80\xFF";
  cases.push_back(
      {"a text message that is not UTF-8", {Send(ClientFrame(Fin | Text, notUtf8)).Echo(notUtf8)}});
  cases.push_back(
      {"a text message with a character split across fragments",
       {Send(ClientFrame(Text, "\xCE\xBA\xE1") + ClientFrame(Fin | Continuation, "\xBD\xB9"))
            .Echo("\xCE\xBA\xE1\xBD\xB9")}});
  Run(cases);
}

TEST_F(ConformanceTest, CloseHandling) {
  std::vector<Case> cases;
  for (int code :
       {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 3000, 3999, 4000, 4999}) {
    cases.push_back({fmt::format("close {}", code),
                     {Send(ClientFrame(Fin | Close, CloseBody(code))).Closes(CloseBody(code))}});
  }
  for (int code : {0, 999, 1004, 1005, 1006, 1014, 1015, 1016, 1100, 2000, 2999, 5000, 65535}) {
    cases.push_back({fmt::format("close {}", code),
                     {Send(ClientFrame(Fin | Close, CloseBody(code)))
                          .Closes(Violation("invalid close code"))}});
  }
  const std::vector<Case> others = {
      {"a close without a status", {Send(ClientFrame(Fin | Close, "")).Closes("")}},
      {"a close's reason is not echoed",
       {Send(ClientFrame(Fin | Close, CloseBody(1001, "moving on"))).Closes(CloseBody(1001))}},
      {"a close of 1 byte",
       {Send(ClientFrame(Fin | Close, std::string(1, '\x03')))
            .Closes(Violation("invalid close frame payload length"))}},
      {"a close of 126 bytes",
       {Send(ClientFrame(Fin | Close, CloseBody(1000, std::string(124, 'r'))))
            .Closes(Violation("control frame length > 125"))}},
      {"a fragmented close",
       {Send(ClientFrame(Close, CloseBody(1000)) + ClientFrame(Fin | Continuation, ""))
            .Closes(Violation("control frame not final"))}},
      {"frames after a close",
       {Send(ClientFrame(Fin | Close, CloseBody(1000)) + ClientFrame(Fin | Binary, "after") +
             ClientFrame(Fin | Ping, "after") + ClientFrame(Fin | Close, CloseBody(1001)))
            .Closes(CloseBody(1000))}},
      {"a fault after a close",
       {Send(ClientFrame(Fin | Close, CloseBody(1000)) + ClientFrame(Fin | 3, "x"))
            .Closes(CloseBody(1000))}},
      {"a close after data",
       {Send(ClientFrame(Fin | Binary, "data")).Echo("data"),
        Send(ClientFrame(Fin | Close, CloseBody(1000))).Closes(CloseBody(1000))}},
      {"a close written a byte at a time",
       {Send(ClientFrame(Fin | Close, CloseBody(4321, "slowly")))
            .Closes(CloseBody(4321))
            .InPiecesOf(1)}},
  };
  cases.insert(cases.end(), others.begin(), others.end());
  Run(cases);
}

TEST_F(ConformanceTest, Limits) {
  const std::string mask = "incorrect mask flag";
  // The one bound on a frame's length is its signed 64-bit count: a frame of the largest
  // length is relayed as it comes.
  const std::string longestFrame = "the largest length, and its bytes as they come";
  const std::string longestFramePayload = MaskClientPayload(longestFrame);
  const std::string big = Numbered(16u << 20);
  Run({
      {"a frame of the largest length",
       {Send(ClientFrameHeader(Fin | Binary, std::numeric_limits<std::int64_t>::max(), true,
                               LengthForm::Extended64) +
             longestFramePayload.substr(0, 20))
            .Echo(longestFrame.substr(0, 20)),
        Send(longestFramePayload.substr(20)).Echo(longestFrame.substr(20)).EndsInsideAFrame()}},
      {"a message of 16 MiB", {Send(ClientFrame(Fin | Binary, big)).Echo(big)}},
      {"an unmasked binary message",
       {Send(ClientFrame(Fin | Binary, "x", false)).Closes(Violation(mask))}},
      {"an unmasked empty text message",
       {Send(ClientFrame(Fin | Text, "", false)).Closes(Violation(mask))}},
      {"an unmasked ping", {Send(ClientFrame(Fin | Ping, "p", false)).Closes(Violation(mask))}},
      {"an unmasked pong", {Send(ClientFrame(Fin | Pong, "p", false)).Closes(Violation(mask))}},
      {"an unmasked close",
       {Send(ClientFrame(Fin | Close, CloseBody(1000), false)).Closes(Violation(mask))}},
      {"an unmasked continuation",
       {Send(ClientFrame(Binary, "ab")).Echo("ab"),
        Send(ClientFrame(Fin | Continuation, "cd", false)).Closes(Violation(mask))}},
  });
}

}  // namespace
}  // namespace quarl::websocket
