// quarl-client end to end: the real binary, an in-process tunnel server and real backends on
// loopback; for wss:// a real nginx terminating TLS in front of the tunnel server.
#include "client/client_process.h"
#include "support/backends.h"
#include "support/io_runner.h"
#include "support/log_capture.h"
#include "support/test_certificates.h"
#include "support/tls_probe.h"
#include "tunnel/ws_server.h"
#include "websocket/listener.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

namespace quarl::client {
namespace {

using namespace std::chrono_literals;
using testing::Logs;
using testing::TcpBackend;
using testing::UdpBackend;
namespace fs = std::filesystem;

// Forwards one TCP connection byte for byte until Cut(), which resets both sides: a tunnel
// server that vanishes mid-stream, as the client sees it.
class CuttableLink {
 public:
  // The socket already listens when the constructor returns, so a client may connect to Port() at
  // once: the connection waits in the queue until the thread accepts it. The address is zeroed and
  // no port is set in it, so bind takes one that the system picks.
  explicit CuttableLink(unsigned short target) : listenFd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listenFd_, 4);
    // Reads back the port the system chose; until then it is known nowhere in the program.
    socklen_t size = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // The thread serves one connection and then ends, so a link cannot be used twice. The wait for
    // a client is bounded at 20 s, which also bounds the join in the destructor when nobody
    // connects.
    thread_ = std::thread([this, target] {
      if (!WaitReadable(listenFd_, 20s)) return;
      // inner_ is the side of the client that connected here, outer_ the side towards `target`.
      // Both are members rather than locals because Cut() reaches them from another thread.
      inner_ = ::accept(listenFd_, nullptr, nullptr);
      outer_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(target);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(outer_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
      char chunk[65536];
      // The poll below wakes after 50 ms at the latest, so an idle link notices cut_ within that
      // time. The turn count is a second bound for a test that goes wrong.
      for (int turns = 0; !cut_ && turns < 100000; ++turns) {
        pollfd fds[2] = {{inner_, POLLIN, 0}, {outer_, POLLIN, 0}};
        if (::poll(fds, 2, 50) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
          // A hang-up can be reported without POLLIN. It is let through so that recv returns 0 and
          // ends the loop, instead of poll reporting it again and again.
          if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
          ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
          // The end of either direction ends both, so this link does not carry half-closed
          // streams.
          if (n <= 0) return;
          TcpBackend::WriteAll(i == 0 ? outer_ : inner_,
                               std::string(chunk, static_cast<std::size_t>(n)));
        }
      }
    });
  }
  // Cut() comes before the join because it sets the flag that ends the forwarding loop; joining
  // first would wait for one of the peers to hang up. A std::thread still joinable at its
  // destruction would terminate the process.
  ~CuttableLink() {
    Cut();
    thread_.join();
    ::close(listenFd_);
  }
  unsigned short Port() const { return port_; }
  void Cut() {
    // The exchange lets the first call through and turns later ones into no-ops. A test that cuts
    // the link itself therefore meets the destructor's second call without harm.
    if (cut_.exchange(true)) return;
    linger hard{1, 0};  // a reset, not an orderly close
    for (int fd : {inner_.load(), outer_.load()}) {
      if (fd < 0) continue;
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      ::shutdown(fd, SHUT_RDWR);
    }
  }

 private:
  int listenFd_;
  unsigned short port_ = 0;
  // Written by the forwarding thread and read by Cut(), hence atomic. The value -1 means not
  // opened yet, and Cut() passes over it.
  std::atomic<int> inner_{-1}, outer_{-1};
  std::atomic<bool> cut_{false};
  std::thread thread_;
};

// Fixture for tests that need a tunnel server: StartServer() makes one inside the test process,
// and the client under test runs as a process of its own. The servers' log lines are thus read
// through Logs(), the client's through its ClientProcess, and many tests compare the two ends of
// one relay.
class ClientTest : public ::testing::Test {
 protected:
  // The captured log is shared by the tests of this process. Exact counts such as "two connection
  // requests" hold because each test starts with an empty one.
  void SetUp() override { Logs().Clear(); }
  void TearDown() override {
    // Runs after the test body has returned, so clients and backends declared there are already
    // destroyed when the servers close. Close() must report no error.
    for (auto& server : servers) EXPECT_FALSE(io.Run(server->Close()));
  }

  // A tunnel server on 127.0.0.1 relaying to `backendAddr`; returns its endpoint URL. With
  // `tls`, the endpoint serves wss:// with those certificates.
  std::string StartServer(const std::string& backendAddr,
                          std::shared_ptr<const websocket::EndpointSecret> secret = nullptr,
                          std::shared_ptr<const tls::ServerCertificates> tls = nullptr) {
    // Port 0 leaves the choice to the system, so tests do not compete for a fixed port. The path
    // is "t", which is why tests that build a URL by hand end it in "/t".
    auto config = std::make_unique<websocket::WSConfig>(
        websocket::WSConfig{tls != nullptr, "127.0.0.1", 0, "t"});
    auto [made, error] =
        io.Run(tunnel::WSServer::NewWSServer(io.Executor(), std::move(config), backendAddr, {},
                                             {std::move(secret), nullptr}, std::move(tls)));
    // ASSERT macros return without a value and do not compile in a function returning a string.
    // The exception fails the calling test instead.
    if (error) throw std::runtime_error(error.Message());
    made->Run();
    servers.push_back(made);
    // Holds the port of the server started last. A test with two servers has to keep the returned
    // URLs, since the second call overwrites this.
    serverPort = std::static_pointer_cast<websocket::WSListener>(made->Listener())->ListeningPort();
    return made->Url();
  }
  std::string StartServer(unsigned short backendPort) {
    return StartServer(fmt::format("127.0.0.1:{}", backendPort));
  }

  // Members are destroyed in reverse order, so the servers go first and the runner whose executor
  // they were made with goes after them.
  testing::IoRunner io;
  std::vector<std::shared_ptr<tunnel::WSServer>> servers;
  unsigned short serverPort = 0;
};

TEST_F(ClientTest, TcpAndUdpForwardsInOneProcessRelayBothWays) {
  TcpBackend tcpBackend(TcpBackend::Echo);
  UdpEcho udpBackend;
  const auto tcpUrl = StartServer(tcpBackend.Port());
  const auto udpUrl = StartServer(udpBackend.Port());
  // The idle time-out is cut to 300 ms so that the closing of idle peers can be watched without a
  // long wait.
  ClientProcess client(
      {"-L", "tcp://0=" + tcpUrl, "-L", "udp://127.0.0.1:0=" + udpUrl, "--udp-timeout", "300ms"});
  const auto tcpPort = client.ListeningPort("tcp");
  const auto udpPort = client.ListeningPort("udp");
  ASSERT_NE(tcpPort, 0) << client.Log();
  ASSERT_NE(udpPort, 0) << client.Log();

  {
    // The block ends the local connection before the wait below, because the client logs the total
    // when a relay closes. The total counts both directions: 98,309 bytes out and the same back
    // make 196,618.
    LocalTcp local(tcpPort);
    ASSERT_TRUE(local.Connected());
    const auto payload = RandomBytes(3 * 32768 + 5, 1);
    EXPECT_EQ(local.Echo(payload), payload);
  }
  ASSERT_TRUE(client.WaitForLog(fmt::format("closed, {} bytes relayed", 2 * (3 * 32768 + 5))))
      << client.Log();

  // Two local peers, each with its own tunnel connection; the largest datagram that fits a frame
  // passes whole, a larger one is dropped and logged, never cut.
  LocalUdp first(udpPort), second(udpPort);
  const auto largest = RandomBytes(32767, 2);
  first.Send("one");
  second.Send("two");
  EXPECT_EQ(first.Receive(), "one");
  EXPECT_EQ(second.Receive(), "two");
  first.Send(largest);
  EXPECT_EQ(first.Receive(), largest);
  // Nothing may come back for this one. Were it cut and relayed, the next Receive() would return
  // the piece instead of "after".
  first.Send(RandomBytes(40000, 3));
  EXPECT_TRUE(client.WaitForLog("dropped a datagram of 40000 bytes")) << client.Log();
  first.Send("after");
  EXPECT_EQ(first.Receive(), "after");
  // Six datagrams were sent by now, four of them from `first`, yet there are two requests: one
  // tunnel connection for each local peer, not for each datagram.
  EXPECT_EQ(Logs().Count("接收到UDP链接请求"), 2u);

  // Idle peers are closed; a new datagram opens a new tunnel connection.
  ASSERT_TRUE(client.WaitForLog("closed after the idle time-out")) << client.Log();
  // The total of `first` is "one", the largest datagram and "after": 3 + 32767 + 5 = 32775 bytes,
  // twice 65,550. The dropped 40,000 bytes do not count.
  ASSERT_TRUE(client.WaitForLog(fmt::format("{} bytes relayed", 2 * (3 + 32767 + 5))))
      << client.Log();
  second.Send("again");
  EXPECT_EQ(second.Receive(), "again");

  client.Signal(SIGTERM);
  EXPECT_EQ(client.Wait(), 0) << client.Log();
}

TEST_F(ClientTest, AUdpBurstFromOnePeerComesBackWholeAndInOrder) {
  UdpEcho backend;
  ClientProcess client({"-L", "udp://127.0.0.1:0=" + StartServer(backend.Port())});
  const auto port = client.ListeningPort("udp");
  ASSERT_NE(port, 0) << client.Log();
  LocalUdp local(port);
  // Waiting for this echo makes sure the tunnel connection is open before the burst, so the burst
  // tests relaying and not the opening.
  local.Send("open");
  ASSERT_EQ(local.Receive(), "open") << client.Log();
  // Sent back to back, so that they queue up and leave the client in batches.
  std::vector<std::string> sent;
  // Starts at 4 for the "open" datagram above, which goes into the same total.
  std::size_t bytes = 4;
  for (unsigned i = 0; i < 100; ++i) {
    // Each datagram begins with its index and is one byte longer than the one before, from 20 to
    // 119 bytes. A lost, swapped, merged or split datagram therefore shows up as a mismatch at its
    // position.
    sent.push_back(fmt::format("{:04}", i) + RandomBytes(16 + i, i));
    bytes += sent.back().size();
    local.Send(sent.back());
  }
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(local.Receive(), sent[i]) << i;
  client.Signal(SIGTERM);
  EXPECT_EQ(client.Wait(), 0) << client.Log();
  // With "open", the sent bytes come to 4 + 2000 + 4950 = 6954, so the line must say 13,908.
  // Seeing it once also shows that one connection carried the whole burst.
  EXPECT_EQ(client.CountLog(fmt::format("closed, {} bytes relayed", 2 * bytes)), 1u)
      << client.Log();
}

TEST_F(ClientTest, ManyParallelConnectionsKeepEveryPayload) {
  TcpBackend backend(TcpBackend::Echo);
  ClientProcess client({"-q", "-v", "-L", "tcp://0=" + StartServer(backend.Port())});
  const auto port = client.ListeningPort("tcp");
  ASSERT_NE(port, 0) << client.Log();
  constexpr int Connections = 24;
  // Both vectors get their full size before the threads start. Each thread writes its own elements
  // and nothing is resized, so no lock is needed; the results are read after the joins.
  std::vector<std::string> sent(Connections), received(Connections);
  std::vector<std::thread> threads;
  for (int i = 0; i < Connections; ++i) {
    threads.emplace_back([&, i] {
      // Sizes run from 200,000 to 223,000 bytes and every seed differs, so bytes that strayed into
      // another connection cannot go unnoticed.
      sent[i] =
          RandomBytes(200000 + static_cast<std::size_t>(i) * 1000, 100 + static_cast<unsigned>(i));
      LocalTcp local(port);
      if (local.Connected()) received[i] = local.Echo(sent[i]);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < Connections; ++i) {
    EXPECT_EQ(received[i].size(), sent[i].size()) << i;
    // Digests compared under EXPECT_TRUE keep a failure from printing two strings of 200,000
    // random bytes or more.
    EXPECT_TRUE(Sha256(received[i]) == Sha256(sent[i])) << i;
  }
  ASSERT_TRUE(Logs().WaitFor("复制完成")) << client.Log();
  client.Signal(SIGINT);
  EXPECT_EQ(client.Wait(), 0);
}

TEST_F(ClientTest, ATunnelSecretFromTheEnvironmentOrAFileOpensALockedEndpoint) {
  TcpBackend backend(TcpBackend::Echo);
  const std::string secret = "client-side-secret-0123456789";
  auto endpointSecret = std::make_shared<websocket::EndpointSecret>();
  // The secret is set before the server starts, so there is no moment in which the endpoint runs
  // without it.
  endpointSecret->Set(secret);
  const auto url = StartServer(fmt::format("127.0.0.1:{}", backend.Port()), endpointSecret);
  const std::string wrongFile = ::testing::TempDir() + "quarl-wrong-token";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before a client reads it.
  std::ofstream(wrongFile) << "not-the-secret-0123456789\n";

  ::setenv("QUARL_TOKEN", secret.c_str(), 1);
  // Both clients start while QUARL_TOKEN holds the right secret. The second one is refused all the
  // same, which shows that --token-file wins over the environment. The variable is removed right
  // after, so that clients of later tests do not inherit it.
  ClientProcess right({"-L", "tcp://0=" + url});
  ClientProcess wrong({"-L", "tcp://0=" + url, "--token-file", wrongFile});
  ::unsetenv("QUARL_TOKEN");
  {
    LocalTcp local(right.ListeningPort("tcp"));
    ASSERT_TRUE(local.Connected()) << right.Log();
    EXPECT_EQ(local.Echo("locked but open"), "locked but open") << right.Log();
  }
  {
    LocalTcp local(wrong.ListeningPort("tcp"));
    // The client accepts the local connection before it knows whether the tunnel opens. A refusal
    // by the server is therefore seen as a connection that succeeds and is then closed.
    ASSERT_TRUE(local.Connected()) << wrong.Log();
    EXPECT_TRUE(local.ClosedByPeer()) << wrong.Log();
  }
  EXPECT_TRUE(wrong.WaitForLog("401")) << wrong.Log();
  // The secret must not appear in either log, not even in the messages about a failed handshake.
  EXPECT_EQ(right.CountLog(secret) + wrong.CountLog(secret), 0u);
  std::remove(wrongFile.c_str());
}

TEST_F(ClientTest, StdioCarriesARealExchangeAndExitsAtItsEnd) {
  TcpBackend backend(TcpBackend::Echo);
  ClientProcess client({"-L", "stdio=" + StartServer(backend.Port())}, /*pipeStdio=*/true);
  const auto payload = RandomBytes(100000, 4);
  // Writing has a thread of its own because the echo comes back while the payload is still going
  // out. With one thread, full pipes in both directions could leave the test and the client
  // waiting for each other.
  std::thread writer([&] {
    for (std::size_t sent = 0; sent < payload.size();) {
      // A pipe may take less than it is offered, so the loop goes on from the count that write
      // returns.
      const ssize_t n = ::write(client.stdinFd, payload.data() + sent, payload.size() - sent);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  });
  std::string got;
  char chunk[65536];
  // Bounded by turns of at most 100 ms waiting, so missing bytes end in a failed comparison and
  // not in a test that hangs.
  for (int turns = 0; got.size() < payload.size() && turns < 1000; ++turns) {
    if (!WaitReadable(client.stdoutFd, 100ms)) continue;
    ssize_t n = ::read(client.stdoutFd, chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  writer.join();
  EXPECT_TRUE(Sha256(got) == Sha256(payload)) << got.size() << client.Log();
  // The end of standard input ends the connection (close 1000 to the server) and the process.
  ::close(client.stdinFd);
  // The number may soon be given to another file, so the member must not keep it.
  client.stdinFd = -1;
  EXPECT_EQ(client.Wait(), 0) << client.Log();
  EXPECT_TRUE(Logs().WaitFor("复制完成"));
  EXPECT_EQ(Logs().Count("复制错误"), 0u) << client.Log();
  // 100,000 bytes each way give 200,000. The single match also shows that the process made one
  // tunnel connection for its standard streams.
  EXPECT_EQ(client.CountLog(fmt::format("closed, {} bytes relayed", 2 * payload.size())), 1u)
      << client.Log();
}

// Runs `command` in a shell and returns what it writes to standard output, until its end.
std::string ShellOutput(const std::string& command) {
  // The result is empty when the shell cannot be started. Standard error is not captured unless
  // the command redirects it, and the exit status is dropped, so callers judge by the text alone.
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  ::pclose(pipe);
  return out;
}

// A request-then-answer backend, as redis or an HTTP/1.0 server: it reads the whole request up
// to its end of stream, and only then answers and closes.
void AnswerAfterTheEnd(int fd) {
  // Blocks until the client side ends its stream. If the end of the request were not passed
  // through the tunnel, no answer would ever be sent. The size in the answer proves that the whole
  // request came first: "PING\r\n" gives 6.
  const std::string request = TcpBackend::ReadUntilClosed(fd);
  TcpBackend::WriteAll(fd, "+PONG after " + std::to_string(request.size()) + " bytes\r\n");
}

// The local application ends its sending side after its request and still reads the whole
// answer: through a piped stdio forward, and through a TCP forward whose client shuts its write
// side.
TEST_F(ClientTest, AnAnswerSentAfterTheEndOfTheRequestReachesTheLocalApplication) {
  TcpBackend backend(AnswerAfterTheEnd);
  const auto url = StartServer(backend.Port());
  const std::string answer = "+PONG after 6 bytes\r\n";
  {
    SCOPED_TRACE("stdio");
    // Standard error goes to a file, since standard output has to equal the answer byte for byte.
    const auto log = TempDir("quarl-client-stdio") / "client.log";
    // The doubled backslashes leave \r\n for the shell's printf to translate. When printf exits,
    // its end of the pipe closes, and that is the end of the request. `timeout 20` keeps a lost
    // answer from blocking the test run.
    EXPECT_EQ(ShellOutput(fmt::format("printf 'PING\\r\\n' | timeout 20 {} -L stdio={} 2>{}",
                                      QUARL_CLIENT_BINARY, url, log.string())),
              answer);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    // 6 bytes of request and 21 of answer make 27.
    EXPECT_NE(text.str().find(fmt::format("closed, {} bytes relayed", 6 + answer.size())),
              std::string::npos)
        << text.str();
    fs::remove_all(log.parent_path());
  }
  {
    SCOPED_TRACE("tcp forward");
    ClientProcess client({"-L", "tcp://0=" + url});
    const auto port = client.ListeningPort("tcp");
    ASSERT_NE(port, 0) << client.Log();
    LocalTcp local(port);
    local.Send("PING\r\n");
    local.ShutdownSending();
    // Asks for one byte more than the answer has, so that anything sent after it would show in the
    // comparison.
    EXPECT_EQ(local.Receive(answer.size() + 1), answer) << client.Log();
    EXPECT_TRUE(client.WaitForLog(fmt::format("closed, {} bytes relayed", 6 + answer.size())))
        << client.Log();
  }
  // The server counts the same 27 bytes and ends without an error, so a half-closed stream is a
  // normal end on both sides of the tunnel. The count covers the stdio and the TCP case together.
  EXPECT_TRUE(Logs().WaitFor(fmt::format("复制完成: {}byte", 6 + answer.size())));
  EXPECT_EQ(Logs().Count("复制错误"), 0u);
}

// The other way round: the backend greets, ends its sending side and reads on; the local
// application reads the greeting and the end, and what it sends after that still arrives.
TEST_F(ClientTest, TheBackendsEndOfStreamLeavesTheLocalApplicationSending) {
  // Declared before the backend so that it outlives the handler using it. A promise takes one
  // value, so the test may open a single connection to this backend.
  std::promise<std::string> backendSaw;
  TcpBackend backend([&](int fd) {
    TcpBackend::WriteAll(fd, "hello");
    ::shutdown(fd, SHUT_WR);
    // Keeps reading after its own sending side is shut; the value arrives once the local
    // application has ended its side too.
    backendSaw.set_value(TcpBackend::ReadUntilClosed(fd));
  });
  ClientProcess client({"-L", "tcp://0=" + StartServer(backend.Port())});
  const auto port = client.ListeningPort("tcp");
  ASSERT_NE(port, 0) << client.Log();
  LocalTcp local(port);
  EXPECT_EQ(local.Receive(6), "hello") << client.Log();
  // The end of stream must come through while the connection stays usable for sending, which the
  // next lines rely on.
  EXPECT_TRUE(local.ClosedByPeer(5s)) << "no end of stream; " << client.Log();
  local.Send("still sending");
  local.ShutdownSending();
  auto saw = backendSaw.get_future();
  // The bounded wait turns bytes that never arrive into a failure; calling get() straight away
  // would block for good.
  ASSERT_EQ(saw.wait_for(10s), std::future_status::ready) << client.Log();
  EXPECT_EQ(saw.get(), "still sending");
  // "hello" is 5 bytes and "still sending" 13, together 18.
  EXPECT_TRUE(client.WaitForLog("closed, 18 bytes relayed")) << client.Log();
  EXPECT_TRUE(Logs().WaitFor("复制完成: 18byte"));
  EXPECT_EQ(Logs().Count("复制错误"), 0u);
}

// A network namespace of its own with only a loopback interface, whose resolver asks
// 127.0.0.1 (where nothing answers): a name lookup there fails at once and never leaves it.
class IsolatedNamespace {
 public:
  // The process id in the name keeps test processes running at the same time from sharing, or
  // deleting, one namespace.
  IsolatedNamespace() : name_(fmt::format("quarl-client-test-{}", ::getpid())) {
    const fs::path config = fs::path("/etc/netns") / name_;
    std::error_code ignored;
    fs::create_directories(config, ignored);
    // `ip netns exec` puts the files of /etc/netns/<name> in place of those in /etc for the
    // command it runs. The file has to exist before the first such command.
    std::ofstream(config / "resolv.conf") << "nameserver 127.0.0.1\n";
    // A new namespace starts with its loopback interface down, so it is brought up here. Without
    // the rights for either step the object is simply not ready: the constructor does not throw,
    // and the caller decides what to do.
    ready_ =
        std::system(fmt::format("ip netns add {0} && ip netns exec {0} ip link set lo up", name_)
                        .c_str()) == 0;
  }
  ~IsolatedNamespace() {
    std::ignore = std::system(fmt::format("ip netns del {} 2>/dev/null", name_).c_str());
    std::error_code ignored;
    fs::remove_all(fs::path("/etc/netns") / name_, ignored);
  }
  bool Ready() const { return ready_; }
  // Ends in a space so that it can stand directly before a command; an empty prefix then means
  // running without a namespace.
  std::string Exec() const { return "ip netns exec " + name_ + " "; }

 private:
  std::string name_;
  bool ready_ = false;
};

// Why a tunnel could not be had is one line of quarl-client's log: the server's reason for a
// relay that failed, the lookup's error for an endpoint whose name is not found.
TEST_F(ClientTest, AFailureIsLoggedInOneLineWithItsReason) {
  const auto backendPort = testing::UnusedPort();
  // The server itself starts normally. Its backend port has no listener, so the failure arises on
  // the server's side and its reason has to travel back to the client.
  const auto refusingUrl = StartServer(backendPort);
  IsolatedNamespace isolated;
  // Without a namespace the whole test is skipped, including the refused backend, which does not
  // need one.
  if (!isolated.Ready()) GTEST_SKIP() << "no network namespace (ip netns) here";
  struct Case {
    std::string name;
    std::string prefix;  // where quarl-client runs
    std::string url;
    std::string line;
  };
  const Case cases[] = {
      {"refused backend", "", refusingUrl,
       fmt::format("stdio={}: closed: backend refused the connection", refusingUrl)},
      {"name not found", isolated.Exec(), "ws://no-such-name.invalid/t",
       "stdio=ws://no-such-name.invalid/t: cannot open ws://no-such-name.invalid/t: lookup "
       "no-such-name.invalid: Host not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Here standard error is merged into the captured output, because the log is what the test
    // examines.
    const auto log = ShellOutput(fmt::format("printf 'GET' | {}timeout 20 {} -L stdio={} 2>&1",
                                             c.prefix, QUARL_CLIENT_BINARY, c.url));
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    // One line for the failure, and the stop.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  }
}

TEST_F(ClientTest, SigtermClosesTunnelsWithStatus1000AndStopsListening) {
  TcpBackend backend(TcpBackend::Echo);
  ClientProcess client({"-L", "tcp://0=" + StartServer(backend.Port())});
  const auto port = client.ListeningPort("tcp");
  ASSERT_NE(port, 0) << client.Log();
  LocalTcp local(port);
  // The echo proves that the tunnel is open before the signal is sent; otherwise the process might
  // stop while still connecting.
  ASSERT_EQ(local.Echo("ping"), "ping");
  client.Signal(SIGTERM);
  EXPECT_EQ(client.Wait(), 0) << client.Log();
  // The local application gets an end of its stream from the stopping client, though it did
  // nothing to end it.
  EXPECT_TRUE(local.ClosedByPeer());
  // The server saw a normal end (close 1000), not an error.
  ASSERT_TRUE(Logs().WaitFor("复制完成: 8byte"));
  EXPECT_EQ(Logs().Count("复制错误"), 0u);
  // A fresh connection attempt after the exit must fail: the port has been given up with the
  // process.
  EXPECT_FALSE(LocalTcp(port).Connected());
}

TEST_F(ClientTest, BadEndpointsCloseOnlyTheirConnectionAndTheRestKeepsServing) {
  TcpBackend backend(TcpBackend::Echo);
  const auto goodUrl = StartServer(backend.Port());
  // The link leads to the same server as goodUrl but is used only after the cases below. Its
  // thread waits 20 s for a client from this point on, so those cases have to finish within that
  // time.
  CuttableLink link(serverPort);
  struct Case {
    std::string name;
    std::string url;
    std::vector<std::string> options;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"unreachable",
       fmt::format("ws://127.0.0.1:{}/t", testing::UnusedPort()),
       {},
       "Connection refused"},
      {"refused handshake",
       fmt::format("ws://127.0.0.1:{}/elsewhere", serverPort),
       {},
       "bad handshake: 404 Not Found"},
      {"TLS failure", fmt::format("wss://127.0.0.1:{}/t", serverPort), {}, "TLS handshake: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.options;
    // The bad forward is given first, so ListeningPort() finds it at index 0 and the good one at
    // index 1.
    for (const auto& url : {c.url, goodUrl}) {
      args.push_back("-L");
      args.push_back("tcp://0=" + url);
    }
    ClientProcess client(args);
    const auto badPort = client.ListeningPort("tcp", 0);
    const auto goodPort = client.ListeningPort("tcp", 1);
    ASSERT_NE(badPort, 0) << client.Log();
    LocalTcp bad(badPort);
    EXPECT_TRUE(bad.ClosedByPeer()) << client.Log();
    EXPECT_TRUE(client.WaitForLog(c.logged)) << client.Log();
    // Counted before `again` connects, since each failed connection logs such a line of its own.
    EXPECT_EQ(client.CountLog("cannot open"), 1u) << client.Log();
    LocalTcp good(goodPort);
    EXPECT_EQ(good.Echo("still here"), "still here") << client.Log();
    // The failed forward still has its listener: a later connection gets its own attempt and is
    // closed in the same way.
    LocalTcp again(badPort);
    EXPECT_TRUE(again.ClosedByPeer()) << client.Log();
    client.Signal(SIGTERM);
    EXPECT_EQ(client.Wait(), 0);
  }

  // A server that vanishes mid-stream: the local connection is closed with a log line, the
  // other forward keeps serving.
  ClientProcess client(
      {"-L", fmt::format("tcp://0=ws://127.0.0.1:{}/t", link.Port()), "-L", "tcp://0=" + goodUrl});
  const auto cutPort = client.ListeningPort("tcp", 0);
  const auto goodPort = client.ListeningPort("tcp", 1);
  LocalTcp cut(cutPort);
  // Shows that bytes pass through the link before it is cut, so the failure hits a relay under way
  // and not an opening one.
  ASSERT_EQ(cut.Echo("before"), "before") << client.Log();
  link.Cut();
  EXPECT_TRUE(cut.ClosedByPeer()) << client.Log();
  EXPECT_TRUE(client.WaitForLog("ended with error")) << client.Log();
  LocalTcp good(goodPort);
  EXPECT_EQ(good.Echo("still here"), "still here") << client.Log();
  client.Signal(SIGTERM);
  EXPECT_EQ(client.Wait(), 0);
}

// nginx terminating TLS on loopback in front of a tunnel server, with a certificate made here.
class Nginx {
 public:
  explicit Nginx(unsigned short upstreamPort) : dir_(TempDir("quarl-nginx")) {
    // Group and others may pass through the directory but not list it. An nginx started by root
    // runs its workers as another user, who must reach the temporary directories inside.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    cert = dir_ / "cert.pem";
    const auto key = dir_ / "key.pem";
    // The certificate signs itself, so the same file serves as the CA given to --ca. Its one name
    // is DNS:localhost, and clients have to connect by that name for the check to pass.
    const auto made = std::system(
        fmt::format("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                    "-addext subjectAltName=DNS:localhost -keyout {} -out {} 2>/dev/null",
                    key.string(), cert.string())
            .c_str());
    if (made != 0) throw std::runtime_error("openssl could not make a certificate");
    port = testing::UnusedPort();
    // {{ and }} stand for single braces in the format string. nginx does not pass on Upgrade and
    // Connection by itself and speaks HTTP/1.0 to its upstream by default, so the three lines
    // about them are what lets a WebSocket handshake through. `daemon off` keeps nginx in the
    // forked process, so pid_ stays its pid.
    std::ofstream(dir_ / "nginx.conf")
        << fmt::format(R"(
worker_processes 1;
daemon off;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {0}/body; proxy_temp_path {0}/proxy; fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi; scgi_temp_path {0}/scgi;
  server {{
    listen 127.0.0.1:{1} ssl;
    ssl_certificate {2};
    ssl_certificate_key {3};
    location / {{
      proxy_pass http://127.0.0.1:{4};
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection "upgrade";
      proxy_set_header Host $http_host;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_read_timeout 1h;
    }}
  }}
}}
)",
                       dir_.string(), port, cert.string(), key.string(), upstreamPort);
    // Made before the fork: the child allocates nothing (a lock another thread held would stay
    // held in it).
    const std::string prefix = dir_.string() + "/", conf = (dir_ / "nginx.conf").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child's output goes to /dev/null to keep it out of the test report. If exec fails,
      // _exit ends the child without running the exit handlers or flushing the buffers copied from
      // the test process.
      int devNull = ::open("/dev/null", O_RDWR);
      ::dup2(devNull, STDOUT_FILENO);
      ::dup2(devNull, STDERR_FILENO);
      ::execlp("nginx", "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), nullptr);
      ::_exit(127);
    }
    // Ready once it accepts on its port (bounded).
    for (int turns = 0; turns < 200 && !ready; ++turns) {
      // Up to 200 tries 25 ms apart give nginx about 5 s. If it never accepts, `ready` stays
      // false, and the test reports that along with the error log.
      ready = LocalTcp(port).Connected();
      if (!ready) std::this_thread::sleep_for(25ms);
    }
  }
  ~Nginx() {
    ::kill(pid_, SIGQUIT);
    int status = 0;
    // SIGQUIT asks nginx to finish its connections and leave. Up to 250 turns of 20 ms, about 5 s,
    // are allowed for that, and waitpid collects the process as soon as it has ended.
    for (int turns = 0; turns < 250 && ::waitpid(pid_, &status, WNOHANG) == 0; ++turns) {
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, WNOHANG);
    std::error_code ignored;
    // Comes after the process has ended, because nginx keeps its pid file, log and temporary
    // directories in here.
    fs::remove_all(dir_, ignored);
  }
  std::string ErrorLog() const {
    // Read anew at each call, so it shows the state at the time of the failure. A missing file
    // gives an empty string.
    std::ifstream in(dir_ / "error.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path cert;
  unsigned short port = 0;
  bool ready = false;

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

// Without --ca the certificate is not trusted: the TLS failure and its reason are logged and the
// local connection closed; with --insecure it works, and is warned about.
void ExpectUntrustedRefusedAndInsecureWarned(const std::string& url) {
  {
    // `url` has to lead to an echo backend, since the second half expects its bytes back. Each
    // client is destroyed with its block, so the two never run together.
    ClientProcess client({"-L", "tcp://0=" + url});
    LocalTcp local(client.ListeningPort("tcp"));
    EXPECT_TRUE(local.ClosedByPeer());
    EXPECT_TRUE(client.WaitForLog("TLS handshake: certificate verify failed")) << client.Log();
  }
  {
    ClientProcess client({"--insecure", "-L", "tcp://0=" + url});
    LocalTcp local(client.ListeningPort("tcp"));
    EXPECT_EQ(local.Echo("insecure"), "insecure") << client.Log();
    EXPECT_TRUE(client.WaitForLog("warning: --insecure")) << client.Log();
  }
}

TEST_F(ClientTest, WssThroughNginxVerifiesTheCertificateAndCarriesTheClientAddress) {
  // A missing nginx fails the test instead of skipping it, so a machine without it cannot pass
  // unnoticed.
  ASSERT_EQ(std::system("command -v nginx >/dev/null 2>&1"), 0)
      << "nginx is not installed: scripts/install-deps.sh installs it";
  TcpBackend backend(TcpBackend::Echo);
  // The returned URL is not needed: clients go to nginx, which is given serverPort as its
  // upstream.
  StartServer(backend.Port());
  Nginx nginx(serverPort);
  ASSERT_TRUE(nginx.ready) << nginx.ErrorLog();
  const auto url = fmt::format("wss://localhost:{}/t", nginx.port);

  {  // Trusted through --ca: a real exchange; nginx adds the client's address to X-Forwarded-For.
    ClientProcess client({"--ca", nginx.cert.string(), "--header", "X-Forwarded-For: 192.0.2.7",
                          "--origin", fmt::format("https://localhost:{}", nginx.port), "-L",
                          "tcp://0=" + url});
    const auto port = client.ListeningPort("tcp");
    ASSERT_NE(port, 0) << client.Log();
    const auto payload = RandomBytes(150000, 5);
    {
      // The block closes the local connection, upon which the client logs the total of 300,000
      // bytes awaited below.
      LocalTcp local(port);
      EXPECT_TRUE(Sha256(local.Echo(payload)) == Sha256(payload)) << client.Log();
    }
    EXPECT_TRUE(Logs().WaitFor("原地址: 192.0.2.7, 127.0.0.1, 链接升级成功")) << nginx.ErrorLog();
    ASSERT_TRUE(client.WaitForLog(fmt::format("closed, {} bytes relayed", 2 * payload.size())))
        << client.Log();
    client.Signal(SIGTERM);
    EXPECT_EQ(client.Wait(), 0);
  }
  ExpectUntrustedRefusedAndInsecureWarned(url);
}

TEST(ClientCliTest, BadArgumentsExitWithStatus2AndOneLine) {
  // The last two cases use a forward that is valid by itself, so the value of QUARL_THREADS must
  // be what is refused. A word and a number too large are both errors; neither falls back to a
  // default.
  const struct {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> environment;
  } cases[] = {
      {{}, {}},
      {{"-L", "tcp://x=ws://h/"}, {}},
      {{"-L", "tcp://1=ftp://h/"}, {}},
      {{"--nope"}, {}},
      {{"--threads", "0", "-L", "tcp://0=ws://127.0.0.1:1/"}, {}},
      {{"-L", "tcp://0=ws://127.0.0.1:1/"}, {{"QUARL_THREADS", "many"}}},
      {{"-L", "tcp://0=ws://127.0.0.1:1/"}, {{"QUARL_THREADS", "2000"}}},
  };
  for (const auto& [args, environment] : cases) {
    ClientProcess client(args, false, environment);
    EXPECT_EQ(client.Wait(), 2);
    const auto log = client.Log();
    // rfind with start 0 can match at the beginning only, so this reads "starts with". Together
    // with the newline count it holds the output to one prefixed line.
    EXPECT_EQ(log.rfind("quarl-client: ", 0), 0u) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  }
  // Asking for help or the version is not an error, so it exits with 0 although no forward is
  // given.
  ClientProcess help({"--help"});
  EXPECT_EQ(help.Wait(), 0);
  ClientProcess version({"--version"});
  EXPECT_EQ(version.Wait(), 0);
}

std::shared_ptr<tls::ServerCertificates> LoadCertificates(tls::CertificateFiles files) {
  auto [certificates, error] = tls::ServerCertificates::Load(std::move(files));
  if (error) throw std::runtime_error(error.Message());
  return certificates;
}

TEST_F(ClientTest, WssToAnEndpointEndingTlsItselfVerifiesItsCertificate) {
  const auto& made = testing::MakeTestCertificates();
  TcpBackend backend(TcpBackend::Echo);
  const auto url = StartServer(fmt::format("127.0.0.1:{}", backend.Port()), nullptr,
                               LoadCertificates({made.serverCert, made.serverKey, ""}));
  ASSERT_EQ(url.rfind("wss://127.0.0.1:", 0), 0u) << url;

  {  // Trusted through --ca: a real exchange.
    ClientProcess client({"--ca", made.ca, "-L", "tcp://0=" + url});
    const auto port = client.ListeningPort("tcp");
    ASSERT_NE(port, 0) << client.Log();
    const auto payload = RandomBytes(150000, 9);
    LocalTcp local(port);
    EXPECT_TRUE(Sha256(local.Echo(payload)) == Sha256(payload)) << client.Log();
  }
  ExpectUntrustedRefusedAndInsecureWarned(url);
}

TEST_F(ClientTest, AClientCaAdmitsOnlyClientsWithACertificateItSigned) {
  const auto& made = testing::MakeTestCertificates();
  // Counts the connections that reach the backend. It is atomic because the handler runs outside
  // the test's thread, and it is declared first so that it outlives the backend.
  std::atomic<int> relayed{0};
  TcpBackend backend([&relayed](int fd) {
    ++relayed;
    TcpBackend::Echo(fd);
  });
  const auto url = StartServer(fmt::format("127.0.0.1:{}", backend.Port()), nullptr,
                               LoadCertificates({made.serverCert, made.serverKey, made.clientCa}));
  {
    ClientProcess client({"--ca", made.ca, "--cert", made.clientCert, "--key", made.clientKey, "-L",
                          "tcp://0=" + url});
    LocalTcp local(client.ListeningPort("tcp"));
    EXPECT_EQ(local.Echo("with a certificate"), "with a certificate") << client.Log();
  }
  // One client shows no certificate, the other shows one from a CA the endpoint does not know.
  // Both trust the server through --ca, so the refusal can come from the server alone.
  const struct {
    std::vector<std::string> args;
    const char* why;
  } refused[] = {
      {{"--ca", made.ca}, "alert certificate required"},
      {{"--ca", made.ca, "--cert", made.strangerCert, "--key", made.strangerKey},
       "alert unknown ca"},
  };
  for (const auto& c : refused) {
    auto args = c.args;
    args.insert(args.end(), {"-L", "tcp://0=" + url});
    ClientProcess client(args);
    LocalTcp local(client.ListeningPort("tcp"));
    // The alert for a missing certificate belongs to TLS 1.3, where a client completes its
    // handshake before the server has judged its certificate. The refusal may thus arrive when
    // data is already on its way, and the local connection must be closed then too.
    local.Send("nobody answers");
    EXPECT_TRUE(local.ClosedByPeer()) << client.Log();
    EXPECT_TRUE(client.WaitForLog(c.why)) << client.Log();
  }
  // The one accepted client. The refused ones did not get as far as a connection to the backend.
  EXPECT_EQ(relayed, 1);
}

TEST_F(ClientTest, AReloadReachesNewHandshakesWhileARelayUnderWayGoesOn) {
  const auto& made = testing::MakeTestCertificates();
  const fs::path dir = TempDir("quarl-reload");
  const fs::path cert = dir / "cert.pem", key = dir / "key.pem";
  // Works on copies, since the files are overwritten below and the generated certificates are used
  // by other tests.
  fs::copy_file(made.serverCert, cert);
  fs::copy_file(made.serverKey, key);
  auto certificates = LoadCertificates({cert, key, ""});
  TcpBackend backend(TcpBackend::Echo);
  const auto url = StartServer(fmt::format("127.0.0.1:{}", backend.Port()), nullptr, certificates);

  ClientProcess client({"--ca", made.ca, "-L", "tcp://0=" + url});
  // Stays open across the reload; it is the relay that must not notice the change.
  LocalTcp old(client.ListeningPort("tcp"));
  EXPECT_EQ(old.Echo("before"), "before") << client.Log();
  EXPECT_EQ(testing::PresentedName(serverPort), "server");

  // Both files are replaced before Reload() is called, because a certificate and the key of
  // another one do not fit together.
  fs::copy_file(made.otherServerCert, cert, fs::copy_options::overwrite_existing);
  fs::copy_file(made.otherServerKey, key, fs::copy_options::overwrite_existing);
  ASSERT_FALSE(certificates->Reload());
  // The probe makes a handshake of its own, so it sees what the server presents from now on, while
  // `old` still runs on the session made before.
  EXPECT_EQ(testing::PresentedName(serverPort), "other-server");
  EXPECT_EQ(old.Echo("after"), "after") << client.Log();
  // The same client process opens this one, still with the CA it was started with, so the new
  // certificate has to verify against that CA too.
  LocalTcp fresh(client.ListeningPort("tcp"));
  EXPECT_EQ(fresh.Echo("new handshake"), "new handshake") << client.Log();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// --threads, else QUARL_THREADS, sets how many event loops carry the forwards: the verbose start
// line says so, each is a thread of its own (the threads beside them are as many in every case),
// and the forward carries bytes.
TEST_F(ClientTest, ThreadsSettingChoosesTheEventLoops) {
  TcpBackend backend(TcpBackend::Echo);
  const auto url = StartServer(backend.Port());
  const struct {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> environment;
    std::size_t loops;
  } cases[] = {
      {{"--threads", "3"}, {}, 3},
      {{}, {{"QUARL_THREADS", "2"}}, 2},
      {{"--threads=1"}, {{"QUARL_THREADS", "5"}}, 1},
      {{}, {{"QUARL_THREADS", "6"}}, 6},
  };
  // Set by the first case and compared in the later ones. If the process with 3 loops had 5
  // threads, 2 are beside the loops, and the case with 6 loops has to show 8.
  std::optional<std::size_t> otherThreads;
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"-v", "-L", "tcp://0=" + url});
    ClientProcess client(args, false, c.environment);
    LocalTcp local(client.ListeningPort("tcp"));
    // Comes before the threads are counted, so the client is fully started and carrying traffic at
    // that moment.
    EXPECT_EQ(local.Echo("through the pool"), "through the pool") << client.Log();
    EXPECT_TRUE(client.WaitForLog(
        fmt::format("{} event loop{} (as set)", c.loops, c.loops == 1 ? "" : "s")))
        << client.Log();
    const std::size_t threads = client.Threads();
    // Also protects the subtraction below: the values are unsigned, and fewer threads than loops
    // would wrap round to a huge number.
    ASSERT_GE(threads, c.loops);
    if (!otherThreads) otherThreads = threads - c.loops;
    EXPECT_EQ(threads - c.loops, *otherThreads) << client.Log();
  }
}

TEST(ClientCliTest, CertAndKeyGoTogether) {
  // Neither file has to exist: the missing partner is reported as a wrong argument, with status 2,
  // and the message names the option that is lacking.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--cert", "c.pem", "-L", "tcp://1=wss://h/"},
        std::vector<std::string>{"--key", "k.pem", "-L", "tcp://1=wss://h/"}}) {
    ClientProcess client(args);
    EXPECT_EQ(client.Wait(), 2);
    EXPECT_NE(client.Log().find(args[0] == "--cert" ? "--cert needs --key" : "--key needs --cert"),
              std::string::npos)
        << client.Log();
  }
}

// A Unix stream socket at `path` from a local application: connected, or listening (bound and
// listening, or only bound and closed again, which leaves a stale file nobody answers on).
int UnixSocketAt(const fs::path& path, bool listen, bool connect = false) {
  // The caller owns the descriptor returned and has to close it. If bind or connect fails, it is
  // closed here and the result is -1.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Writes within sun_path and always ends it with a zero; a path too long for the field is cut
  // short.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  const auto* raw = reinterpret_cast<sockaddr*>(&address);
  const int ok = connect ? ::connect(fd, raw, sizeof address) : ::bind(fd, raw, sizeof address);
  if (ok != 0) {
    ::close(fd);
    return -1;
  }
  if (listen) ::listen(fd, 4);
  return fd;
}

TEST_F(ClientTest, AUnixForwardToAUnixBackendRelaysBothWaysAndRemovesItsFileOnExit) {
  const fs::path dir = TempDir("quarl-unix");
  const fs::path backendPath = dir / "app.sock", forwardPath = dir / "client.sock";
  testing::SocatUnixEcho backend(backendPath);
  const auto url = StartServer("unix:" + backendPath.string());
  const std::string forward = fmt::format("unix://{}={}", forwardPath.string(), url);
  ClientProcess client({"-L", forward});
  // Connecting earlier could fail: the socket file appears when the client binds it, some time
  // after the process has started.
  ASSERT_TRUE(client.WaitForLog("listening on unix " + forwardPath.string())) << client.Log();
  EXPECT_TRUE(fs::is_socket(forwardPath));

  for (int round = 0; round < 2; ++round) {  // each connection with a tunnel connection of its own
    const int fd = UnixSocketAt(forwardPath, false, true);
    ASSERT_GE(fd, 0);
    const auto payload = RandomBytes(2 * 32768 + 3, 7 + round);
    // A separate writer, because the echo of the first bytes comes back while the later ones are
    // still being sent.
    std::thread writer([&] { TcpBackend::WriteAll(fd, payload); });
    std::string got;
    char chunk[65536];
    for (int reads = 0; got.size() < payload.size() && reads < 1000; ++reads) {
      if (!WaitReadable(fd, 10s)) break;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    writer.join();
    ::close(fd);
    EXPECT_EQ(got, payload);
  }
  const std::string closed = fmt::format("closed, {} bytes relayed", 2 * (2 * 32768 + 3));
  // Waits for the line of the second connection before counting, since the closing is logged some
  // time after the local side has closed. Each relayed 65,539 bytes both ways, so both lines say
  // 131,078.
  ASSERT_TRUE(client.WaitForLog("peer 2: " + closed)) << client.Log();
  EXPECT_EQ(client.CountLog(closed), 2u) << client.Log();
  // One direction over two connections: 2 times 65,539, again 131,078, this time as the server
  // counts it.
  EXPECT_EQ(servers.front()->Stats()->bytesClientToBackend.load(), 2u * (2 * 32768 + 3));

  client.Signal(SIGINT);
  EXPECT_EQ(client.Wait(), 0) << client.Log();
  // Closing a Unix socket does not remove its file, so the client has to delete it on exit, after
  // SIGINT as well.
  EXPECT_FALSE(fs::exists(forwardPath));
  fs::remove_all(dir);
}

TEST_F(ClientTest, AUnixForwardReplacesOnlyAStaleSocketFile) {
  const fs::path dir = TempDir("quarl-unix");
  TcpBackend echo(TcpBackend::Echo);
  const std::string url = StartServer(echo.Port());
  struct Case {
    std::string what;
    // A plain function pointer is enough because the lambdas capture nothing. Those without a
    // descriptor to keep use the comma operator to do their work and then yield -1.
    int (*prepare)(const fs::path& path);  // the descriptor to close at the end, or -1
    std::string refusal;                   // empty: the client starts and takes the path over
  };
  const Case cases[] = {
      {"a stale socket", [](const fs::path& p) { return ::close(UnixSocketAt(p, false)), -1; }, ""},
      {"no file", [](const fs::path&) { return -1; }, ""},
      {"a live listener", [](const fs::path& p) { return UnixSocketAt(p, true); },
       "another program listens on "},
      {"a plain file", [](const fs::path& p) { return std::ofstream(p) << "keep", -1; },
       " exists and is not a socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = dir / "forward.sock";
    // The live listener has to stay open while the client starts, otherwise it would be just
    // another stale file. That is why the descriptor is kept until the end of the turn.
    const int held = c.prepare(path);
    ClientProcess client({"-L", fmt::format("unix://{}={}", path.string(), url)});
    if (c.refusal.empty()) {
      ASSERT_TRUE(client.WaitForLog("listening on unix")) << client.Log();
      const int fd = UnixSocketAt(path, false, true);
      EXPECT_GE(fd, 0) << "the new listener answers";
      ::close(fd);
      client.Signal(SIGTERM);
      EXPECT_EQ(client.Wait(), 0) << client.Log();
      EXPECT_FALSE(fs::exists(path));
    } else {
      // Status 1 marks a failure while starting, unlike the 2 for bad arguments: the command line
      // is valid here and the path is not available.
      EXPECT_EQ(client.Wait(), 1) << client.Log();
      EXPECT_EQ(client.CountLog("cannot listen: "), 1u) << client.Log();
      EXPECT_EQ(client.CountLog(c.refusal), 1u) << client.Log();
      EXPECT_TRUE(fs::exists(path)) << "someone else's file is left alone";
    }
    if (held >= 0) ::close(held);
    // All cases use one path, so whatever is left there must go before the next case; removing a
    // file that is already gone does no harm.
    fs::remove(path);
  }
  fs::remove_all(dir);
}

TEST_F(ClientTest, AUdpForwardAsksForLargeBuffersAndReportsTheSystemsDrops) {
  UdpEcho backend;
  ClientProcess client({"-v", "-L", "udp://127.0.0.1:0=" + StartServer(backend.Port())});
  ASSERT_TRUE(client.WaitForLog("drops counted")) << client.Log();
  const std::regex line(R"(socket buffers: receive (\d+) bytes, send (\d+) bytes)");
  std::smatch sizes;
  // The match results point into the string that was searched, so the log is kept in a variable
  // for as long as `sizes` is used.
  const std::string log = client.Log();
  ASSERT_TRUE(std::regex_search(log, sizes, line)) << log;
  // Forced past the cap where the process may (root here); else up to it. The system reports
  // twice what it granted.
  std::ifstream capFile("/proc/sys/net/core/rmem_max");
  long cap = 0;
  capFile >> cap;
  // For example, a cap of 212,992 bytes grants an ordinary user that much, reported as 425,984;
  // root gets 8 MiB, reported as 16,777,216.
  const long granted = ::geteuid() == 0 ? 8L << 20 : std::min(8L << 20, cap);
  EXPECT_EQ(std::stol(sizes[1]), 2 * granted);
  // The send buffer has a system limit of its own, which is not read here, so its size is checked
  // from below instead of exactly.
  EXPECT_GE(std::stol(sizes[2]), 2 * std::min(granted, 212992L));

  LocalUdp local(client.ListeningPort("udp"));
  local.Send("ping");
  EXPECT_EQ(local.Receive(), "ping");
  client.Signal(SIGTERM);
  EXPECT_EQ(client.Wait(), 0) << client.Log();
  // The drop count is part of the closing line even when it is zero, so a clean run can be told
  // from one in which nothing was counted.
  EXPECT_EQ(client.CountLog("closed; 0 datagrams dropped by the system"), 1u) << client.Log();
}

}  // namespace
}  // namespace quarl::client
