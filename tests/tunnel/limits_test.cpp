// A tunnel's own limits against real clients: connections over a limit refused at the upgrade,
// bandwidth shared by all of a tunnel's relays.
#include "tunnel/ws_server.h"

#include "support/backends.h"
#include "support/io_runner.h"
#include "support/log_capture.h"
#include "support/ws_client.h"
#include "websocket/listener.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace quarl::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::Logs;
using testing::RawPeer;
using testing::TcpBackend;
using testing::WsClient;

namespace beast_http = boost::beast::http;

// The length is given because the first byte is zero: built from the bare literal, the string
// would end there and be empty. It goes ahead of the first payload on every TCP relay below, while
// the UDP test sends two zero bytes instead.
const std::string TcpHeader("\x00\x01", 2);

// Holds one server at a time. A test with several cases calls Start for each and must close and
// clear the server before the next, since Start overwrites the pointer.
class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override { Logs().Clear(); }
  void TearDown() override {
    // Only a test that stopped early still has a server here; one that ran to its end has closed
    // it and set the pointer to null.
    if (server) std::ignore = io.Run(server->Close());
  }

  void Start(unsigned short backendPort, TrafficLimits traffic) {
    auto config =
        std::make_unique<websocket::WSConfig>(websocket::WSConfig{false, "127.0.0.1", 0, "t"});
    TunnelLimits limits;
    limits.traffic = traffic;
    auto [made, error] = io.Run(WSServer::NewWSServer(
        io.Executor(), std::move(config), fmt::format("127.0.0.1:{}", backendPort), limits));
    ASSERT_FALSE(error) << error.Message();
    server = made;
    server->Run();
    // The config asks for port 0, so the system picks a free one and it can be read only from the
    // running server.
    port = server->ListeningPort();
  }

  // Declared before the server so that it is destroyed after it: the server was made on this
  // runner's executor.
  testing::IoRunner io{4};
  std::shared_ptr<WSServer> server;
  unsigned short port = 0;
};

// A handshake from `from`, with the head of the reply as Beast reads it.
struct Handshake {
  std::unique_ptr<RawPeer> peer;
  beast_http::response_parser<beast_http::empty_body> reply;

  // Does the whole exchange while constructing. A connection that ends early or a head beyond 4096
  // bytes leaves the parser unfinished, which Status reports as 0, so the parse error itself needs
  // no look.
  Handshake(unsigned short port, const char* from) : peer(std::make_unique<RawPeer>(port, from)) {
    peer->Send(testing::HandshakeRequest(port, "/t"));
    std::string head;
    // One byte at a time up to the blank line, so that nothing after the head is taken.
    while (head.size() < 4096 && !head.ends_with("\r\n\r\n")) {
      const std::string got = peer->Receive(1);
      if (got.empty()) break;
      head += got;
    }
    reply.eager(false);
    boost::beast::error_code ec;
    reply.put(boost::asio::buffer(head), ec);
  }
  // 0 matches neither 101 nor 503, so a missing or broken reply fails whichever outcome is
  // expected.
  unsigned Status() const { return reply.is_header_done() ? reply.get().result_int() : 0; }
  // Relays `bytes` to the echo backend and back.
  std::string Echo(const std::string& bytes) {
    // 0x82 marks a final binary frame. The relay header travels in it, so this suits only the
    // first exchange on a connection, and with a payload short enough to come back in a single
    // frame.
    peer->Send(testing::ClientFrame(0x82, TcpHeader + bytes));
    return testing::ReceiveServerFrame(*peer).payload;
  }
};

// Makes each case's attempts in order and keeps the admitted connections open, so that they go on
// counting against the limits while later ones are tried.
TEST_F(LimitsTest, ConnectionsOverALimitAreRefusedAtTheUpgradeAndCounted) {
  struct Attempt {
    // The loopback address the client connects from; different ones count as different clients.
    const char* from;
    bool admitted;
  };
  struct Case {
    const char* name;
    TrafficLimits limits;
    std::vector<Attempt> attempts;
  };
  const Case cases[] = {
      {"in all",
       {.connections = 2},
       {{"127.0.0.1", true}, {"127.0.0.2", true}, {"127.0.0.3", false}, {"127.0.0.1", false}}},
      {"per client",
       {.connectionsPerClient = 1},
       {{"127.0.0.1", true}, {"127.0.0.1", false}, {"127.0.0.2", true}, {"127.0.0.2", false}}},
      {"both, the lower first",
       {.connections = 3, .connectionsPerClient = 2},
       {{"127.0.0.1", true},
        {"127.0.0.1", true},
        {"127.0.0.1", false},
        {"127.0.0.2", true},
        {"127.0.0.3", false}}},
      {"bandwidth alone bounds no connection",
       {.bytesPerSecond = 1 << 20},
       {{"127.0.0.1", true}, {"127.0.0.1", true}, {"127.0.0.1", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> backendConnections = 0;
    TcpBackend backend([&](int fd) {
      ++backendConnections;
      TcpBackend::Echo(fd);
    });
    Start(backend.Port(), c.limits);
    std::vector<std::unique_ptr<Handshake>> held;
    int admitted = 0;
    int refused = 0;
    for (const auto& attempt : c.attempts) {
      auto handshake = std::make_unique<Handshake>(port, attempt.from);
      if (!attempt.admitted) {
        ++refused;
        ASSERT_EQ(handshake->Status(), 503u) << attempt.from;
        EXPECT_EQ(handshake->reply.get()[beast_http::field::retry_after], "1");
        continue;
      }
      ++admitted;
      ASSERT_EQ(handshake->Status(), 101u) << attempt.from;
      EXPECT_EQ(handshake->reply.get().count(beast_http::field::retry_after), 0u);
      // The echo also orders the count: the backend adds the connection before it echoes, so once
      // the reply is here the comparison after the loop can't run too early.
      EXPECT_EQ(handshake->Echo("hi"), "hi") << attempt.from;
      held.push_back(std::move(handshake));
    }
    // A refused connection never reached the backend.
    EXPECT_EQ(backendConnections.load(), admitted);
    // Taken before the retries below, which may be refused a few times and would raise both
    // figures. A refusal by limit counts as a failed upgrade too.
    const auto figures = server->Stats()->Snapshot();
    EXPECT_EQ(figures.refusedByLimit, static_cast<std::uint64_t>(refused));
    EXPECT_EQ(figures.upgradeFailures, static_cast<std::uint64_t>(refused));
    if (refused > 0) {
      EXPECT_TRUE(Logs().WaitFor("tunnel: connection limit"));
    }

    // The place of a connection that ended is free again for its client.
    const char* first = c.attempts.front().from;
    held.front().reset();
    bool readmitted = false;
    // The server notices the closed connection in its own time, so the client retries, with up to
    // 100 pauses of 20 ms, about two seconds.
    for (int i = 0; i < 100 && !readmitted; ++i) {
      readmitted = Handshake(port, first).Status() == 101;
      if (!readmitted) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(readmitted);
    held.clear();
    std::ignore = io.Run(server->Close());
    // The relays are reached through the server, so they are closed before the pointer is cleared.
    server->Relays()->CloseAll();
    server = nullptr;
  }
}

// A backend that sends as fast as it can, up to a bound, until the relay lets it go.
void Flood(int fd) {
  // 4096 blocks of 64 KiB make 256 MiB, far more than any limit here lets through in the window.
  // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the test
  // process.
  const std::string block(64 << 10, 'd');
  for (int i = 0; i < 4096; ++i) {
    if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) <= 0) return;
  }
}

// Uploads are counted where the backend receives them, not where clients write, because bytes
// still in buffers have not passed the limit. Downloads are counted at the clients.
TEST_F(LimitsTest, ParallelStreamsShareTheTunnelsBandwidthEachWay) {
  struct Case {
    const char* name;
    TrafficLimits limits;
    bool upload;
    int streams;
    // For a limit per connection this is the sum over the streams: four at MiB / 4 give 1 MiB.
    std::uint64_t bytesPerSecond;  // what the limits let all streams together carry
  };
  constexpr std::uint64_t MiB = 1 << 20;
  const Case cases[] = {
      {"tunnel limit, download", {.bytesPerSecond = 2 * MiB}, false, 8, 2 * MiB},
      {"tunnel limit, upload", {.bytesPerSecond = 2 * MiB}, true, 8, 2 * MiB},
      {"per connection, download", {.bytesPerSecondPerConnection = MiB / 4}, false, 4, MiB},
      {"both, the tunnel's lower",
       {.bytesPerSecond = MiB, .bytesPerSecondPerConnection = MiB},
       false,
       6,
       MiB},
  };
  constexpr auto Window = 2s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::uint64_t> uploaded = 0;
    TcpBackend backend([&](int fd) {
      if (!c.upload) return Flood(fd);
      char chunk[65536];
      for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        uploaded += static_cast<std::uint64_t>(n);
      }
    });
    Start(backend.Port(), c.limits);
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < c.streams; ++i) {
      clients.push_back(std::make_unique<WsClient>(port, "/t"));
      // The header alone, without payload, opens the relay; in the download cases the client sends
      // nothing more.
      clients.back()->WriteBinary(TcpHeader);
    }
    const auto deadline = std::chrono::steady_clock::now() + Window;
    std::vector<std::uint64_t> downloaded(clients.size());
    std::vector<std::thread> streams;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      // The index is copied because the loop changes it. Each thread adds only to its own element
      // of the vector, which is read after the joins, so no lock is needed.
      streams.emplace_back([&, i] {
        const std::string block(16 << 10, 'u');
        while (std::chrono::steady_clock::now() < deadline) {
          if (c.upload) {
            clients[i]->WriteBinary(block);
          } else if (auto message = clients[i]->Read(1s)) {
            downloaded[i] += message->payload.size();
          } else {
            return;
          }
        }
      });
    }
    std::this_thread::sleep_until(deadline);
    // Read before the joins: a write still blocked at the deadline lets more bytes reach the
    // backend while its thread is waited for.
    const std::uint64_t uploadedInWindow = uploaded.load();
    for (auto& stream : streams) stream.join();
    std::uint64_t total = c.upload ? uploadedInWindow : 0;
    for (auto bytes : downloaded) total += bytes;
    // Loose on purpose (the precise figures are measured by the bench): the streams together
    // carry about the limit, nowhere near one limit each.
    const auto seconds = std::chrono::duration<double>(Window).count();
    EXPECT_GT(total, 0u);
    // At 2 MiB/s over two seconds the bound is 6 MiB, whereas eight streams with a full limit each
    // could carry 32 MiB.
    EXPECT_LT(static_cast<double>(total), 1.5 * seconds * static_cast<double>(c.bytesPerSecond))
        << total;
    EXPECT_GT(server->Stats()->Snapshot().throttledNanoseconds, 0u);
    for (auto& client : clients) client->Drop();
    clients.clear();
    std::ignore = io.Run(server->Close());
    server->Relays()->CloseAll();
    server = nullptr;
  }
}

TEST_F(LimitsTest, AUdpRelayPassesDatagramsWholeAtItsRateEachWay) {
  // 100 datagrams of 1,000 bytes at once against 50,000 bytes/s: about 52 pass in the first
  // second (a burst of 2,500 bytes, then the rate), the rest wait in the sockets' buffers and
  // follow whole and in order.
  constexpr int Count = 100;
  constexpr std::size_t Size = 1000;
  // Neighbouring datagrams have different letters, so a swap or a mix of two shows in the
  // comparison at the end.
  const auto datagram = [](int i) { return std::string(Size, static_cast<char>('a' + i % 26)); };
  for (const bool toBackend : {true, false}) {
    SCOPED_TRACE(toBackend ? "client to backend" : "backend to client");
    testing::UdpBackend backend;
    Start(backend.Port(), {.bytesPerSecondPerConnection = 50'000});
    WsClient client(port, "/t");
    const std::string UdpHeader("\x00\x00", 2);
    std::string frames;
    for (int i = 0; i < Count; ++i) {
      // The big-endian length before each datagram: 1000 is 0x03E8, so the bytes are 03 and E8.
      // All hundred frames then go out in one message.
      frames += std::string{static_cast<char>(Size >> 8), static_cast<char>(Size & 0xFF)};
      frames += datagram(i);
    }
    std::string received;
    if (toBackend) {
      client.WriteBinary(UdpHeader + frames);
    } else {
      // The backend learns where to reply from a datagram it receives, so a five-byte one goes
      // first and is awaited.
      client.WriteBinary(UdpHeader + std::string("\x00\x05", 2) + "hello");
      ASSERT_TRUE(backend.Receive(received));
      for (int i = 0; i < Count; ++i) backend.Reply(datagram(i));
    }
    // The next datagram, as the backend or the client sees it.
    const auto next = [&](std::chrono::milliseconds timeout) -> std::optional<std::string> {
      if (toBackend) {
        std::string got;
        if (!backend.Receive(got, timeout)) return std::nullopt;
        return got;
      }
      // The client sees the frame with its two length bytes, which are cut off so that both
      // directions compare bare datagrams. A short read counts as nothing arrived.
      std::string got = client.ReadBytes(2 + Size, timeout);
      if (got.size() != 2 + Size) return std::nullopt;
      return got.substr(2);
    };
    std::vector<std::string> arrived;
    auto first = next(5s);
    ASSERT_TRUE(first);
    arrived.push_back(*first);
    // The second starts at the first arrival, already counted, so the time to set up the relay
    // doesn't matter.
    const auto oneSecondLater = std::chrono::steady_clock::now() + 1s;
    int inTheFirstSecond = 1;
    while (arrived.size() < Count) {
      auto got = next(5s);
      if (!got) break;
      arrived.push_back(*got);
      if (std::chrono::steady_clock::now() < oneSecondLater) ++inTheFirstSecond;
    }
    // Well above the 52 or so expected, yet below the 100 that would arrive with no limit.
    EXPECT_LT(inTheFirstSecond, 75);
    ASSERT_EQ(arrived.size(), static_cast<std::size_t>(Count)) << "none lost";
    for (int i = 0; i < Count; ++i) EXPECT_EQ(arrived[i], datagram(i)) << i;
    client.Drop();
    std::ignore = io.Run(server->Close());
    server->Relays()->CloseAll();
    server = nullptr;
  }
}

}  // namespace
}  // namespace quarl::tunnel
