#include "tunnel/ws_server.h"

#include "support/backends.h"
#include "support/io_runner.h"
#include "support/log_capture.h"
#include "support/ws_client.h"
#include "websocket/listener.h"

#include <gtest/gtest.h>

#include <future>
#include <tuple>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>
#include <vector>

namespace quarl::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::Logs;
using testing::TcpBackend;
using testing::UdpBackend;
using testing::WsClient;

// The explicit length keeps the leading zero byte, which would otherwise end the string at once.
const std::string TcpHeader("\x00\x01", 2);
const std::string UdpHeader("\x00\x00", 2);

// Puts the big-endian length before a datagram: 5000 bytes get 0x13 0x88. The relay reads the
// length as signed, so 32767 is the largest one it accepts.
std::string Frame(const std::string& datagram) {
  return std::string{static_cast<char>(datagram.size() >> 8),
                     static_cast<char>(datagram.size() & 0xFF)} +
         datagram;
}

class WSServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Logs().Clear(); }
  void TearDown() override {
    if (server) std::ignore = io.Run(server->Close());  // closed already by some tests
  }

  void Start(const std::string& backendAddr, TunnelLimits limits = {}) {
    auto config =
        std::make_unique<websocket::WSConfig>(websocket::WSConfig{false, "127.0.0.1", 0, "t"});
    auto [made, error] =
        io.Run(WSServer::NewWSServer(io.Executor(), std::move(config), backendAddr, limits));
    ASSERT_FALSE(error) << error.Message();
    server = made;
    server->Run();
    // The configuration asks for port 0, which lets the system pick a free one; only the listener
    // knows which.
    port = std::static_pointer_cast<websocket::WSListener>(server->Listener())->ListeningPort();
  }
  void Start(unsigned short backendPort, TunnelLimits limits = {}) {
    Start(fmt::format("127.0.0.1:{}", backendPort), limits);
  }
  // Waits (bounded) until the tunnel server has no relay left.
  bool RelaysEnd() {
    // Gives up after 500 rounds of 10 ms, about 5 s; the size is then read again, so a timeout
    // returns false.
    for (int i = 0; i < 500 && server->Relays()->Size() > 0; ++i) std::this_thread::sleep_for(10ms);
    return server->Relays()->Size() == 0;
  }

  testing::IoRunner io;
  std::shared_ptr<WSServer> server;
  unsigned short port = 0;
};

TEST_F(WSServerTest, TcpRelayCarriesBothWaysAndLogsTheTotal) {
  TcpBackend backend([](int fd) {
    EXPECT_EQ(TcpBackend::ReadExactly(fd, 5), "hello");
    TcpBackend::WriteAll(fd, "goodbye");
  });
  Start(backend.Port());
  WsClient client(port, "/t");
  // Header and data share one message, so the bytes behind the header must go on to the backend
  // and not get lost with it.
  client.WriteBinary(TcpHeader + "hello");
  EXPECT_EQ(client.ReadBytes(7), "goodbye");
  EXPECT_FALSE(client.Read());
  EXPECT_EQ(client.CloseCode(), 1000);
  // The total adds both directions: 5 bytes of "hello" and 7 of "goodbye".
  ASSERT_TRUE(Logs().WaitFor("复制完成: 12byte"));
  for (const char* line : {"获得链接成功", "接收到TCP链接请求", "建立后端链接成功"}) {
    EXPECT_EQ(Logs().Count(line), 1u) << line;
  }
  EXPECT_EQ(Logs().Count("复制错误"), 0u);
}

TEST_F(WSServerTest, TcpRelayKeepsLargeTransfersInOrderInChunksOfAtMost32K) {
  std::string down(3 * 32768, '\0'), up(2 * 32768, '\0');
  for (std::size_t i = 0; i < down.size(); ++i) down[i] = static_cast<char>(i * 7);
  for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>(i * 13);
  TcpBackend backend([&](int fd) {
    // The backend writes everything before it reads, and the client sends everything before it
    // reads, so both directions have to move at the same time.
    TcpBackend::WriteAll(fd, down);
    EXPECT_EQ(TcpBackend::ReadExactly(fd, up.size()), up);
  });
  Start(backend.Port());
  WsClient client(port, "/t");
  client.WriteBinary(TcpHeader);
  client.WriteBinary(up);
  EXPECT_EQ(client.ReadBytes(down.size()), down);
  EXPECT_LE(client.LargestMessage(), 32768u);
  client.Close();
  EXPECT_TRUE(Logs().WaitFor("复制完成: "));
  EXPECT_EQ(Logs().Count("复制错误"), 0u);
}

TEST_F(WSServerTest, UploadsOfEverySizeAroundTheRelaysBuffersReachTheBackendInOrder) {
  std::string up;
  std::vector<std::string> messages;
  for (int i = 0; i < 90; ++i) {
    // Ninety messages go through the nine sizes ten times, 366,090 bytes in all. The empty message
    // must neither end the upload nor shift what follows.
    const std::size_t sizes[] = {1023, 1024, 1025, 1, 32768, 0, 255, 256, 257};
    std::string message(sizes[i % std::size(sizes)], '\0');
    // The start value changes with each message, so messages of equal size that changed places
    // would show.
    for (std::size_t j = 0; j < message.size(); ++j) message[j] = static_cast<char>(i * 31 + j);
    up += message;
    messages.push_back(std::move(message));
  }
  TcpBackend backend([&](int fd) {
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both long strings on a failure.
    EXPECT_TRUE(TcpBackend::ReadExactly(fd, up.size()) == up);
    TcpBackend::WriteAll(fd, "ok");
  });
  Start(backend.Port());
  WsClient client(port, "/t");
  client.WriteBinary(TcpHeader);
  for (const auto& message : messages) client.WriteBinary(message);
  EXPECT_EQ(client.ReadBytes(2), "ok");
  client.Close();
  EXPECT_TRUE(Logs().WaitFor("复制完成: "));
  EXPECT_EQ(Logs().Count("复制错误"), 0u);
}

// One server frame as it came: its header bytes and its payload.
struct RawFrame {
  std::string header;
  std::string payload;
};

// Reads one frame straight from the socket. The second byte holds the length itself up to 125,
// while 126 and 127 announce 2 or 8 more bytes: 82 7E 80 00 gives 32768. Server frames have no
// mask, so the payload follows directly. If the connection ends early the header comes back short,
// which the caller has to check.
RawFrame ReadServerFrame(testing::RawPeer& peer) {
  RawFrame frame{peer.Receive(2), {}};
  if (frame.header.size() < 2) return frame;
  std::uint64_t length = static_cast<std::uint8_t>(frame.header[1]) & 0x7F;
  const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
  const std::string more = peer.Receive(extended);
  frame.header += more;
  // 126 and 127 are markers, not part of the number. Without extended bytes the loop below does
  // nothing and the short length stays.
  if (extended > 0) length = 0;
  for (char c : more) length = (length << 8) | static_cast<std::uint8_t>(c);
  frame.payload = peer.Receive(length);
  return frame;
}

// The shortest header a server writes for an unfragmented binary frame of `length` bytes.
std::string ExpectedHeader(std::size_t length) {
  std::string header{'\x82'};
  // 125 still fits in the second byte; 126 becomes 82 7E 00 7E, and 65536 is the first length that
  // needs eight bytes.
  if (length < 126) return header + static_cast<char>(length);
  if (length <= 0xFFFF) {
    return header + '\x7E' + static_cast<char>(length >> 8) + static_cast<char>(length & 0xFF);
  }
  header += '\x7F';
  for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>(length >> shift);
  return header;
}

TEST_F(WSServerTest, DownloadsKeepExactFramesOfAtMost32KAtEverySizeBoundary) {
  // The client names the size and the backend's write size; the backend writes that many
  // numbered bytes and ends its side.
  TcpBackend backend([](int fd) {
    // The request has a fixed width, two columns of 11 plus a space and a newline, so exactly 24
    // bytes can be read without looking for its end.
    std::istringstream request(TcpBackend::ReadExactly(fd, 24));
    std::size_t size = 0, piece = 0;
    request >> size >> piece;
    std::string bytes(size, '\0');
    // i * 7 alone repeats every 256 bytes; adding i / 251 breaks that rhythm, so a lost or moved
    // block shows up.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    // For size 0 nothing is written, and the client must see the close frame and no data frame
    // before it.
    for (std::size_t at = 0; at < size; at += piece) {
      TcpBackend::WriteAll(fd, bytes.substr(at, piece));
    }
  });
  Start(backend.Port());
  // 1024: what a quiet relay reads into before it takes a big buffer.
  const std::size_t sizes[] = {0,     1,      125,    126,    127,   1023,  1024,
                               1025,  32767,  32768,  32769,  65535, 65536, 65537,
                               98304, 131071, 131072, 131073, 393217};
  // 1 << 20 exceeds every size, so that round hands over the whole download in a single write.
  const std::size_t pieces[] = {1 << 20, 125, 126, 1024, 32767, 32769};
  for (std::size_t size : sizes) {
    for (std::size_t piece : pieces) {
      if (size > 70000 && piece < 32767) continue;  // bounded: many small writes add nothing
      SCOPED_TRACE(fmt::format("size {} written in pieces of {}", size, piece));
      // The backend ends its side after one request, so each pair of sizes needs a connection of
      // its own.
      testing::RawPeer peer(port);
      peer.Send(testing::HandshakeRequest(port, "/t"));
      std::string reply;
      while (reply.find("\r\n\r\n") == std::string::npos) {
        // Taken byte by byte so that reading stops right after the blank line and no byte of a
        // following frame is swallowed.
        const std::string byte = peer.Receive(1);
        ASSERT_EQ(byte.size(), 1u);
        reply += byte;
      }
      ASSERT_NE(reply.find(" 101 "), std::string::npos);
      peer.Send(
          testing::ClientFrame(0x82, TcpHeader + fmt::format("{:>11} {:>11}\n", size, piece)));
      std::string received;
      for (;;) {
        RawFrame frame = ReadServerFrame(peer);
        ASSERT_GE(frame.header.size(), 2u);
        if (frame.header[0] == '\x88') break;  // the close that follows the backend's end
        // Checking the header against the payload it came with also proves that each frame is
        // final, binary and unmasked, and uses the shortest length form.
        ASSERT_EQ(frame.header, ExpectedHeader(frame.payload.size()));
        ASSERT_GE(frame.payload.size(), 1u);
        ASSERT_LE(frame.payload.size(), 32768u);
        received += frame.payload;
      }
      ASSERT_EQ(received.size(), size);
      for (std::size_t i = 0; i < size; ++i) {
        // Comparing single bytes names the first wrong position.
        ASSERT_EQ(received[i], static_cast<char>(i * 7 + i / 251)) << "byte " << i;
      }
    }
  }
}

TEST_F(WSServerTest, BadHeadersAreLoggedAndClosed) {
  Start(testing::UnusedPort());
  struct Case {
    std::string header;
    std::string line;
  };
  // The header is a signed number, so FF FF is reported as -1.
  for (const auto& c : {Case{std::string("\x00\x02", 2), "未知头部协议: 2"},
                        Case{"\xFF\xFF", "未知头部协议: -1"}}) {
    WsClient client(port, "/t");
    client.WriteBinary(c.header);
    EXPECT_FALSE(client.Read());
    EXPECT_EQ(client.CloseCode(), 1000);
    EXPECT_TRUE(Logs().WaitFor(c.line)) << c.line;
  }
  WsClient early(port, "/t");
  // Half a header followed by a close frame: the close error is logged as it stands, not turned
  // into "unexpected EOF" as a bare end of stream would be.
  early.WriteBinary(std::string("\x00", 1));
  early.Close();
  EXPECT_TRUE(Logs().WaitFor("接收请求头错误L: websocket: close 1000 (normal)"));
}

TEST_F(WSServerTest, RefusedBackendClosesTheTunnelConnection) {
  // Nothing listens on this port, so the connect is refused instead of timing out.
  const auto backendPort = testing::UnusedPort();
  Start(backendPort);
  WsClient client(port, "/t");
  client.WriteBinary(TcpHeader);
  EXPECT_FALSE(client.Read());
  EXPECT_EQ(client.CloseCode(), 1000);
  EXPECT_TRUE(Logs().WaitFor(
      fmt::format("转发链接建立失败: 127.0.0.1:{} Connection refused", backendPort)));
  // No relay began, so neither the success line nor a byte total may appear.
  EXPECT_EQ(Logs().Count("建立后端链接成功"), 0u);
  EXPECT_EQ(Logs().Count("复制完成"), 0u);
}

// A raw client past the opening handshake, which offers `subprotocols` when given; `reply` gets
// the server's answer up to its blank line.
std::unique_ptr<testing::RawPeer> Upgrade(unsigned short port, const std::string& subprotocols,
                                          std::string& reply) {
  auto peer = std::make_unique<testing::RawPeer>(port);
  peer->Send(testing::HandshakeRequest(
      port, "/t",
      subprotocols.empty() ? "" : fmt::format("Sec-WebSocket-Protocol: {}\r\n", subprotocols)));
  reply.clear();
  while (reply.size() < 1024 && reply.find("\r\n\r\n") == std::string::npos) {
    const std::string byte = peer->Receive(1);
    if (byte.empty()) break;
    reply += byte;
  }
  return peer;
}

// The status of a close frame, as two bytes, and its reason.
std::string CloseBody(std::uint16_t code, std::string_view reason = {}) {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} +
         std::string(reason);
}

constexpr std::uint8_t Fin = 0x80, Binary = 0x2, CloseOp = 0x8;

// The backend answers, ends its sending side and reads on: only a client of the tunnel
// subprotocol is told of the end by an empty binary message and can still send; any other gets
// today's close 1000 at once and the backend reads its end.
TEST_F(WSServerTest, OnlyTheTunnelSubprotocolHalfClosesAndEveryOtherClientSeesTheOldBytes) {
  struct Case {
    std::string offered;
    bool halfClose;
  };
  const Case cases[] = {{"", false}, {"chat, superchat", false}, {"chat, quarl.tunnel", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    Logs().Clear();
    std::promise<std::string> backendSaw;
    TcpBackend backend([&](int fd) {
      EXPECT_EQ(TcpBackend::ReadExactly(fd, 5), "hello");
      TcpBackend::WriteAll(fd, "goodbye");
      ::shutdown(fd, SHUT_WR);
      backendSaw.set_value(TcpBackend::ReadUntilClosed(fd));
    });
    Start(backend.Port());
    std::string reply;
    auto peer = Upgrade(port, c.offered, reply);
    ASSERT_EQ(reply.rfind("HTTP/1.1 101 ", 0), 0u) << reply;
    EXPECT_EQ(reply.find("Sec-WebSocket-Protocol"),
              c.halfClose ? reply.find("\r\nSec-WebSocket-Protocol: quarl.tunnel\r\n") + 2
                          : std::string::npos)
        << reply;
    EXPECT_EQ(reply.find("\r\nQuarl-Tunnel-Features: half-close\r\n") != std::string::npos,
              c.halfClose)
        << reply;
    peer->Send(testing::ClientFrame(Fin | Binary, TcpHeader + "hello"));
    const auto answer = testing::ReceiveServerFrame(*peer);
    EXPECT_EQ(answer.firstByte, Fin | Binary);
    EXPECT_EQ(answer.payload, "goodbye");
    const auto end = testing::ReceiveServerFrame(*peer);
    ASSERT_TRUE(end.complete);
    if (c.halfClose) {
      EXPECT_EQ(end.firstByte, Fin | Binary);
      EXPECT_EQ(end.payload, "");
      peer->Send(testing::ClientFrame(Fin | Binary, "still sending"));
      peer->Send(testing::ClientFrame(Fin | Binary, ""));
      const auto close = testing::ReceiveServerFrame(*peer);
      EXPECT_EQ(close.firstByte, Fin | CloseOp);
      EXPECT_EQ(close.payload, CloseBody(1000));
    } else {
      EXPECT_EQ(end.firstByte, Fin | CloseOp);
      EXPECT_EQ(end.payload, CloseBody(1000));
    }
    auto saw = backendSaw.get_future();
    ASSERT_EQ(saw.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(saw.get(), c.halfClose ? "still sending" : "");
    EXPECT_TRUE(Logs().WaitFor(fmt::format("复制完成: {}byte", c.halfClose ? 5 + 7 + 13 : 5 + 7)));
    EXPECT_EQ(Logs().Count("复制错误"), 0u);
    std::ignore = io.Run(server->Close());
    server.reset();
  }
}

// A client of the tunnel subprotocol learns why its relay failed; any other gets close 1000.
TEST_F(WSServerTest, AFailedRelayGivesItsReasonOnlyToClientsOfTheTunnelSubprotocol) {
  const auto backendPort = testing::UnusedPort();
  Start(backendPort);
  const std::string refused = CloseBody(4001, "backend refused the connection");
  struct Case {
    std::string offered;
    std::string closeBody;
  };
  const Case cases[] = {{"", CloseBody(1000)}, {"quarl.tunnel", refused}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    std::string reply;
    auto peer = Upgrade(port, c.offered, reply);
    peer->Send(testing::ClientFrame(Fin | Binary, TcpHeader));
    const auto close = testing::ReceiveServerFrame(*peer);
    EXPECT_EQ(close.firstByte, Fin | CloseOp);
    EXPECT_EQ(close.payload, c.closeBody);
  }
}

// A backend that resets a relay under way: the reason names the reset.
TEST_F(WSServerTest, ABackendResetIsTheReasonOfTheTunnelSubprotocolsClose) {
  TcpBackend backend([](int fd) {
    EXPECT_EQ(TcpBackend::ReadExactly(fd, 2), "hi");
    linger hard{1, 0};  // the backend's close of the descriptor then resets the connection
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  });
  Start(backend.Port());
  std::string reply;
  auto peer = Upgrade(port, "quarl.tunnel", reply);
  peer->Send(testing::ClientFrame(Fin | Binary, TcpHeader + "hi"));
  const auto close = testing::ReceiveServerFrame(*peer);
  EXPECT_EQ(close.firstByte, Fin | CloseOp);
  EXPECT_EQ(close.payload, CloseBody(4004, "backend reset the connection"));
}

// A client that has ended its stream is still read, so the keep-alive still ends it when it
// goes silent or away while a backend that never answers holds the relay open.
TEST_F(WSServerTest, AHalfClosedRelayEndsWhenItsClientGoesSilentOrAway) {
  struct Case {
    std::string name;
    bool drop;  // the client's TCP connection ends without a close frame; else it goes silent
  };
  const Case cases[] = {{"silent", false}, {"gone", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logs().Clear();
    std::promise<std::string> backendSaw;
    std::promise<void> testDone;
    auto done = testDone.get_future();
    // Reads the request to its end, then keeps its side open and silent until the test is done.
    TcpBackend backend([&](int fd) {
      backendSaw.set_value(TcpBackend::ReadUntilClosed(fd, 20s));
      done.wait_for(20s);
    });
    TunnelLimits limits;
    limits.pingInterval = 200ms;
    Start(backend.Port(), limits);
    std::string reply;
    auto peer = Upgrade(port, "quarl.tunnel", reply);
    peer->Send(testing::ClientFrame(Fin | Binary, TcpHeader + "request"));
    peer->Send(testing::ClientFrame(Fin | Binary, ""));
    if (c.drop) peer.reset();
    auto saw = backendSaw.get_future();
    ASSERT_EQ(saw.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(saw.get(), "request");
    EXPECT_TRUE(RelaysEnd());
    EXPECT_TRUE(Logs().WaitFor("复制完成: 7byte"));
    testDone.set_value();
    std::ignore = io.Run(server->Close());
    server.reset();
  }
}

// An idle relay waits on both sockets with no task: the client's pings (whole, or split across
// reads) are answered and its pongs taken while it waits, and bytes flow again afterwards, a
// frame split across reads included, both ways.
TEST_F(WSServerTest, AnIdleRelayAnswersPingsAndRelaysAgainAfter) {
  constexpr std::uint8_t PingOp = 0x9, PongOp = 0xA;
  TcpBackend backend(TcpBackend::Echo);
  Start(backend.Port());
  std::string reply;
  auto peer = Upgrade(port, "", reply);
  peer->Send(testing::ClientFrame(Fin | Binary, TcpHeader + "one"));
  auto echoed = testing::ReceiveServerFrame(*peer);
  EXPECT_EQ(echoed.payload, "one");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::this_thread::sleep_for(50ms);  // both directions wait again
    const std::string ping = testing::ClientFrame(Fin | PingOp, "are you there");
    if (round == 1) {
      peer->Send(ping.substr(0, 3));
      std::this_thread::sleep_for(50ms);
      peer->Send(ping.substr(3));
    } else {
      peer->Send(testing::ClientFrame(Fin | PongOp, "unasked") + ping);
    }
    const auto pong = testing::ReceiveServerFrame(*peer);
    EXPECT_EQ(pong.Opcode(), PongOp);
    EXPECT_EQ(pong.payload, "are you there");
  }
  const std::string frame = testing::ClientFrame(Fin | Binary, "two");
  peer->Send(frame.substr(0, 4));
  std::this_thread::sleep_for(50ms);
  peer->Send(frame.substr(4));
  echoed = testing::ReceiveServerFrame(*peer);
  EXPECT_EQ(echoed.Opcode(), Binary);
  EXPECT_EQ(echoed.payload, "two");
  peer->Send(testing::ClientFrame(Fin | CloseOp, CloseBody(1000)));
  EXPECT_TRUE(Logs().WaitFor("复制完成: 12byte"));
  EXPECT_EQ(Logs().Count("复制错误"), 0u);
}

TEST_F(WSServerTest, AVanishedClientIsACopyErrorAndTheBackendIsClosed) {
  // Carries what the backend read over to the test, which waits with a limit so that a backend
  // connection left open fails the test instead of hanging it.
  std::promise<std::string> backendSaw;
  TcpBackend backend([&](int fd) { backendSaw.set_value(TcpBackend::ReadUntilClosed(fd)); });
  Start(backend.Port());
  WsClient client(port, "/t");
  client.WriteBinary(TcpHeader + "abc");
  // Dropping the client earlier could end the connection before there is a backend to close.
  ASSERT_TRUE(Logs().WaitFor("建立后端链接成功"));
  // Leaves without a close frame, which is why the error below has code 1006 and not 1000.
  client.Drop();
  auto saw = backendSaw.get_future();
  ASSERT_EQ(saw.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(saw.get(), "abc");
  EXPECT_TRUE(Logs().WaitFor("复制完成: 3byte"));
  // The error has to be logged before the total, since only the total is waited for.
  EXPECT_EQ(Logs().Count("复制错误: websocket: close 1006 (abnormal closure): unexpected EOF"), 1u);
}

TEST_F(WSServerTest, AClientWithoutHeaderHoldsNobodyElse) {
  TcpBackend backend(TcpBackend::Echo);
  Start(backend.Port());
  // Connected first, so a server that read headers one client at a time would keep the next one
  // waiting.
  WsClient silent(port, "/t");
  WsClient active(port, "/t");
  active.WriteBinary(TcpHeader + "ping");
  EXPECT_EQ(active.ReadBytes(4), "ping");
}

TEST_F(WSServerTest, ClosedServerRefusesNewClientsWhileRelaysGoOn) {
  TcpBackend backend(TcpBackend::Echo);
  Start(backend.Port());
  WsClient client(port, "/t");
  client.WriteBinary(TcpHeader + "one");
  EXPECT_EQ(client.ReadBytes(3), "one");
  EXPECT_FALSE(io.Run(server->Close()));
  EXPECT_THROW(WsClient(port, "/t"), std::exception);
  client.WriteBinary("two");
  EXPECT_EQ(client.ReadBytes(3), "two");
}

TEST_F(WSServerTest, UnresolvableBackendFailsBeforeAnythingListens) {
  auto config =
      std::make_unique<websocket::WSConfig>(websocket::WSConfig{false, "127.0.0.1", 0, "t"});
  // Without brackets, the colons of the address can't be told from the one before the port.
  auto [made, error] = io.Run(WSServer::NewWSServer(io.Executor(), std::move(config), "::1:80"));
  EXPECT_FALSE(made);
  EXPECT_EQ(error.Message(), "address ::1:80: too many colons in address");
  EXPECT_TRUE(Logs().WaitFor("解析tcp地址错误: ::1:80"));
}

TEST_F(WSServerTest, UdpRelayTurnsFramesIntoDatagramsAndBack) {
  UdpBackend backend;
  Start(backend.Port());
  WsClient client(port, "/t");
  // Three frames in one message, then one split across two messages, then an empty one.
  client.WriteBinary(UdpHeader + Frame("a") + Frame("bb") + Frame("ccc"));
  // 32767 is the largest length that fits the signed 16-bit field.
  const std::string big(32767, 'x');
  const std::string split = Frame(big);
  // The cut falls inside the data: the first message carries the length and 998 bytes, the second
  // the rest and a whole empty frame.
  client.WriteBinary(split.substr(0, 1000));
  client.WriteBinary(split.substr(1000) + Frame(""));
  std::string datagram;
  for (const std::string& expected :
       {std::string("a"), std::string("bb"), std::string("ccc"), big, std::string()}) {
    ASSERT_TRUE(backend.Receive(datagram));
    EXPECT_EQ(datagram, expected);
  }

  // Back: every datagram whole, as a length message and a data message; too large ones dropped.
  backend.Reply("xyz");
  EXPECT_EQ(client.Read()->payload, std::string("\x00\x03", 2));
  EXPECT_EQ(client.Read()->payload, "xyz");
  const std::string mid(5000, 'm');
  backend.Reply(mid);
  EXPECT_EQ(client.ReadBytes(2 + mid.size()), Frame(mid));
  // 40000 is over the limit. The empty datagram sent after it must be the next thing the client
  // sees, so nothing of the large one got through.
  backend.Reply(std::string(40000, 'L'));
  backend.Reply("");
  EXPECT_EQ(client.Read()->payload, std::string("\x00\x00", 2));
  EXPECT_EQ(client.Read()->payload, "");
  EXPECT_TRUE(Logs().WaitFor("UDP包超出长度,已丢弃: 40000"));

  client.Close();
  // The client's close ends one direction; the other then stops because its wait on the backend
  // socket is cut off.
  EXPECT_TRUE(Logs().WaitFor("UDP转发读取错误: use of closed network connection"));
  EXPECT_EQ(Logs().Count("读取UDP Packet错误:websocket: close 1000 (normal)"), 1u);
}

TEST_F(WSServerTest, UdpRelayKeepsEveryDatagramOfABurstWholeAndInOrder) {
  // Datagrams that pile up while the relay writes are taken together: sizes around the edges of
  // what one gathering pass takes, with the too large ones dropped wherever they fall.
  UdpBackend backend;
  Start(backend.Port());
  WsClient client(port, "/t");
  // A UDP backend can answer only an address it has heard from, so one datagram goes up first.
  client.WriteBinary(UdpHeader + Frame("hello"));
  std::string datagram;
  ASSERT_TRUE(backend.Receive(datagram));

  // 200 datagrams go through the eight sizes 25 times, and 40000 occurs once a round, hence the 25
  // dropped ones counted below.
  const std::size_t sizes[] = {0, 1, 64, 1400, 32767, 40000, 20000, 3};
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    const std::size_t size = sizes[i % std::size(sizes)];
    std::string bytes(size, static_cast<char>('a' + i % 26));
    // The first byte carries the datagram's number, unique up to 255, because the fill letter
    // comes back after 26.
    if (size > 0) bytes[0] = static_cast<char>(i);
    backend.Reply(bytes);
    if (size <= 32767) expected.push_back(std::move(bytes));
  }
  for (const std::string& bytes : expected) {
    auto length = client.Read();
    ASSERT_TRUE(length);
    // Length and data come as separate messages, so the first one must hold just the two length
    // bytes.
    ASSERT_EQ(length->payload, Frame(bytes).substr(0, 2));
    auto data = client.Read();
    ASSERT_TRUE(data);
    ASSERT_EQ(data->payload, bytes);
  }
  EXPECT_TRUE(Logs().WaitFor("UDP包超出长度,已丢弃: 40000"));
  EXPECT_EQ(Logs().Count("UDP包超出长度,已丢弃: 40000"), 25u);
  EXPECT_EQ(Logs().Count("写入UDP packet错误"), 0u);
}

TEST_F(WSServerTest, UdpRelayEndsOnANegativeLength) {
  UdpBackend backend;
  Start(backend.Port());
  WsClient client(port, "/t");
  // FF FF is a length of -1, and no frame can be found after it, so both directions must end.
  client.WriteBinary(UdpHeader + "\xFF\xFF");
  EXPECT_FALSE(client.Read());
  EXPECT_TRUE(Logs().WaitFor("读取UDP Packet错误:UDP包长度无效: -1"));
  EXPECT_TRUE(Logs().WaitFor("UDP转发读取错误: "));
}

TEST_F(WSServerTest, EveryWaitOfAConnectionHasADeadline) {
  TunnelLimits limits;
  limits.headerTimeout = 200ms;
  limits.connectTimeout = 300ms;
  // A backend that never accepts: its backlog is full, so further connects hang unanswered.
  const int full = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(full, 0), 0);
  socklen_t length = sizeof address;
  ::getsockname(full, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  Start(ntohs(address.sin_port), limits);

  WsClient silent(port, "/t");  // upgrades, then never sends its header
  EXPECT_FALSE(silent.Read(3s));
  EXPECT_TRUE(Logs().WaitFor("接收请求头超时"));

  WsClient stuck(port, "/t");
  stuck.WriteBinary(TcpHeader);
  EXPECT_FALSE(stuck.Read(3s));
  EXPECT_TRUE(
      Logs().WaitFor(fmt::format("转发链接建立失败: 127.0.0.1:{} {}", ntohs(address.sin_port),
                                 stream::error_code(asio::error::timed_out).message())));
  EXPECT_EQ(server->Stats()->Snapshot().backendConnectFailures, 1u);
  // A client of the tunnel subprotocol is told which deadline it was.
  std::string reply;
  auto told = Upgrade(port, "quarl.tunnel", reply);
  told->Send(testing::ClientFrame(Fin | Binary, TcpHeader));
  const auto close = testing::ReceiveServerFrame(*told, 3s);
  EXPECT_EQ(close.payload, CloseBody(4002, "backend did not answer in time"));
  EXPECT_TRUE(RelaysEnd());
  for (int fd : fillers) ::close(fd);
  ::close(full);
}

TEST_F(WSServerTest, TheRelaySetEndsRunningRelaysOfBothKinds) {
  TcpBackend backend(TcpBackend::Echo);
  UdpBackend udpBackend;
  Start(backend.Port());
  WsClient tcp(port, "/t");
  tcp.WriteBinary(TcpHeader + "ping");
  EXPECT_EQ(tcp.ReadBytes(4), "ping");
  WsClient udp(port, "/t");
  udp.WriteBinary(UdpHeader);
  for (int i = 0; i < 100 && server->Relays()->Size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server->Relays()->Size(), 2u);

  // Deleting a tunnel server leaves its relays running; they stay ends the set can reach.
  EXPECT_FALSE(io.Run(server->Close()));
  tcp.WriteBinary("still");
  EXPECT_EQ(tcp.ReadBytes(5), "still");
  server->Relays()->CloseAll();
  EXPECT_FALSE(tcp.Read());
  EXPECT_EQ(tcp.CloseCode(), 1000);
  EXPECT_FALSE(udp.Read());
  EXPECT_TRUE(RelaysEnd());
  EXPECT_TRUE(Logs().WaitFor("复制完成"));
  const auto figures = server->Stats()->Snapshot();
  EXPECT_EQ(figures.activeTCPRelays + figures.activeUDPRelays, 0u);
}

TEST_F(WSServerTest, UdpRelaySurvivesABackendThatIsNotThereYet) {
  const unsigned short backendPort = testing::UnusedPort();
  Start(backendPort);
  WsClient client(port, "/t");
  client.WriteBinary(UdpHeader + Frame("lost"));
  // Refused datagrams come back as ICMP errors: counted, logged, and the relay goes on.
  for (int i = 0; i < 200 && server->Stats()->Snapshot().udpBackendErrors == 0; ++i) {
    // The ICMP answer shows only on a later use of the socket, so frames keep going until one
    // error is counted, for about 2 s at most.
    client.WriteBinary(Frame("lost"));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(server->Stats()->Snapshot().udpBackendErrors, 0u);
  EXPECT_TRUE(Logs().WaitFor("UDP后端暂时不可达"));

  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(backendPort);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Limits each receive to 5 s, so a datagram that never comes fails the test instead of blocking
  // it.
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  client.WriteBinary(Frame("found"));
  char got[64];
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  std::string datagram;
  while (datagram != "found") {  // a "lost" one may still have been under way
    // The sender's address is kept because the answer must go back to the very socket the relay
    // uses.
    const auto n =
        ::recvfrom(fd, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    ASSERT_GT(n, 0);
    datagram.assign(got, n);
  }
  ::sendto(fd, "back", 4, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
  EXPECT_EQ(client.ReadBytes(6), Frame("back"));
  ::close(fd);
  EXPECT_EQ(Logs().Count("UDP转发读取错误"), 0u);
}

}  // namespace
}  // namespace quarl::tunnel
