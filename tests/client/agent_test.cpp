// quarl-client's agent (-R) end to end: the real binary as the agent, an in-process agent tunnel
// and real backends on loopback; clients of the tunnel are quarl-client forwards or, where the
// close status matters, an in-process client of the tunnel subprotocol.
#include "client/client_process.h"
#include "support/backends.h"
#include "support/io_runner.h"
#include "support/log_capture.h"
#include "tunnel/packet.h"
#include "tunnel/ws_server.h"
#include "websocket/dial.h"
#include "websocket/endpoint_secret.h"
#include "websocket/listener.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <array>
#include <functional>
#include <memory>
#include <thread>

namespace quarl::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Logs;

const std::string AgentSecret = "agent-side-secret-0123456789";
const std::string ClientSecret = "client-side-secret-0123456789";

// True once `condition` holds, checked until `timeout`.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

std::shared_ptr<websocket::EndpointSecret> SecretOf(const std::string& text) {
  if (text.empty()) return nullptr;
  auto secret = std::make_shared<websocket::EndpointSecret>();
  secret->Set(text);
  return secret;
}

// What an in-process client of the tunnel subprotocol gets from a TCP relay: the error its
// first read ends with ("websocket: close 4001 ..." when the server closes with a reason).
asio::awaitable<std::string> FirstReadOfATunnelClient(std::string url) {
  websocket::DialOptions options;
  options.offerTunnelProtocol = true;
  auto [conn, error] =
      co_await websocket::DialUrl(co_await asio::this_coro::executor, url, options);
  if (error) co_return "dial: " + error.Message();
  auto [written, writeError] = co_await tunnel::ConnectionHeader{1}.Write(*conn);
  if (writeError) co_return "header: " + writeError.Message();
  std::array<char, 64> buffer;
  auto [read, readError] = co_await conn->Read(asio::buffer(buffer));
  co_await conn->Close();
  co_return readError ? readError.Message() : "read " + std::to_string(read) + " bytes";
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logs().Clear();
    tokenFile = ::testing::TempDir() + "quarl-agent-token";
    std::ofstream(tokenFile) << AgentSecret << "\n";
  }
  void TearDown() override {
    for (auto& server : servers) EXPECT_FALSE(io.Run(server->Close()));
    std::remove(tokenFile.c_str());
  }

  // A tunnel on 127.0.0.1 whose backend is its agents (or `backend` when given), locked with
  // these secrets (empty: none).
  std::shared_ptr<tunnel::WSServer> StartTunnel(const std::string& agentSecret = AgentSecret,
                                                const std::string& clientSecret = "",
                                                const std::string& backend = "",
                                                unsigned short port = 0) {
    auto config =
        std::make_unique<websocket::WSConfig>(websocket::WSConfig{false, "127.0.0.1", port, "t"});
    auto [made, error] = io.Run(tunnel::WSServer::NewWSServer(
        io.Executor(), std::move(config),
        backend.empty() ? std::string(tunnel::AgentBackend) : backend, {},
        tunnel::TunnelSecrets{SecretOf(clientSecret), SecretOf(agentSecret)}));
    if (error) throw std::runtime_error(error.Message());
    made->Run();
    servers.push_back(made);
    return made;
  }

  // quarl-client as an agent of `url` for `target`, with the agent secret from the file.
  std::unique_ptr<ClientProcess> StartAgent(const std::string& url, const std::string& target,
                                            std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--agent-token-file", tokenFile, "-R", url + "=" + target});
    return std::make_unique<ClientProcess>(std::move(args));
  }

  testing::IoRunner io;
  std::vector<std::shared_ptr<tunnel::WSServer>> servers;
  std::string tokenFile;
};

TEST_F(AgentTest, TcpAndUdpReachTheTargetThroughTheAgent) {
  TcpBackend tcpEcho(TcpBackend::Echo);
  UdpEcho udpEcho;
  auto tunnel = StartTunnel();
  auto tcpAgent = StartAgent(tunnel->Url(), fmt::format("127.0.0.1:{}", tcpEcho.Port()));
  ASSERT_TRUE(tcpAgent->WaitForLog("agent " + tunnel->Url() + ": connected, session "))
      << tcpAgent->Log();
  EXPECT_EQ(tcpAgent->Log().find(AgentSecret), std::string::npos) << tcpAgent->Log();
  EXPECT_FALSE(io.Run(tunnel->Agents()->Check(5s)));  // the check connects to the target

  ClientProcess forwards({"-L", "tcp://0=" + tunnel->Url()});
  const auto tcpPort = forwards.ListeningPort("tcp");
  ASSERT_NE(tcpPort, 0) << forwards.Log();
  // Several relays at once, each a few MB, checked end to end.
  std::vector<std::thread> relays;
  std::atomic<int> intact{0};
  for (unsigned i = 0; i < 4; ++i) {
    relays.emplace_back([&, i] {
      LocalTcp local(tcpPort);
      const auto payload = RandomBytes(2 << 20, 10 + i);
      if (local.Connected() && Sha256(local.Echo(payload)) == Sha256(payload)) ++intact;
    });
  }
  for (auto& relay : relays) relay.join();
  EXPECT_EQ(intact, 4) << tcpAgent->Log() << forwards.Log();
  ASSERT_EQ(tunnel->Agents()->List().size(), 1u);
  EXPECT_EQ(tunnel->Agents()->List()[0].relaysTotal, 4u);

  // UDP through a second agent tunnel, whose agent also carries a -L forward to it.
  auto udpTunnel = StartTunnel();
  ClientProcess both({"--agent-token-file", tokenFile, "-R",
                      udpTunnel->Url() + "=" + fmt::format("127.0.0.1:{}", udpEcho.Port()), "-L",
                      "udp://0=" + udpTunnel->Url()});
  ASSERT_TRUE(both.WaitForLog(": connected, session ")) << both.Log();
  LocalUdp local(both.ListeningPort("udp"));
  for (int i = 0; i < 5; ++i) {
    const auto datagram = RandomBytes(1000 + i, 20 + i);
    local.Send(datagram);
    EXPECT_EQ(local.Receive(), datagram) << both.Log();
  }
}

TEST_F(AgentTest, AnAgentTheTunnelDoesNotAdmitKeepsTryingAndSaysWhy) {
  TcpBackend echo(TcpBackend::Echo);
  const struct Case {
    std::string name;
    std::string tunnelAgentSecret;  // empty: the tunnel admits no agent
    std::string given;              // the agent secret the agent presents
    std::string backend;            // empty: an agent tunnel
    std::string logged;
  } cases[] = {
      {"wrong secret", AgentSecret, "not-the-agent-secret-012345", "",
       "cannot connect: websocket: bad handshake: 401"},
      {"the client secret", AgentSecret, ClientSecret, "", "bad handshake: 401"},
      {"no agent secret on the tunnel", "", AgentSecret, "", "bad handshake: 401"},
      {"no agent tunnel", "", AgentSecret, fmt::format("127.0.0.1:{}", echo.Port()),
       "not an agent tunnel (the endpoint did not select quarl.agent)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A tunnel of its own backend with a client secret would refuse the agent's first.
    auto tunnel =
        StartTunnel(c.tunnelAgentSecret, c.backend.empty() ? ClientSecret : "", c.backend);
    ClientProcess agent({"-R", tunnel->Url() + "=127.0.0.1:1"}, false,
                        {{"QUARL_AGENT_TOKEN", c.given}});
    // Retried after its back-off: at least three attempts within a few seconds.
    EXPECT_TRUE(Eventually([&] { return agent.CountLog(c.logged) >= 3; })) << agent.Log();
    if (c.backend.empty()) {
      EXPECT_GE(tunnel->Stats()->agentsRefused.load(), 3u);
    }
    EXPECT_EQ(agent.Log().find(c.given), std::string::npos) << agent.Log();
    EXPECT_EQ(agent.CountLog("connected, session"), 0u) << agent.Log();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(2s), 0) << agent.Log();  // the back-off's wait ends at once
  }
}

TEST_F(AgentTest, WhenOneOfTwoAgentsDiesTheOtherCarriesTheNewConnections) {
  TcpBackend echo(TcpBackend::Echo);
  auto tunnel = StartTunnel();
  const auto target = fmt::format("127.0.0.1:{}", echo.Port());
  auto first = StartAgent(tunnel->Url(), target);
  auto second = StartAgent(tunnel->Url(), target);
  ASSERT_TRUE(Eventually([&] { return tunnel->Agents()->Connected() == 2; }))
      << first->Log() << second->Log();
  ClientProcess forwards({"-L", "tcp://0=" + tunnel->Url()});
  const auto port = forwards.ListeningPort("tcp");
  ASSERT_NE(port, 0) << forwards.Log();

  // Relays under way on both agents (each goes to the one with fewer).
  std::vector<std::unique_ptr<LocalTcp>> running;
  for (int i = 0; i < 4; ++i) {
    running.push_back(std::make_unique<LocalTcp>(port));
    EXPECT_EQ(running.back()->Echo("before"), "before");
  }
  for (const auto& agent : tunnel->Agents()->List()) EXPECT_EQ(agent.relays, 2u);

  first->Signal(SIGKILL);
  EXPECT_EQ(first->Wait(), 128 + SIGKILL);
  ASSERT_TRUE(Eventually([&] { return tunnel->Agents()->Connected() == 1; }));
  for (int i = 0; i < 4; ++i) {
    LocalTcp local(port);
    const auto payload = RandomBytes(100000, 30 + i);
    EXPECT_TRUE(local.Echo(payload) == payload) << second->Log();
  }
  // The relays of the agent that died have ended; those of the other go on.
  int ended = 0, goingOn = 0;
  for (auto& relay : running) {
    if (relay->Echo("after") == "after") {
      ++goingOn;
    } else {
      ++ended;
    }
  }
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(goingOn, 2);
  EXPECT_EQ(tunnel->Agents()->List().size(), 1u);
}

TEST_F(AgentTest, ALostControlConnectionIsDialledAgainUntilSigterm) {
  TcpBackend echo(TcpBackend::Echo);
  auto before = StartTunnel();
  const auto port = before->ListeningPort();
  auto agent = StartAgent(before->Url(), fmt::format("127.0.0.1:{}", echo.Port()));
  ASSERT_TRUE(agent->WaitForLog(": connected, session ")) << agent->Log();
  EXPECT_FALSE(io.Run(before->Close()));
  servers.clear();
  ASSERT_TRUE(agent->WaitForLog(": lost: ")) << agent->Log();
  ASSERT_TRUE(agent->WaitForLog(": cannot connect: ")) << agent->Log();

  // The same endpoint again: the agent comes back to it within its back-off.
  auto after = StartTunnel(AgentSecret, "", "", port);
  ASSERT_TRUE(Eventually([&] { return agent->CountLog(": connected, session ") == 2; }))
      << agent->Log();
  EXPECT_EQ(after->Agents()->Connected(), 1u);
  ClientProcess forward({"-L", "tcp://0=" + after->Url()});
  LocalTcp local(forward.ListeningPort("tcp"));
  EXPECT_EQ(local.Echo("back again"), "back again") << agent->Log();

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Log();
  EXPECT_TRUE(Eventually([&] { return after->Agents()->Connected() == 0; }));
  EXPECT_TRUE(local.ClosedByPeer());  // its relay ended with it
}

TEST_F(AgentTest, ATargetThatRefusesIsTheReasonAClientOfTheTunnelSubprotocolGets) {
  auto tunnel = StartTunnel();
  auto agent = StartAgent(tunnel->Url(), fmt::format("127.0.0.1:{}", testing::UnusedPort()));
  ASSERT_TRUE(agent->WaitForLog(": connected, session ")) << agent->Log();
  EXPECT_EQ(io.Run(FirstReadOfATunnelClient(tunnel->Url())),
            "websocket: close 4001: backend refused the connection")
      << agent->Log();
  const auto checked = io.Run(tunnel->Agents()->Check(5s));
  EXPECT_NE(checked.Message().find("refused"), std::string::npos) << checked.Message();
}

}  // namespace
}  // namespace quarl::client
