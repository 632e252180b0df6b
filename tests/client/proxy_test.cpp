// quarl-client through real forward proxies: tinyproxy for HTTP CONNECT, Dante for SOCKS5. The
// proxies reach the tunnel servers from 127.0.0.2 (their outgoing address) while quarl-client
// itself connects from 127.0.0.1, so the address a tunnel server logs for its client proves
// which path a connection took.
#include "client/client_process.h"
#include "support/backends.h"
#include "support/io_runner.h"
#include "support/log_capture.h"
#include "support/test_certificates.h"
#include "tunnel/ws_server.h"
#include "websocket/endpoint_secret.h"
#include "websocket/listener.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace quarl::client {
namespace {

using testing::Logs;

constexpr const char* ProxyOutgoingAddress = "127.0.0.2";
// What a tunnel server logs for a client connecting from the proxy, and from quarl-client.
const std::string ThroughProxy = "连接地址: 127.0.0.2:";
const std::string Direct = "连接地址: 127.0.0.1:";

// Skips the whole suite (ctest's skip code) when a proxy it needs is not installed.
void RequireProgram(const char* program) {
  if (std::system(fmt::format("command -v {} >/dev/null 2>&1", program).c_str()) != 0) {
    std::fprintf(stderr, "%s is not installed (scripts/install-deps.sh installs it): skipped\n",
                 program);
    std::exit(77);
  }
}

// A proxy daemon started from a config in a temporary directory, on a free loopback port; its
// output goes to a log file. Stopped (and waited for, bounded) at the end.
class ProxyDaemon {
 public:
  // `command` is run by sh with {dir} and {port} replaced; `config` is written to dir/proxy.conf
  // with the same replacements.
  ProxyDaemon(const std::string& config, const std::string& command)
      : dir_(TempDir("quarl-proxy")), port(testing::UnusedPort()) {
    fs::permissions(dir_, fs::perms::all);  // the daemons drop to nobody
    const auto expand = [&](const std::string& text) {
      return fmt::format(fmt::runtime(text), fmt::arg("dir", dir_.string()), fmt::arg("port", port),
                         fmt::arg("out", ProxyOutgoingAddress));
    };
    std::ofstream(dir_ / "proxy.conf") << expand(config);
    const std::string shell = expand(command);
    const std::string logPath = (dir_ / "proxy.log").string();  // the child allocates nothing
    pid_ = ::fork();
    if (pid_ == 0) {
      int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
      ::setpgid(0, 0);  // its own group: the daemon's children are stopped with it
      ::execl("/bin/sh", "sh", "-c", shell.c_str(), nullptr);
      ::_exit(127);
    }
    for (int turns = 0; turns < 200 && !ready; ++turns) {
      ready = LocalTcp(port).Connected();
      if (!ready) std::this_thread::sleep_for(25ms);
    }
  }
  ~ProxyDaemon() {
    ::kill(-pid_, SIGTERM);
    int status = 0;
    for (int turns = 0; turns < 250 && ::waitpid(pid_, &status, WNOHANG) == 0; ++turns) {
      std::this_thread::sleep_for(20ms);
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status, WNOHANG);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string Log() const {
    std::ifstream in(dir_ / "proxy.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  const fs::path& Dir() const { return dir_; }
  std::string Address() const { return fmt::format("127.0.0.1:{}", port); }

 private:
  fs::path dir_;
  pid_t pid_ = -1;

 public:
  unsigned short port;
  bool ready = false;
};

// tinyproxy admitting loopback clients, CONNECT only to `ports`, with Basic credentials
// alice:w0rd when `withCredentials`.
std::unique_ptr<ProxyDaemon> StartTinyproxy(const std::vector<unsigned short>& ports,
                                            bool withCredentials) {
  std::string config =
      "Port {port}\nListen 127.0.0.1\nBind {out}\nAllow 127.0.0.1\nTimeout 60\nLogLevel Info\n";
  for (auto port : ports) config += fmt::format("ConnectPort {}\n", port);
  if (withCredentials) config += "BasicAuth alice w0rd\n";
  return std::make_unique<ProxyDaemon>(config, "exec tinyproxy -d -c {dir}/proxy.conf");
}

// Dante asking for SOCKS5 username/password, which it checks against the system's users: it
// runs in a mount namespace of its own where /etc/passwd and /etc/shadow are copies holding the
// user quarlproxy (password w0rd), so the host's user database is never changed. CONNECT to
// `blockedPort` is refused by a rule.
std::unique_ptr<ProxyDaemon> StartDante(unsigned short blockedPort) {
  const auto config = fmt::format(
      "logoutput: stderr\n"
      "internal: 127.0.0.1 port = {{port}}\n"
      "external: {{out}}\n"
      "socksmethod: username\n"
      "clientmethod: none\n"
      "user.privileged: root\n"
      "user.unprivileged: nobody\n"
      "client pass {{{{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}}}\n"
      "socks block {{{{ from: 0.0.0.0/0 to: 127.0.0.1/32 port = {} log: error }}}}\n"
      "socks pass {{{{ from: 127.0.0.0/8 to: 0.0.0.0/0 log: error connect }}}}\n",
      blockedPort);
  return std::make_unique<ProxyDaemon>(
      config,
      "cp /etc/passwd {dir}/passwd && cp /etc/shadow {dir}/shadow && "
      "echo 'quarlproxy:x:64999:64999::/nonexistent:/usr/sbin/nologin' >> {dir}/passwd && "
      "echo \"quarlproxy:$(openssl passwd -6 w0rd):19000:0:99999:7:::\" >> {dir}/shadow && "
      "exec unshare --mount sh -c 'mount --bind {dir}/passwd /etc/passwd && "
      "mount --bind {dir}/shadow /etc/shadow && exec danted -f {dir}/proxy.conf'");
}

std::shared_ptr<tls::ServerCertificates> LoadCertificates(tls::CertificateFiles files) {
  auto [certificates, error] = tls::ServerCertificates::Load(std::move(files));
  if (error) throw std::runtime_error(error.Message());
  return certificates;
}

// An echo backend behind a ws:// and a wss:// tunnel server on 127.0.0.1.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logs().Clear();
    const auto& made = testing::MakeTestCertificates();
    caFile = made.ca;
    wsUrl = StartServer(nullptr);
    wssUrl = StartServer(LoadCertificates({made.serverCert, made.serverKey, ""}));
  }
  void TearDown() override {
    for (auto& server : servers_) EXPECT_FALSE(io_.Run(server->Close()));
  }
  // A tunnel server relaying to the echo backend, or to `backend` (its agents) with `secrets`.
  std::string StartServer(std::shared_ptr<const tls::ServerCertificates> tls,
                          std::string backend = "", tunnel::TunnelSecrets secrets = {}) {
    auto config = std::make_unique<websocket::WSConfig>(
        websocket::WSConfig{tls != nullptr, "127.0.0.1", 0, "t"});
    if (backend.empty()) backend = fmt::format("127.0.0.1:{}", backend_.Port());
    auto [made, error] = io_.Run(tunnel::WSServer::NewWSServer(
        io_.Executor(), std::move(config), std::move(backend), {}, std::move(secrets),
        std::move(tls)));
    if (error) throw std::runtime_error(error.Message());
    made->Run();
    servers_.push_back(made);
    ports.push_back(
        std::static_pointer_cast<websocket::WSListener>(made->Listener())->ListeningPort());
    return made->Url();
  }

  // One echo through a client started with `args` ahead of its forward to `url`, and the path
  // the tunnel server saw it come by.
  void ExpectEcho(std::vector<std::string> args, const std::string& url, const std::string& path,
                  std::vector<std::pair<std::string, std::string>> environment = {}) {
    Logs().Clear();
    args.insert(args.end(), {"-L", "tcp://0=" + url});
    ClientProcess client(args, false, std::move(environment));
    const auto port = client.ListeningPort("tcp");
    ASSERT_NE(port, 0) << client.Log();
    LocalTcp local(port);
    const auto payload = RandomBytes(100000, 3);
    EXPECT_TRUE(local.Echo(payload) == payload) << client.Log();
    EXPECT_TRUE(Logs().WaitFor(path)) << client.Log();
    // The client says at start which forwards go through a proxy.
    EXPECT_EQ(client.CountLog(": through proxy 127.0.0.1:"), path == ThroughProxy ? 1u : 0u)
        << client.Log();
    EXPECT_EQ(client.Log().find("w0rd"), std::string::npos) << client.Log();
  }

  // A client started with `args` that cannot open its tunnel: the local connection is closed and
  // the reason logged in one line, without the credentials.
  void ExpectRefused(std::vector<std::string> args, const std::string& url,
                     const std::string& reason) {
    args.insert(args.end(), {"-L", "tcp://0=" + url});
    ClientProcess client(args);
    LocalTcp local(client.ListeningPort("tcp"));
    EXPECT_TRUE(local.ClosedByPeer()) << client.Log();
    EXPECT_TRUE(client.WaitForLog(reason)) << client.Log();
    EXPECT_EQ(client.CountLog("cannot open"), 1u) << client.Log();
    EXPECT_EQ(client.Log().find("w0rd"), std::string::npos) << client.Log();
  }

  std::string wsUrl, wssUrl, caFile;
  std::vector<unsigned short> ports;  // of the ws:// and the wss:// server

 private:
  TcpBackend backend_{TcpBackend::Echo};
  testing::IoRunner io_;
  std::vector<std::shared_ptr<tunnel::WSServer>> servers_;
};

TEST_F(ProxyTest, HttpConnectCarriesWsAndWssWithCredentialsFromTheUrlOrAFile) {
  RequireProgram("tinyproxy");
  auto locked = StartTinyproxy(ports, true);
  ASSERT_TRUE(locked->ready) << locked->Log();
  const auto credentials = locked->Dir() / "credentials";
  std::ofstream(credentials) << "alice:w0rd\n";
  const auto at = locked->Address();
  const struct {
    std::vector<std::string> args;
    std::string url;
  } cases[] = {
      {{"--proxy", "http://al%69ce:w0rd@" + at}, wsUrl},  // percent-decoded: alice
      {{"--proxy", "http://" + at, "--proxy-credentials-file", credentials.string()}, wsUrl},
      {{"--proxy", "http://alice:w0rd@" + at, "--ca", caFile}, wssUrl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.args[1]);
    ExpectEcho(c.args, c.url, ThroughProxy);
  }
}

// An agent dials both its kinds of connection through the proxy, over wss:// with the CA given.
TEST_F(ProxyTest, AnAgentReachesItsTunnelThroughTheProxy) {
  RequireProgram("tinyproxy");
  const std::string agentSecret = "agent-through-the-proxy-0123456789";
  auto secret = std::make_shared<websocket::EndpointSecret>();
  secret->Set(agentSecret);
  const auto& made = testing::MakeTestCertificates();
  const auto agentUrl =
      StartServer(LoadCertificates({made.serverCert, made.serverKey, ""}),
                  std::string(tunnel::AgentBackend), tunnel::TunnelSecrets{nullptr, secret});
  auto proxy = StartTinyproxy({ports.back()}, true);
  ASSERT_TRUE(proxy->ready) << proxy->Log();
  TcpBackend target(TcpBackend::Echo);
  Logs().Clear();
  ClientProcess agent({"--proxy", "http://alice:w0rd@" + proxy->Address(), "--ca", caFile, "-R",
                       fmt::format("{}=127.0.0.1:{}", agentUrl, target.Port())},
                      false, {{"QUARL_AGENT_TOKEN", agentSecret}});
  ASSERT_TRUE(agent.WaitForLog(": connected, session ")) << agent.Log() << proxy->Log();
  EXPECT_EQ(agent.CountLog(": through proxy 127.0.0.1:"), 1u) << agent.Log();

  ClientProcess forward({"--ca", caFile, "-L", "tcp://0=" + agentUrl});
  LocalTcp local(forward.ListeningPort("tcp"));
  const auto payload = RandomBytes(100000, 4);
  EXPECT_TRUE(local.Echo(payload) == payload) << agent.Log() << forward.Log();
  // The control connection, the spare the relay took and the spare after it came by the proxy;
  // the forward's connection came directly.
  EXPECT_TRUE(Logs().WaitFor(Direct));
  EXPECT_GE(Logs().Count(ThroughProxy), 2u);
  EXPECT_EQ(Logs().Count(Direct), 1u);
  EXPECT_EQ(agent.Log().find("w0rd"), std::string::npos) << agent.Log();
  EXPECT_EQ(agent.Log().find(agentSecret), std::string::npos) << agent.Log();
}

TEST_F(ProxyTest, ARefusedConnectNamesTheProxyAndItsStatusLine) {
  RequireProgram("tinyproxy");
  auto locked = StartTinyproxy({ports[0]}, true);  // CONNECT to the wss:// server is not allowed
  ASSERT_TRUE(locked->ready) << locked->Log();
  const auto at = locked->Address();
  const struct {
    std::vector<std::string> args;
    std::string url;
    std::string reason;
  } cases[] = {
      {{"--proxy", "http://" + at},
       wsUrl,
       fmt::format("proxy {} refused CONNECT: HTTP/1.0 407 Proxy Authentication Required", at)},
      {{"--proxy", "http://alice:wrong@" + at},
       wsUrl,
       fmt::format("proxy {} refused CONNECT: HTTP/1.0 401 Unauthorized", at)},
      {{"--proxy", "http://alice:w0rd@" + at, "--ca", caFile},
       wssUrl,
       fmt::format("proxy {} refused CONNECT: HTTP/1.1 403 Access violation", at)},
      {{"--proxy", fmt::format("http://127.0.0.1:{}", testing::UnusedPort())},
       wsUrl,
       "connecting: Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ExpectRefused(c.args, c.url, c.reason);
  }
}

TEST_F(ProxyTest, TlsInsideTheTunnelVerifiesTheEndpointAsADirectDialDoes) {
  RequireProgram("tinyproxy");
  auto open = StartTinyproxy(ports, false);
  ASSERT_TRUE(open->ready) << open->Log();
  ExpectRefused({"--proxy", "http://" + open->Address()}, wssUrl,
                "TLS handshake: certificate verify failed");
  ExpectEcho({"--proxy", "http://" + open->Address(), "--insecure"}, wssUrl, ThroughProxy);
}

TEST_F(ProxyTest, TheEnvironmentChoosesTheProxyAsCurlReadsIt) {
  RequireProgram("tinyproxy");
  auto open = StartTinyproxy(ports, false);
  ASSERT_TRUE(open->ready) << open->Log();
  const auto proxy = "http://" + open->Address();
  using Environment = std::vector<std::pair<std::string, std::string>>;
  const struct {
    Environment environment;
    std::vector<std::string> args;
    bool tls;
    const std::string& path;
  } cases[] = {
      {{{"HTTPS_PROXY", proxy}}, {}, true, ThroughProxy},
      {{{"https_proxy", proxy}, {"HTTPS_PROXY", "http://127.0.0.1:1"}}, {}, true, ThroughProxy},
      {{{"HTTPS_PROXY", proxy}}, {}, false, Direct},  // ws:// reads http_proxy
      {{{"http_proxy", proxy}}, {}, false, ThroughProxy},
      {{{"HTTP_PROXY", proxy}}, {}, false, Direct},  // upper case is not read, as curl
      {{{"ALL_PROXY", open->Address()}}, {}, false, ThroughProxy},  // no scheme: http://
      {{{"HTTPS_PROXY", proxy}, {"NO_PROXY", "example.com, 127.0.0.0/8"}}, {}, true, Direct},
      {{{"http_proxy", proxy}, {"no_proxy", "*"}}, {}, false, Direct},
      {{{"HTTPS_PROXY", proxy}}, {"--no-proxy"}, true, Direct},
      {{{"HTTPS_PROXY", proxy}}, {"--proxy", ""}, true, Direct},
      {{{"HTTPS_PROXY", "http://127.0.0.1:1"}}, {"--proxy", proxy}, true, ThroughProxy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment.front().first + (c.environment.size() > 1 ? " and more" : "") +
                 (c.tls ? " wss" : " ws") + (c.args.empty() ? "" : " " + c.args[0]));
    auto args = c.args;
    args.insert(args.end(), {"--ca", caFile});
    ExpectEcho(args, c.tls ? wssUrl : wsUrl, c.path, c.environment);
  }
}

TEST_F(ProxyTest, Socks5WithUsernameAndPasswordCarriesWsAndNamesARefusal) {
  RequireProgram("danted");
  RequireProgram("unshare");
  const auto blocked = testing::UnusedPort();
  auto dante = StartDante(blocked);
  ASSERT_TRUE(dante->ready) << dante->Log();
  const auto at = dante->Address();
  const auto credentials = dante->Dir() / "credentials";
  std::ofstream(credentials) << "quarlproxy:w0rd\n";
  // The name sent to the proxy, and resolved here (the endpoint as localhost).
  ExpectEcho({"--proxy", "socks5h://quarlproxy:w0rd@" + at}, wsUrl, ThroughProxy);
  auto byName = wsUrl;
  byName.replace(byName.find("127.0.0.1"), 9, "localhost");
  ExpectEcho({"--proxy", "socks5://" + at, "--proxy-credentials-file", credentials.string()},
             byName, ThroughProxy);

  const struct {
    std::vector<std::string> args;
    std::string url;
    std::string reason;
  } refused[] = {
      {{"--proxy", "socks5h://" + at},
       wsUrl,
       fmt::format("proxy {} wants SOCKS5 credentials (none given)", at)},
      {{"--proxy", "socks5h://quarlproxy:wrong@" + at},
       wsUrl,
       fmt::format("proxy {} refused the SOCKS5 credentials", at)},
      {{"--proxy", "socks5h://quarlproxy:w0rd@" + at},
       fmt::format("ws://127.0.0.1:{}/t", blocked),
       fmt::format("proxy {} refused SOCKS5 CONNECT to 127.0.0.1:{}: connection not allowed by "
                   "ruleset",
                   at, blocked)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.reason);
    ExpectRefused(c.args, c.url, c.reason);
  }
}

// A proxy host that accepts TCP connections (the kernel does, from its backlog) and never
// answers: the dial ends at the proxy's deadline, naming the step, and the next connection is
// served as before.
TEST_F(ProxyTest, AProxyThatNeverAnswersEndsTheDialAtItsDeadline) {
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  socklen_t size = sizeof address;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size);
  const auto at = fmt::format("127.0.0.1:{}", ntohs(address.sin_port));
  for (const auto& scheme : {"http", "socks5h"}) {
    SCOPED_TRACE(scheme);
    ClientProcess client({"--proxy", fmt::format("{}://{}", scheme, at), "-L", "tcp://0=" + wsUrl});
    LocalTcp local(client.ListeningPort("tcp"));
    EXPECT_TRUE(local.ClosedByPeer(20s)) << client.Log();
    EXPECT_TRUE(client.WaitForLog(fmt::format("proxy {}: ", at))) << client.Log();
    EXPECT_TRUE(client.WaitForLog("Connection timed out")) << client.Log();
  }
  ::close(silent);
}

TEST(ProxyCliTest, AnUnusableProxyIsABadArgument) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> environment;
    std::string reason;
  } cases[] = {
      {{"--proxy", "https://p:3128"}, {}, "--proxy: bad proxy URL: scheme https://"},
      {{"--proxy", "http://u:secret@p:3128/x"}, {}, "--proxy: bad proxy URL: only"},
      {{}, {{"HTTPS_PROXY", "ftp://u:secret@p"}}, "HTTPS_PROXY: bad proxy URL: scheme ftp://"},
      {{"--proxy-credentials-file", "/nonexistent"}, {}, "cannot read --proxy-credentials-file"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"-L", "tcp://0=wss://h/"});
    ClientProcess client(args, false, c.environment);
    EXPECT_EQ(client.Wait(), 2) << client.Log();
    EXPECT_NE(client.Log().find(c.reason), std::string::npos) << client.Log();
    EXPECT_EQ(client.Log().find("secret"), std::string::npos) << client.Log();
  }
}

}  // namespace
}  // namespace quarl::client
