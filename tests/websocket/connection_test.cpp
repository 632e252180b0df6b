/*
 * Drives a websocket connection over loopback TCP and checks both the results it returns and the
 * exact bytes it puts on the wire. In the first fixture the far end is a raw socket, so a test can
 * send malformed, split or cut-off frames that a real client would not produce. The second fixture
 * joins a client-role and a server-role connection, which brings in the masking of outgoing client
 * frames. Test bodies block on coroutines that run on the fixture's executor; tests that need a
 * read or write in flight spawn it and hold a future, or use a second thread.
 */
#include "websocket/connection.h"

#include "support/io_runner.h"
#include "support/ws_client.h"
#include "websocket/errors.h"

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

namespace quarl::websocket {
namespace {

using namespace std::chrono_literals;
using testing::ClientFrame;
using testing::RawPeer;

// Builds wire bytes from numbers, so a zero stays an ordinary byte where a C string literal would
// end at it. Taking int lets values above 127 such as 0x88 be written without casts.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// A server-role connection whose client is a raw socket driven byte by byte.
class ConnectionTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port. The peer can connect before accept is called
  // because the listening socket's backlog completes the handshake, so one thread is enough. The
  // table-driven tests call this again to swap in a fresh pair.
  void SetUp() override {
    asio::ip::tcp::acceptor acceptor(io.Executor(), {asio::ip::make_address("127.0.0.1"), 0});
    peer = std::make_unique<RawPeer>(acceptor.local_endpoint().port());
    asio::ip::tcp::socket socket(io.Executor());
    acceptor.accept(socket);
    conn = std::make_shared<connection>(std::move(socket), Role::Server);
  }

  // Blocks until the read completes. The result carries a byte count, so the bytes themselves are
  // left in last, cut to that count.
  stream::IoResult Read(std::size_t capacity) {
    buffer.assign(capacity, 0);
    auto result = io.Run(conn->Read(asio::buffer(buffer)));
    last.assign(buffer.data(), result.bytes);
    return result;
  }
  stream::IoResult Write(std::string_view bytes) {
    return io.Run(conn->Write(asio::buffer(bytes)));
  }
  void Close() { io.Run(conn->Close()); }
  // A read left waiting while the test goes on.
  std::future<stream::IoResult> StartRead(std::size_t capacity) {
    // The spawned coroutine fills the shared buffer on the executor, so a test must not start
    // another read through buffer until the future is ready. co_spawn keeps the lambda, and with
    // it the captures, alive until the coroutine ends.
    return boost::asio::co_spawn(
        io.Executor(),
        [this, capacity]() -> asio::awaitable<stream::IoResult> {
          buffer.assign(capacity, 0);
          co_return co_await conn->Read(asio::buffer(buffer));
        },
        boost::asio::use_future);
  }

  // Declared first and so destroyed last: the sockets in peer and conn are released while their
  // executor still exists.
  testing::IoRunner io{1};
  std::unique_ptr<RawPeer> peer;
  std::shared_ptr<connection> conn;
  // Target of every read in this fixture, resized and zeroed before each one.
  std::string buffer;
  std::string last;
};

// Both reads have room for 10 bytes yet return 2, so a message end stops a read. The empty message
// between them does not show up as a read of zero bytes.
TEST_F(ConnectionTest, ReadKeepsMessagesApartAndSkipsEmptyOnes) {
  peer->Send(ClientFrame(0x81, "ab") + ClientFrame(0x82, "") + ClientFrame(0x82, "cd"));
  EXPECT_EQ(Read(10).bytes, 2u);
  EXPECT_EQ(last, "ab");
  EXPECT_EQ(Read(10).bytes, 2u);
  EXPECT_EQ(last, "cd");
}

TEST_F(ConnectionTest, SmallBufferTakesAMessageInPiecesAndFragmentsJoinInOrder) {
  peer->Send(ClientFrame(0x82, "0123456789"));
  std::string got;
  // Ten bytes through a buffer of four come out as 4, 4 and 2; the remainder stays with the
  // connection between calls.
  for (std::size_t expected : {4u, 4u, 2u}) {
    ASSERT_EQ(Read(4).bytes, expected);
    got += last;
  }
  EXPECT_EQ(got, "0123456789");

  // A fragmented text message with a ping between its frames.
  peer->Send(ClientFrame(0x01, "abc") + ClientFrame(0x89, "p") + ClientFrame(0x80, "def"));
  got.clear();
  // How many reads the two fragments take is left open; what counts is their order and that the
  // ping's payload does not leak into the data.
  while (got.size() < 6) {
    ASSERT_FALSE(Read(100).error);
    got += last;
  }
  EXPECT_EQ(got, "abcdef");
  // The pong echoes the ping's payload and has no mask bit, since a server sends unmasked frames.
  EXPECT_EQ(peer->Receive(3), Bytes({0x8A, 0x01, 'p'}));
}

TEST_F(ConnectionTest, ReadAvailableJoinsWhatHasArrivedAndLeavesControlFramesToRead) {
  // One send: everything is in the socket once the first byte is.
  peer->Send(ClientFrame(0x82, "ab") + ClientFrame(0x82, "") + ClientFrame(0x02, "cd") +
             ClientFrame(0x80, "ef") + ClientFrame(0x89, "p") + ClientFrame(0x82, "gh") +
             ClientFrame(0x82, "ijklm").substr(0, 2 + 4 + 2));
  // Goes through ReadAvailable, which returns zero bytes without an error when no data can be had
  // at once, where Read would wait.
  auto available = [&](std::size_t capacity) {
    buffer.assign(capacity, 0);
    auto result = io.Run(conn->ReadAvailable(asio::buffer(buffer)));
    EXPECT_FALSE(result.error) << result.error.Message();
    return buffer.substr(0, result.bytes);
  };
  // Takes the "a" and leaves "b" behind, so the next call starts in the middle of a message.
  ASSERT_EQ(Read(1).bytes, 1u);
  EXPECT_EQ(available(100), "bcdef");  // across messages, up to the ping
  // The ping is now next in line. ReadAvailable stops in front of it however often it is called,
  // and "gh" stays out of reach until Read has dealt with the ping.
  EXPECT_EQ(available(100), "");
  ASSERT_FALSE(Read(100).error);  // answers the ping
  EXPECT_EQ(last, "gh");
  EXPECT_EQ(peer->Receive(3), Bytes({0x8A, 0x01, 'p'}));
  EXPECT_EQ(available(1), "i");
  EXPECT_EQ(available(100), "j");  // what has come of a frame
  EXPECT_EQ(available(100), "");
  // Skips the 2 header bytes, 4 mask bytes and 2 payload bytes sent earlier. The halves come from
  // two ClientFrame calls, so both calls must use the same mask for "klm" to decode.
  peer->Send(ClientFrame(0x82, "ijklm").substr(2 + 4 + 2));
  ASSERT_FALSE(Read(100).error);
  EXPECT_EQ(last, "klm");
}

// Read as a relay reads: a small buffer first, and what has arrived after a read that fills it.
TEST_F(ConnectionTest, MessagesOfEverySizeAroundTheReadBuffersArriveInOrderThenAFaultEndsIt) {
  // A fixed seed makes a failing run repeatable.
  std::mt19937 random(5);
  std::string frames, expected;
  for (int i = 0; i < 60; ++i) {
    // Lengths just below, at and above 256 and 1024, and at and above 4096, plus an empty message.
    // Sixty rounds over eleven sizes use each at least five times, at differing offsets in the
    // stream.
    const std::size_t sizes[] = {200, 255, 256, 257, 1023, 1024, 1025, 1500, 0, 4096, 4097};
    std::string payload(sizes[i % std::size(sizes)], '\0');
    for (auto& c : payload) c = static_cast<char>(random());
    frames += ClientFrame(0x82, payload);
    expected += payload;
  }
  frames += ClientFrame(0x82, "x", false);  // unmasked: a fault once the data before it is read
  // In two sends, the cut inside a frame.
  std::thread sender([&] {
    peer->Send(frames.substr(0, frames.size() / 2 + 3));
    peer->Send(frames.substr(frames.size() / 2 + 3));
  });
  std::string got;
  stream::IoResult result;
  // The unmasked last frame is what ends this loop, so the error is expected and is checked after
  // it.
  while (!(result = Read(1024)).error) {
    got += last;
    // A short read goes straight back to Read. A full one of 1024 bytes suggests more is waiting,
    // which the larger buffer then collects.
    if (result.bytes < 1024) continue;
    buffer.assign(128 * 1024, 0);
    auto more = io.Run(conn->ReadAvailable(asio::buffer(buffer)));
    ASSERT_FALSE(more.error) << more.error.Message();
    // Copied from buffer by hand because last is set by Read alone.
    got.append(buffer.data(), more.bytes);
  }
  sender.join();
  EXPECT_EQ(got.size(), expected.size());
  // A plain comparison keeps a mismatch from printing some 70 KB of random bytes.
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(result.error.Message(), "websocket: incorrect mask flag");
}

TEST_F(ConnectionTest, LargeMaskedMessagesArriveIntactThroughAnyBufferSize) {
  std::mt19937 random(7);
  std::string message(200'000, '\0');
  for (auto& c : message) c = static_cast<char>(random());
  // Sent from its own thread because a blocking send of this size could stall until the reads
  // below make room.
  std::thread sender([&] { peer->Send(ClientFrame(0x82, message) + ClientFrame(0x82, "tail")); });
  std::string got;
  std::size_t capacity = 1;
  while (got.size() < message.size()) {
    auto result = Read(capacity);
    ASSERT_FALSE(result.error) << result.error.Message();
    got += last;
    // Runs through 1, 4, 13, 40, 121 and on to 29524, then wraps to 8573, so reads end at many
    // different offsets within the four-byte mask. The added 1 keeps the capacity from being zero.
    capacity = capacity * 3 % 40'000 + 1;
  }
  sender.join();
  EXPECT_EQ(got, message);
  Read(100);
  // Had a read run past the message end, the tail would already be in got and this would fail.
  EXPECT_EQ(last, "tail");
}

TEST_F(ConnectionTest, EachWriteIsOneUnfragmentedBinaryFrame) {
  std::string payload(70'000, 'x');
  ASSERT_EQ(Write(payload).bytes, payload.size());
  // 0x7F announces a 64-bit big-endian length, needed above 65535, and 70,000 is 0x011170. The
  // first byte, 0x82, marks a final binary frame.
  EXPECT_EQ(peer->Receive(10), Bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70}));
  EXPECT_EQ(peer->Receive(payload.size()), payload);
  // Unlike an empty incoming message, an empty write is not dropped: it goes out as a bare header.
  Write("");
  EXPECT_EQ(peer->Receive(2), Bytes({0x82, 0x00}));
  Write(std::string(200, 'y'));
  // 200 no longer fits the 7-bit form, which ends at 125, so 0x7E and a 16-bit length follow.
  EXPECT_EQ(peer->Receive(4), Bytes({0x82, 0x7E, 0x00, 0xC8}));
}

TEST_F(ConnectionTest, WriteEachSendsEveryPieceAsAFrameOfItsOwn) {
  // More pieces than one gathered write takes, an empty one and a 16-bit length among them.
  std::vector<std::string> payloads;
  for (int i = 0; i < 40; ++i) payloads.push_back(std::string(i == 7 ? 300 : i % 3, 'a' + i % 26));
  std::vector<asio::const_buffer> pieces;
  std::string expected;
  // By reference, since the buffers point into payloads; a copy would be gone before the write.
  // The vector has also stopped growing by now, so its strings do not move.
  for (const auto& p : payloads) {
    pieces.push_back(asio::buffer(p));
    expected += p.size() < 126 ? Bytes({0x82, static_cast<int>(p.size())})
                               : Bytes({0x82, 0x7E, static_cast<int>(p.size() >> 8),
                                        static_cast<int>(p.size() & 0xFF)});
    expected += p;
  }
  auto result = io.Run(conn->WriteEach(pieces));
  EXPECT_FALSE(result.error);
  // The count covers payload alone. Forty two-byte headers and the two extra length bytes of the
  // 300-byte piece come off: 420 - 80 - 2 = 338.
  EXPECT_EQ(result.bytes, expected.size() - 2 * payloads.size() - 2);
  EXPECT_EQ(peer->Receive(expected.size()), expected);

  Close();
  result = io.Run(conn->WriteEach(pieces));
  EXPECT_EQ(result.bytes, 0u);
  EXPECT_TRUE(result.error);
}

// The answer repeats the peer's code but not its reason text. A close without a code gets an empty
// close back, and 1005 exists only in the reported error, as that code may not be sent.
TEST_F(ConnectionTest, PeerCloseIsAnsweredWithItsCodeAndEndsReading) {
  struct Case {
    std::string frame;
    std::string answer;
    std::string error;
  };
  const Case cases[] = {
      {ClientFrame(0x88, Bytes({0x03, 0xE8})), Bytes({0x88, 0x02, 0x03, 0xE8}),
       "websocket: close 1000 (normal)"},
      {ClientFrame(0x88, Bytes({0x03, 0xE9}) + "bye"), Bytes({0x88, 0x02, 0x03, 0xE9}),
       "websocket: close 1001 (going away): bye"},
      {ClientFrame(0x88, ""), Bytes({0x88, 0x00}), "websocket: close 1005 (no status)"},
      {ClientFrame(0x88, Bytes({0x0F, 0xA0})), Bytes({0x88, 0x02, 0x0F, 0xA0}),
       "websocket: close 4000"},
  };
  for (const auto& c : cases) {
    // Each case needs a new pair, because a connection that has failed once keeps returning that
    // error.
    SetUp();
    peer->Send(c.frame);
    auto result = Read(10);
    EXPECT_EQ(result.error.Message(), c.error);
    EXPECT_EQ(peer->Receive(c.answer.size()), c.answer);
    EXPECT_EQ(Read(10).error.Message(), c.error) << "errors are sticky";
    EXPECT_EQ(Write("x").error.Message(), "websocket: close sent");
    Close();
    EXPECT_TRUE(peer->WaitClosed());
  }
}

// Each case breaks one framing rule: for instance 0xC2 sets the reserved bit 0x40, 126 bytes is
// one over the control frame limit, and 0x03E7 is 999, below the lowest close code.
TEST_F(ConnectionTest, ProtocolViolationsAreAnsweredWith1002AndTheirReason) {
  struct Case {
    std::string frames;
    std::string reason;
  };
  const Case cases[] = {
      {ClientFrame(0x82, "x", false), "incorrect mask flag"},
      {ClientFrame(0xC2, "x"), "unexpected reserved bits 0x40"},
      {ClientFrame(0x83, "x"), "unknown opcode 3"},
      {ClientFrame(0x89, std::string(126, 'p')), "control frame length > 125"},
      {ClientFrame(0x09, "p"), "control frame not final"},
      {ClientFrame(0x80, "x"), "continuation after final message frame"},
      {ClientFrame(0x02, "x") + ClientFrame(0x82, "y"), "message start before final message frame"},
      {ClientFrame(0x88, Bytes({0x03, 0xE7})), "invalid close code"},
      {ClientFrame(0x88, Bytes({0x03, 0xE8, 0xFF})), "invalid utf8 payload in close frame"},
      {ClientFrame(0x88, Bytes({0x03})), "invalid close frame payload length"},
  };
  for (const auto& c : cases) {
    SetUp();
    peer->Send(c.frames);
    stream::IoResult result;
    // Data ahead of the fault may be delivered first, as with the "x" before the misplaced message
    // start, so reads go on until one fails.
    do {
      result = Read(10);
    } while (!result.error);
    EXPECT_EQ(result.error.Message(), "websocket: " + c.reason);
    // The close body is the code 1002 (0x03EA) followed by the reason, hence a length of 2 plus
    // the reason's size. The reasons are short enough for the one-byte length form.
    const std::string expected =
        Bytes({0x88, static_cast<int>(2 + c.reason.size()), 0x03, 0xEA}) + c.reason;
    EXPECT_EQ(peer->Receive(expected.size()), expected);
  }
}

TEST_F(ConnectionTest, ATextMessageIsNotCheckedAsUtf8) {
  // 0xFF and 0xFE occur in no valid UTF-8 text, yet the bytes are passed through unchanged.
  peer->Send(ClientFrame(0x81, "\xFF\xFE"));
  EXPECT_EQ(Read(10).bytes, 2u);
  EXPECT_EQ(last, "\xFF\xFE");
}

TEST_F(ConnectionTest, AHugeLengthIsRefused) {
  // 0xFF is the mask bit plus the 64-bit length marker, and the eight bytes after it say 2^63. No
  // payload follows the mask, so the refusal has to come from the header alone.
  peer->Send(Bytes({0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}));
  EXPECT_EQ(Read(10).error.Message(), "websocket: read limit exceeded");
}

TEST_F(ConnectionTest, PingWhileAReadWaitsIsAnsweredAndTheReadGoesOn) {
  auto pending = StartRead(10);
  peer->Send(ClientFrame(0x89, "z"));
  EXPECT_EQ(peer->Receive(3), Bytes({0x8A, 0x01, 'z'}));
  // The pong is already out, so a read still waiting here shows that a control frame does not
  // complete it.
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  peer->Send(ClientFrame(0x82, "data"));
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get().bytes, 4u);
}

TEST_F(ConnectionTest, ADroppedPeerIsAnAbnormalClosure) {
  // Four bytes stop halfway through the mask, so the stream ends inside a frame header.
  peer->Send(ClientFrame(0x82, "abcdef").substr(0, 4));
  peer->Shutdown();
  EXPECT_EQ(Read(10).error.Message(), "websocket: close 1006 (abnormal closure): unexpected EOF");
}

TEST_F(ConnectionTest, ClosePutsNormalClosureOnTheWireOnceAndFailsAPendingRead) {
  // Taken while the socket is open, to check that the address can still be reported after closing.
  const auto remote = conn->RemoteAddr();
  auto pending = StartRead(10);
  Close();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get().error.Message(), "use of closed network connection");
  Close();
  // Asks for far more than the four bytes expected, so a second close frame from the repeated
  // Close would show up here.
  EXPECT_EQ(peer->Receive(100, 1s), Bytes({0x88, 0x02, 0x03, 0xE8}));
  EXPECT_EQ(conn->RemoteAddr(), remote);
  EXPECT_EQ(Write("x").error.Message(), "websocket: close sent");
}

TEST_F(ConnectionTest, CloseLingersSoThePeerReadsEverythingSentBeforeIt) {
  // Input nobody read: closing over it at once would answer with a reset, and a reset can cost
  // the peer what it had not read yet.
  peer->Send(ClientFrame(0x82, std::string(64 * 1024, 'u')));
  // Gives the unread input time to reach the server's socket before anything is closed.
  std::this_thread::sleep_for(50ms);
  const std::string payload(100 * 1024, 'd');
  auto written = boost::asio::co_spawn(
      io.Executor(),
      [this, &payload]() -> asio::awaitable<stream::IoResult> {
        auto result = co_await conn->Write(asio::buffer(payload));
        // Within the same coroutine, so closing starts as soon as the write is done, while this
        // test's thread may still be receiving.
        co_await conn->Close();
        co_return result;
      },
      boost::asio::use_future);
  // 100 * 1024 is 0x019000, sent as a 64-bit length.
  const std::string header = Bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x90, 0x00});
  const std::string expected = header + payload + Bytes({0x88, 0x02, 0x03, 0xE8});
  EXPECT_EQ(peer->Receive(expected.size()), expected);
  EXPECT_TRUE(peer->WaitClosed());
  ASSERT_EQ(written.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(written.get().bytes, payload.size());
}

TEST_F(ConnectionTest, KeepAliveEndsAPeerThatFallsSilent) {
  conn->StartKeepAlive(250ms);
  auto pending = StartRead(10);
  // Any frame shows the peer is alive, an unasked pong included.
  for (int i = 0; i < 8; ++i) {
    peer->Send(ClientFrame(0x8A, ""));
    std::this_thread::sleep_for(100ms);
  }
  // Eight pongs 100 ms apart span about 800 ms, longer than three 250 ms intervals, so the read
  // would have failed by now if pongs did not count as life.
  EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout);
  // Silent from now on: closed after three intervals.
  ASSERT_EQ(pending.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(pending.get().error.Message(), "use of closed network connection");
  // Searched rather than compared, as the number of pings before the close depends on timing.
  const std::string seen = peer->Receive(1 << 12, 1s);
  EXPECT_NE(seen.find(Bytes({0x89, 0x00})), std::string::npos);  // pings went out
  EXPECT_NE(seen.find(Bytes({0x88, 0x02, 0x03, 0xE8})), std::string::npos);
}

TEST_F(ConnectionTest, KeepAliveEndsAPeerThatStopsReading) {
  conn->StartKeepAlive(100ms);
  // The peer keeps talking but reads nothing: the write below can never complete.
  std::atomic<bool> talking = true;
  // Catches inside the thread, because an exception leaving a thread function terminates the whole
  // program.
  std::thread chatter([&] {
    try {
      while (talking) {
        peer->Send(ClientFrame(0x8A, ""));
        std::this_thread::sleep_for(50ms);
      }
    } catch (const std::exception&) {
      // closed by the server, as expected
    }
  });
  // 32 MiB is meant to exceed what the socket buffers on both ends absorb, which leaves the write
  // stuck.
  const std::string payload(32 << 20, 'x');
  auto written = boost::asio::co_spawn(
      io.Executor(),
      [this, &payload]() -> asio::awaitable<stream::IoResult> {
        co_return co_await conn->Write(asio::buffer(payload));
      },
      boost::asio::use_future);
  // Three intervals without progress end it at once: the stuck write is not waited for.
  ASSERT_EQ(written.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(written.get().error.Message(), "use of closed network connection");
  // Cleared before the join, or the thread could go on sending and the join would not return.
  talking = false;
  chatter.join();
}

// Our two roles over one loopback connection.
class ConnectionRoles : public ::testing::Test {
 protected:
  void SetUp() override {
    asio::ip::tcp::acceptor acceptor(io.Executor(), {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket clientSocket(io.Executor()), serverSocket(io.Executor());
    clientSocket.connect(acceptor.local_endpoint());
    acceptor.accept(serverSocket);
    client = std::make_shared<connection>(std::move(clientSocket), Role::Client);
    server = std::make_shared<connection>(std::move(serverSocket), Role::Server);
  }

  testing::IoRunner io{1};
  std::shared_ptr<connection> client;
  std::shared_ptr<connection> server;
};

// Masks are applied and removed on every path.
TEST_F(ConnectionRoles, ClientAndServerExchangeLargeMessages) {
  std::string message(300'000, '\0');
  std::mt19937 random(3);
  for (auto& c : message) c = static_cast<char>(random());
  // Captures nothing and takes the connections by value, so the coroutine owns all it uses for as
  // long as it runs. A read error ends it early with a short result, which the comparison below
  // catches.
  auto echo = [](std::shared_ptr<connection> from, std::shared_ptr<connection> to,
                 std::size_t total) -> asio::awaitable<std::string> {
    std::string got;
    std::vector<char> chunk(32768);
    while (got.size() < total) {
      auto [n, error] = co_await from->Read(asio::buffer(chunk));
      if (error) break;
      got.append(chunk.data(), n);
    }
    co_await to->Write(asio::buffer(got));
    co_return got;
  };
  // Started before the client writes, so that the server is draining the socket while the large
  // message goes out.
  auto serverSide = boost::asio::co_spawn(io.Executor(), echo(server, server, message.size()),
                                          boost::asio::use_future);
  io.Run(client->Write(asio::buffer(message)));
  EXPECT_EQ(serverSide.get(), message);
  std::string back;
  std::vector<char> chunk(65536);
  while (back.size() < message.size()) {
    auto result = io.Run(client->Read(asio::buffer(chunk)));
    ASSERT_FALSE(result.error);
    back.append(chunk.data(), result.bytes);
  }
  EXPECT_EQ(back, message);
  // The client's normal close reaches the server as an error on its next read, with code 1000.
  io.Run(client->Close());
  EXPECT_EQ(io.Run(server->Read(asio::buffer(chunk))).error.Message(),
            "websocket: close 1000 (normal)");
}

// A client's pieces are masked into batches of frames; one too big for a batch goes alone.
TEST_F(ConnectionRoles, AClientsWriteEachArrivesAsItsPiecesInOrder) {
  std::mt19937 random(11);
  std::vector<std::string> payloads;
  // 132,082 bytes fill a batch with their header; one more byte goes alone.
  for (std::size_t size : {0, 1, 125, 126, 32768, 32768, 32768, 32768, 65535, 65536, 200'000, 3,
                           132'082, 0, 132'083}) {
    // The sizes also straddle the header forms: 125 and 126, then 65535 and 65536. With 2 header,
    // 8 length and 4 mask bytes, 132,082 comes to 132,096, the full batch.
    std::string payload(size, '\0');
    for (auto& c : payload) c = static_cast<char>(random());
    payloads.push_back(std::move(payload));
  }
  std::vector<asio::const_buffer> pieces;
  std::string expected;
  std::set<std::size_t> ends;  // where each piece ends in the stream
  for (const auto& payload : payloads) {
    pieces.push_back(asio::buffer(payload));
    expected += payload;
    // An empty piece ends where the previous one did, and the set holds that position once.
    ends.insert(expected.size());
  }
  // Writes from a second thread while this one reads, since the pieces total over 700 KB and need
  // a reader to make room.
  std::thread writer([&] {
    auto written = io.Run(client->WriteEach(pieces));
    EXPECT_FALSE(written.error);
    EXPECT_EQ(written.bytes, expected.size());
  });
  std::string got;
  // Larger than the biggest piece, so a read has space to join messages if the connection ever
  // did.
  std::vector<char> chunk(300'000);
  while (got.size() < expected.size()) {
    auto result = io.Run(server->Read(asio::buffer(chunk)));
    ASSERT_FALSE(result.error) << result.error.Message();
    // A read never joins messages: no piece's end lies inside what one read gave.
    const auto inside = ends.upper_bound(got.size());
    // upper_bound finds the first end strictly past what has been read. With ends at 1, 126 and
    // 252 and one byte read, the next read may give up to 125 bytes; 126 would cross into the
    // following piece.
    ASSERT_TRUE(inside == ends.end() || *inside >= got.size() + result.bytes) << got.size();
    got.append(chunk.data(), result.bytes);
  }
  writer.join();
  EXPECT_TRUE(got == expected);
}

}  // namespace
}  // namespace quarl::websocket
