// The keep-alive against real clients of an endpoint: one that stopped reading is let go within
// three ping intervals plus a second, one that reads and never stops sending is kept and pinged.
#include "websocket/listener.h"

#include "support/io_runner.h"
#include "support/ws_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace quarl::websocket {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A client socket with small buffers, after its opening handshake (the 101's head read, nothing
// behind it); its sends and receives give up after a second.
class HandshakenClient {
 public:
  explicit HandshakenClient(unsigned short port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    // Small, so that what the server streams fills it at once.
    const int receiveBuffer = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    const timeval second{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_TRUE(Send(testing::HandshakeRequest(port, "/tunnel")));
    std::string head;
    char c;
    while (head.size() < 4096 && !head.ends_with("\r\n\r\n") && recv(fd_, &c, 1, 0) == 1) head += c;
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  }
  ~HandshakenClient() { close(fd_); }

  bool Send(std::string_view bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // What arrived within a second; empty once the connection has ended.
  std::string Receive() {
    char chunk[4096];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    return n > 0 ? std::string(chunk, n) : std::string();
  }

 private:
  int fd_;
};

// An endpoint on loopback pinging every `interval`, served by one thread as a connection is.
struct PingingEndpoint {
  explicit PingingEndpoint(testing::IoRunner& io, Clock::duration interval) {
    EndpointOptions options;
    options.pingInterval = interval;
    auto [made, error] =
        io.Run(ListenerWS(io.Executor(), {false, "127.0.0.1", 0, "tunnel"}, std::move(options)));
    EXPECT_FALSE(error) << error.Message();
    listener = made;
  }
  std::shared_ptr<WSListener> listener;
};

// Reads and drops what the client sends, as a relay's other direction would.
asio::awaitable<void> DropInput(std::shared_ptr<stream::StreamConn> conn) {
  std::vector<char> buffer(4096);
  for (stream::IoResult result; !result.error;) result = co_await conn->Read(asio::buffer(buffer));
}

// Streams to the first accepted client until a write fails: when the server let it go.
asio::awaitable<Clock::time_point> StreamUntilLetGo(std::shared_ptr<WSListener> listener) {
  auto [conn, error] = co_await listener->Accept();
  if (error) co_return Clock::time_point::max();
  asio::co_spawn(conn->GetExecutor(), DropInput(conn), asio::detached);
  const std::string chunk(64 * 1024, 'x');
  // Far more than the buffers on the way hold.
  for (int i = 0; i < 100'000; ++i) {
    auto written = co_await conn->Write(asio::buffer(chunk));
    if (written.error) break;
  }
  co_return Clock::now();
}

// Clients that complete the handshake then never read, silent or sending a pong every 50 ms
// (signs of life that do not help the writes), all at once; each is let go within three
// intervals plus a second (plus a margin) of its handshake, and not before three intervals.
TEST(KeepAlive, AClientThatStopsReadingIsLetGoWithinThreeIntervalsAndASecond) {
  struct Case {
    Clock::duration interval;
    bool sending;
  };
  const std::vector<Case> cases{{1s, false}, {1s, true}, {3s, false}, {3s, true}};
  testing::IoRunner io{1};
  std::atomic<bool> done = false;
  std::vector<PingingEndpoint> endpoints;
  std::vector<std::future<Clock::time_point>> letGo;
  std::vector<Clock::time_point> started;
  std::vector<std::unique_ptr<HandshakenClient>> clients;
  std::vector<std::thread> senders;
  for (const Case& c : cases) {
    auto& endpoint = endpoints.emplace_back(io, c.interval);
    letGo.push_back(
        asio::co_spawn(io.Executor(), StreamUntilLetGo(endpoint.listener), asio::use_future));
    started.push_back(Clock::now());
    auto& made = clients.emplace_back(
        std::make_unique<HandshakenClient>(endpoint.listener->ListeningPort()));
    if (c.sending) {
      senders.emplace_back([&client = *made, &done] {
        // Bounded by the test's longest wait, and ends with the connection.
        for (int i = 0; i < 600 && !done && client.Send(testing::ClientFrame(0x8A, "")); ++i) {
          std::this_thread::sleep_for(50ms);
        }
      });
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto interval = cases[i].interval;
    SCOPED_TRACE(
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(interval).count()) +
        (cases[i].sending ? " s, sending" : " s, silent"));
    // A hard bound for the test, well past what the old keep-alive took.
    if (letGo[i].wait_until(started[i] + 30s) != std::future_status::ready) {
      ADD_FAILURE() << "never let go";
      continue;
    }
    const auto held = letGo[i].get() - started[i];
    const double seconds = std::chrono::duration<double>(held).count();
    EXPECT_LE(held, 3 * interval + 1s + 500ms) << seconds << " s";
    EXPECT_GE(held, 3 * interval) << seconds << " s";
  }
  done = true;
  for (auto& sender : senders) sender.join();
  for (auto& endpoint : endpoints) std::ignore = io.Run(endpoint.listener->Close());
}

// Echoes what it reads until the connection fails or `stop` is set; true if it was still going.
asio::awaitable<bool> Echo(std::shared_ptr<WSListener> listener, const std::atomic<bool>& stop) {
  auto [conn, error] = co_await listener->Accept();
  if (error) co_return false;
  // At most 100 bytes a frame, so that its header never holds the bytes of a ping (0x89 0x00).
  std::array<char, 100> buffer;
  while (!stop) {
    auto [n, readError] = co_await conn->Read(asio::buffer(buffer));
    if (readError) co_return false;
    auto written = co_await conn->Write(asio::buffer(buffer.data(), n));
    if (written.error) co_return false;
  }
  co_await conn->Close();
  co_return true;
}

// A client that never stops sending and reads all it is sent: its echo goes on, and between the
// echoed frames the pings still go out, one an interval.
TEST(KeepAlive, AClientThatNeverStopsSendingIsPingedAndKept) {
  constexpr auto Interval = 250ms;
  testing::IoRunner io{1};
  PingingEndpoint endpoint(io, Interval);
  std::atomic<bool> stop = false;
  auto echoing = asio::co_spawn(io.Executor(), Echo(endpoint.listener, stop), asio::use_future);
  HandshakenClient client(endpoint.listener->ListeningPort());
  std::atomic<bool> sending = true;
  std::thread sender([&] {
    const std::string frame = testing::ClientFrame(0x82, std::string(100, 'a'));
    for (const auto end = Clock::now() + 10s;
         sending && Clock::now() < end && client.Send(frame);) {
    }
  });
  int pings = 0;
  std::string previous;
  const auto until = Clock::now() + 12 * Interval;
  bool kept = true;
  while (Clock::now() < until) {
    const std::string got = client.Receive();
    if (got.empty()) {
      kept = false;
      break;
    }
    // A ping split between two reads counts as well.
    const std::string seen = previous + got;
    for (auto at = seen.find("\x89\x00", 0, 2); at != std::string::npos;
         at = seen.find("\x89\x00", at + 2, 2)) {
      if (at + 1 >= previous.size()) ++pings;
    }
    previous = got.substr(got.size() - 1);
  }
  stop = true;
  sending = false;
  sender.join();
  // The echo may wait for input or for room to write: a last frame, and the rest read, up to the
  // close it ends with.
  client.Send(testing::ClientFrame(0x82, "a"));
  for (int i = 0; i < 100'000 && !client.Receive().empty(); ++i) {
  }
  EXPECT_TRUE(kept) << "the server let the client go";
  ASSERT_EQ(echoing.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(echoing.get());
  // About twelve; a few may have been skipped while the lock was taken.
  EXPECT_GE(pings, 8);
  std::ignore = io.Run(endpoint.listener->Close());
}

}  // namespace
}  // namespace quarl::websocket
