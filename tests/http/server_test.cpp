#include "http/server.h"
#include "runtime/io_pool.h"
#include "support/io_runner.h"
#include "support/ws_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace quarl::http {
namespace {

using tcp = asio::ip::tcp;

// With the sessions placed on a pool of single-threaded contexts, every request of a connection
// is served on the one thread its context runs on, and the connections share the pool.
TEST(ServerSessions, EachConnectionStaysOnOneThreadOfThePool) {
  runtime::IoPool pool(2);
  ServerOptions options;
  options.sessionExecutors = [&pool] { return pool.Next(); };
  std::mutex mutex;
  std::map<unsigned short, std::set<std::thread::id>> threadsByConnection;
  auto [server, error] = Server::Listen(
      pool.Main().get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, options,
      [&](Exchange& exchange) -> asio::awaitable<std::optional<beast_http::message_generator>> {
        {
          std::lock_guard lock(mutex);
          threadsByConnection[exchange.Peer().port()].insert(std::this_thread::get_id());
        }
        StringResponse reply{beast_http::status::ok, exchange.Req().version()};
        reply.body() = "ok";
        reply.prepare_payload();
        co_return beast_http::message_generator(std::move(reply));
      });
  ASSERT_FALSE(error) << error.Message();
  asio::co_spawn(
      pool.Main(), [server]() -> asio::awaitable<void> { co_await server->Serve(); },
      asio::detached);
  std::thread runner([&pool] { pool.Run("server_test"); });

  asio::io_context client;
  for (int connection = 0; connection < 4; ++connection) {
    tcp::socket socket(client);
    socket.connect(server->LocalEndpoint());
    for (int request = 0; request < 3; ++request) {
      Request get{beast_http::verb::get, "/", 11};
      get.set(beast_http::field::host, "127.0.0.1");
      beast_http::write(socket, get);
      boost::beast::flat_buffer buffer;
      StringResponse reply;
      beast_http::read(socket, buffer, reply);
      EXPECT_EQ(reply.body(), "ok");
    }
  }

  asio::co_spawn(pool.Main(), server->Shutdown(), asio::use_future).get();
  pool.Stop();
  runner.join();

  std::set<std::thread::id> all;
  ASSERT_EQ(threadsByConnection.size(), 4u);
  for (const auto& [port, threads] : threadsByConnection) {
    EXPECT_EQ(threads.size(), 1u) << "connection from port " << port;
    all.insert(threads.begin(), threads.end());
  }
  EXPECT_EQ(all.size(), 2u);
}

// More than the socket buffers of both ends of a loopback connection hold.
constexpr std::size_t LargeReplySize = 32 << 20;

// A server on loopback with the given options whose handler answers "ok" (on /large, a reply of
// LargeReplySize bytes, then the connection closes), and whose head check refuses any request
// with the header "Refuse".
class BoundedServer {
 public:
  explicit BoundedServer(ServerOptions options) {
    auto [made, error] = Server::Listen(
        io.Executor(), {asio::ip::make_address("127.0.0.1"), 0}, options,
        [](Exchange& exchange) -> asio::awaitable<std::optional<beast_http::message_generator>> {
          StringResponse reply{beast_http::status::ok, exchange.Req().version()};
          reply.body() = "ok";
          if (exchange.Req().target() == "/large") {
            reply.body() = std::string(LargeReplySize, 'r');
            reply.keep_alive(false);
          }
          reply.prepare_payload();
          co_return beast_http::message_generator(std::move(reply));
        },
        [](Exchange& exchange) -> std::optional<beast_http::message_generator> {
          if (exchange.Req().find("Refuse") == exchange.Req().end()) return std::nullopt;
          StringResponse reply{beast_http::status::unauthorized, exchange.Req().version()};
          reply.body() = "refused";
          reply.prepare_payload();
          return beast_http::message_generator(std::move(reply));
        });
    EXPECT_FALSE(error) << error.Message();
    server = made;
    asio::co_spawn(
        io.Executor(), [server = server]() -> asio::awaitable<void> { co_await server->Serve(); },
        asio::detached);
  }
  ~BoundedServer() { io.Run(server->Shutdown()); }
  unsigned short Port() const { return server->LocalEndpoint().port(); }

  // Declared before server, so it is built first and destroyed last.
  testing::IoRunner io;
  std::shared_ptr<Server> server;
};

// Builds only the head; the caller sends as much of the body as the test needs. Whatever is passed
// in extra must be whole header lines, each with its own "\r\n".
std::string Post(std::size_t bodySize, const std::string& extra = "") {
  return fmt::format("POST /x HTTP/1.1\r\nHost: h\r\n{}Content-Length: {}\r\n\r\n", extra,
                     bodySize);
}

TEST(ServerDeadlines, EachPhaseOfARequestIsBounded) {
  using namespace std::chrono_literals;
  ServerOptions options;
  options.idleTimeout = 300ms;
  options.headTimeout = 300ms;
  options.bodyTimeout = 300ms;
  BoundedServer server(options);
  struct Case {
    std::string sent;  // then nothing more
    const char* phase;
  };
  // Each peer stalls in another phase: it sends nothing, or a head without its closing blank line,
  // or 5 of the 10 body bytes it announced.
  const Case cases[] = {
      {"", "idle"},
      {"GET / HTTP/1.1\r\nHost: h\r\n", "head"},
      {Post(10) + "12345", "body"},
  };
  for (const auto& c : cases) {
    testing::RawPeer peer(server.Port());
    if (!c.sent.empty()) peer.Send(c.sent);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(peer.WaitClosed(5s)) << c.phase;
    // Far above the 300ms bounds, to leave room for a slow machine, yet below the 5s that
    // WaitClosed would wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.phase;
  }
  // A kept-alive connection stays while requests come within the idle bound.
  testing::RawPeer peer(server.Port());
  // Three waits of 150ms make 450ms, more than the idle bound of 300ms, so the connection lasts
  // only if the bound starts afresh after each request.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(150ms);
    peer.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(peer.Receive(39).find("200 OK"), std::string::npos);
  }
}

// A connection that has sent nothing gets the first-byte bound; one kept alive between requests
// keeps the idle bound.
TEST(ServerDeadlines, ASilentNewConnectionWaitsOnlyTheFirstByteBound) {
  using namespace std::chrono_literals;
  ServerOptions options;
  options.idleTimeout = 5s;
  options.firstByteTimeout = 300ms;
  BoundedServer server(options);
  testing::RawPeer keptAlive(server.Port());
  keptAlive.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(keptAlive.Receive(39).find("200 OK"), std::string::npos);
  testing::RawPeer silent(server.Port());
  EXPECT_TRUE(silent.WaitClosed(3s));
  std::this_thread::sleep_for(500ms);  // the kept-alive one, idle well past the first-byte bound
  keptAlive.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(keptAlive.Receive(39).find("200 OK"), std::string::npos);
}

// A client that never reads a reply too large for the socket buffers: the write is cut at its
// bound and the connection closes with the rest of the reply never sent.
TEST(ServerDeadlines, AReplyTheClientNeverReadsIsCutAtTheWriteBound) {
  using namespace std::chrono_literals;
  ServerOptions options;
  options.writeTimeout = 300ms;
  BoundedServer server(options);
  testing::RawPeer peer(server.Port());
  peer.Send("GET /large HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(1s);  // well past the bound
  const std::string received = peer.Receive(LargeReplySize + 1024, 5s);
  EXPECT_NE(received.find("200 OK"), std::string::npos);
  EXPECT_LT(received.size(), LargeReplySize);
  EXPECT_TRUE(peer.WaitClosed(1s));
}

TEST(ServerLimits, ConnectionsBeyondTheBoundWaitForOneToEnd) {
  using namespace std::chrono_literals;
  ServerOptions options;
  options.maxConnections = 2;
  BoundedServer server(options);
  auto first = std::make_unique<testing::RawPeer>(server.Port());
  testing::RawPeer second(server.Port());
  // Gives the server time to accept the first two, so that the third peer is surely the one left
  // over.
  std::this_thread::sleep_for(100ms);
  testing::RawPeer third(server.Port());  // accepted by the system, not yet by the server
  third.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(third.Receive(1, 300ms), "");
  // Closing the first connection frees a place; the request the third peer sent earlier is then
  // answered without being sent again.
  first.reset();
  EXPECT_NE(third.Receive(39).find("200 OK"), std::string::npos);
}

// One client holds its share of silent connections and tries for more: the rest are closed at
// once, and another client is served every time.
TEST(ServerLimits, AClientBeyondItsShareIsClosedAtOnceAndOthersAreServed) {
  using namespace std::chrono_literals;
  constexpr int Share = 4;
  ServerOptions options;
  options.maxConnections = 8;
  options.maxConnectionsPerClient = Share;
  BoundedServer server(options);
  std::vector<std::unique_ptr<testing::RawPeer>> attacker;
  for (int i = 0; i < 12; ++i) {
    attacker.push_back(std::make_unique<testing::RawPeer>(server.Port(), "127.0.0.2"));
  }
  int closed = 0;
  for (auto& peer : attacker) closed += peer->WaitClosed(300ms) ? 1 : 0;
  EXPECT_EQ(closed, 12 - Share);
  for (int i = 0; i < 10; ++i) {
    testing::RawPeer probe(server.Port(), "127.0.0.1");
    probe.Send("GET /ping HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(probe.Receive(39).find("200 OK"), std::string::npos) << i;
  }
}

TEST(ClientGroup, IsTheIpv4AddressOrTheIpv6Slash64) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.2", "127.0.0.2"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::"},
      {"::1", "::"},
  };
  for (const auto& [address, group] : cases) {
    EXPECT_EQ(ClientGroup(asio::ip::make_address(address)).to_string(), group) << address;
  }
}

// Out of descriptors, accepting pauses and tries again instead of ending: the connection that
// waited meanwhile is served once descriptors are free.
TEST(ServerLimits, AServerOutOfDescriptorsServesAgainOnceSomeAreFree) {
  using namespace std::chrono_literals;
  BoundedServer server(ServerOptions{});
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t softLimit = limit.rlim_cur;
  // Room for a few more descriptors than are open now, all taken but the one the peer needs.
  int highest = 0;
  // Descriptors are numbered from the lowest free one, so the highest in use shows where the new
  // limit has to lie.
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) highest = fd;
  }
  // The limit is one above the highest number allowed: with 12 as the highest open descriptor it
  // becomes 20, leaving 13 to 19 and any gaps below. The loop after it takes them all.
  limit.rlim_cur = static_cast<rlim_t>(highest) + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());
  // Removed from the list so that the clean-up does not close this number again, by then the
  // peer's.
  fillers.pop_back();

  // The peer's socket takes the one free descriptor. The system completes the connection on its
  // own, but the server, in the same process, has none left to accept it with.
  auto peer = std::make_unique<testing::RawPeer>(server.Port());
  peer->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string whileOut = peer->Receive(1, 300ms);

  for (int fd : fillers) ::close(fd);
  limit.rlim_cur = softLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  // Compared only after the descriptors and the limit are restored, so that a failure cannot leave
  // later tests without any.
  EXPECT_EQ(whileOut, "");
  EXPECT_NE(peer->Receive(39).find("200 OK"), std::string::npos);
  testing::RawPeer next(server.Port());
  next.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(next.Receive(39).find("200 OK"), std::string::npos);
}

TEST(ServerReplies, AFinalReplyReachesAClientStillSendingItsBody) {
  ServerOptions options;
  options.bodyLimit = 1 << 20;
  BoundedServer server(options);
  struct Case {
    std::string head;
    std::size_t bodySize;
    std::string status;
  };
  // The limit is 1 MiB, 1048576 bytes. The first body has 2097152 and is over it; the second has
  // 921600 and would fit, so its refusal comes from the head check alone.
  const Case cases[] = {
      {Post(2 << 20), 2 << 20, "413 Payload Too Large"},                  // over the body limit
      {Post(900 << 10, "Refuse: 1\r\n"), 900 << 10, "401 Unauthorized"},  // refused from its head
  };
  for (const auto& c : cases) {
    // As a simple client does: send the whole request, then read the reply.
    testing::RawPeer peer(server.Port());
    peer.Send(c.head);
    // The server answers before the body has arrived. If it closed with unread bytes pending, the
    // client could get a reset, which would make this Send throw or lose the reply.
    EXPECT_NO_THROW(peer.Send(std::string(c.bodySize, 'b'))) << c.status;
    EXPECT_NE(peer.Receive(64).find(c.status), std::string::npos) << c.status;
    EXPECT_TRUE(peer.WaitClosed());
  }
}

TEST(ServerHeads, AnyHeadWithinTheLimitIsServedAndALargerOneGets431) {
  BoundedServer server(ServerOptions{});
  struct Case {
    std::string head;
    std::string status;
  };
  // The first two heads hold a value of 102400 bytes and a name of 71680, both more than a 16-bit
  // length can express. The third, with 1126400 bytes, is over the default limit.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\nCookie: " + std::string(100 * 1024, 'c') + "\r\n\r\n",
       "200 OK"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-" + std::string(70 * 1024, 'n') + ": v\r\n\r\n", "200 OK"},
      {"GET / HTTP/1.1\r\nHost: h\r\nCookie: " + std::string(1100 * 1024, 'c') + "\r\n\r\n",
       "431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    testing::RawPeer peer(server.Port());
    peer.Send(c.head);
    EXPECT_NE(peer.Receive(64).find(c.status), std::string::npos) << c.status;
  }
}

// Heads under way reserve their room in the budget; a few hundred slow ones fill it, and one
// more is refused with 503 until they end.
TEST(ServerHeads, SlowHeadsStayWithinTheBudgetAndOneBeyondItGets503) {
  using namespace std::chrono_literals;
  constexpr std::size_t HeadLimit = 16 << 10;
  constexpr std::size_t Room = HeadLimit + 4096;  // a head's limit and one read beyond it
  constexpr std::size_t Fit = 250;
  constexpr std::size_t Slow = 300;
  ServerOptions options;
  options.headerLimit = HeadLimit;
  options.headBudget = std::make_shared<HeadBudget>(Fit * Room + Room / 2);
  const auto budget = options.headBudget;
  BoundedServer server(options);
  std::vector<std::unique_ptr<testing::RawPeer>> slow;
  for (std::size_t i = 0; i < Slow; ++i) {
    slow.push_back(std::make_unique<testing::RawPeer>(server.Port()));
    slow.back()->Send("GET / HTTP/1.1\r\nHost: h\r\nCookie: ");
  }
  for (int i = 0; i < 100 && budget->Reserved() < Fit * Room; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(budget->Reserved(), Fit * Room);
  std::this_thread::sleep_for(300ms);  // for the refusals to have gone out
  std::size_t refused = 0;
  for (auto& peer : slow) {
    const std::string got = peer->Receive(12, 5ms);
    if (got.empty()) continue;
    EXPECT_EQ(got, "HTTP/1.1 503");
    ++refused;
  }
  EXPECT_EQ(refused, Slow - Fit);
  slow.clear();
  for (int i = 0; i < 100 && budget->Reserved() != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(budget->Reserved(), 0u);
  testing::RawPeer next(server.Port());
  next.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(next.Receive(39).find("200 OK"), std::string::npos);
}

}  // namespace
}  // namespace quarl::http
