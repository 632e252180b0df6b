// A tunnel whose backend is its agents, driven by agents made of a WebSocket client of Beast's
// (an implementation independent of ours) speaking the control lines, and by tunnel clients.
#include "agent/hub.h"
#include "agent/control_message.h"
#include "support/io_runner.h"
#include "support/ws_client.h"
#include "tunnel/ws_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quarl::agent {
namespace {

using namespace std::chrono_literals;
using testing::WsClient;

const std::string TcpHeader("\x00\x01", 2);
const std::string AgentSecret = "agent-secret-0123456789";
const std::string ClientSecret = "client-secret-0123456789";

std::map<std::string, std::string> AgentHeaders(const std::string& role,
                                                const std::string& secret = AgentSecret) {
  return {{"Quarl-Agent", role},
          {"Sec-WebSocket-Protocol", "quarl.agent"},
          {"Authorization", "Bearer " + secret}};
}

// An agent's control connection: the welcome read, then lines as they come.
class ControlConnection {
 public:
  explicit ControlConnection(unsigned short port) : ws_(port, "/t", AgentHeaders("control")) {
    auto welcome = Next();
    EXPECT_EQ(welcome.type, MessageType::Welcome);
    session = welcome.session;
  }
  ControlMessage Next() {
    for (;;) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        auto [message, error] = ParseControlLine(pending_.substr(0, end));
        pending_.erase(0, end + 1);
        EXPECT_FALSE(error) << error.Message();
        return message;
      }
      auto read = ws_.Read(5s);
      if (!read) throw std::runtime_error("control connection closed");
      pending_ += read->payload;
    }
  }
  // A data connection of this agent, as "open" asks.
  std::unique_ptr<WsClient> OpenData(unsigned short port) {
    return std::make_unique<WsClient>(port, "/t", AgentHeaders("data " + session));
  }
  void Send(const ControlMessage& message) { ws_.WriteBinary(EncodeControlLine(message)); }
  void Drop() { ws_.Drop(); }

  std::string session;

 private:
  WsClient ws_;
  std::string pending_;
};

class AgentTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agentSecret->Set(AgentSecret);
    auto config =
        std::make_unique<websocket::WSConfig>(websocket::WSConfig{false, "127.0.0.1", 0, "t"});
    // Connections alternate between two event loops, so that a relay's two connections live on
    // different threads, as they do in the server's pool.
    http::SessionExecutors executors = [this] {
      return (next++ % 2 == 0) ? loopA.Executor() : loopB.Executor();
    };
    tunnel::TunnelSecrets secrets{clientSecret, agentSecret};
    tunnel::TunnelLimits limits;
    limits.agentSpares = Spares();
    auto [made, error] = loopA.Run(tunnel::WSServer::NewWSServer(
        loopA.Executor(), std::move(config), std::string(tunnel::AgentBackend), limits,
        std::move(secrets), nullptr, nullptr, executors));
    ASSERT_FALSE(error) << error.Message();
    server = made;
    server->Run();
    port = server->ListeningPort();
  }
  void TearDown() override {
    if (server) std::ignore = loopA.Run(server->Close());
    // A relay's operations cross between the loops: neither may go while the other runs or
    // holds work of its.
    loopA.Stop();
    loopB.Stop();
    loopA.DestroyHandlers();
    loopB.DestroyHandlers();
  }
  std::map<std::string, std::string> ClientHeaders() {
    return {{"Authorization", "Bearer " + ClientSecret},
            {"Sec-WebSocket-Protocol", "quarl.tunnel"}};
  }
  virtual unsigned Spares() const { return 1; }
  // Waits (bounded) until `condition` holds.
  template <typename Condition>
  static bool Eventually(Condition condition) {
    for (int i = 0; i < 500 && !condition(); ++i) std::this_thread::sleep_for(10ms);
    return condition();
  }
  bool AgentsBecome(std::size_t count) {
    return Eventually([&] { return server->Agents()->Connected() == count; });
  }

  testing::IoRunner loopA{1};
  testing::IoRunner loopB{1};
  std::atomic<int> next{0};
  std::shared_ptr<websocket::EndpointSecret> clientSecret = [] {
    auto secret = std::make_shared<websocket::EndpointSecret>();
    secret->Set(ClientSecret);
    return secret;
  }();
  std::shared_ptr<websocket::EndpointSecret> agentSecret =
      std::make_shared<websocket::EndpointSecret>();
  std::shared_ptr<tunnel::WSServer> server;
  unsigned short port = 0;
};

TEST_F(AgentTunnelTest, ARelayReachesTheAgentThroughItsSpareAndCarriesBothWays) {
  ControlConnection agent(port);
  const auto open = agent.Next();
  ASSERT_EQ(open.type, MessageType::Open);
  EXPECT_EQ(open.count, 1) << "one spare ahead";
  auto data = agent.OpenData(port);

  WsClient client(port, "/t", ClientHeaders());
  client.WriteBinary(TcpHeader + "hello");
  EXPECT_EQ(data->ReadBytes(7), TcpHeader + "hello") << "the client's header, then its bytes";
  data->WriteBinary("goodbye");
  EXPECT_EQ(client.ReadBytes(7), "goodbye");
  EXPECT_EQ(agent.Next().type, MessageType::Open) << "the spare taken is asked for again";

  const auto listed = server->Agents()->List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].session, agent.session);
  EXPECT_EQ(listed[0].relays, 1u);

  client.Close();
  EXPECT_FALSE(data->Read(5s).has_value()) << "the data connection ends with its relay";
  EXPECT_TRUE(Eventually([&] { return server->Agents()->List()[0].relays == 0; }));
  const auto after = server->Agents()->List()[0];
  EXPECT_EQ(after.relays, 0u);
  EXPECT_EQ(after.relaysTotal, 1u);
  EXPECT_EQ(after.bytesToAgent, 5u);
  EXPECT_EQ(after.bytesFromAgent, 7u);
}

TEST_F(AgentTunnelTest, ARelayWaitsForTheDataConnectionItAskedFor) {
  ControlConnection agent(port);
  ASSERT_EQ(agent.Next().type, MessageType::Open);  // the spare, not opened
  WsClient client(port, "/t", ClientHeaders());
  client.WriteBinary(TcpHeader + "x");
  ASSERT_EQ(agent.Next().type, MessageType::Open);
  auto first = agent.OpenData(port);
  EXPECT_EQ(first->ReadBytes(3), TcpHeader + "x");
  first->WriteBinary("y");
  EXPECT_EQ(client.ReadBytes(1), "y");
}

class AgentTunnelWithoutSparesTest : public AgentTunnelTest {
  unsigned Spares() const override { return 0; }
};

TEST_F(AgentTunnelWithoutSparesTest, EachRelayAsksForADataConnectionOfItsOwn) {
  ControlConnection agent(port);
  WsClient client(port, "/t", ClientHeaders());
  client.WriteBinary(TcpHeader + "x");
  const auto open = agent.Next();
  ASSERT_EQ(open.type, MessageType::Open) << "nothing is asked for before the relay";
  EXPECT_EQ(open.count, 1);
  auto data = agent.OpenData(port);
  EXPECT_EQ(data->ReadBytes(3), TcpHeader + "x");
  // A data connection nobody asked for is one too many.
  auto surplus = agent.OpenData(port);
  EXPECT_FALSE(surplus->Read(5s).has_value());
}

TEST_F(AgentTunnelTest, ConnectionsWithoutAnAgentAreRefusedAsAnUnreachableBackend) {
  WsClient client(port, "/t", ClientHeaders());
  client.WriteBinary(TcpHeader);
  EXPECT_FALSE(client.Read(5s).has_value());
  EXPECT_EQ(client.CloseCode(), 4003);
  EXPECT_TRUE(Eventually([&] { return server->Stats()->backendConnectFailures.load() == 1; }));
}

TEST_F(AgentTunnelTest, TheAgentsReasonForAFailedConnectReachesTheClient) {
  ControlConnection agent(port);
  ASSERT_EQ(agent.Next().type, MessageType::Open);
  auto data = agent.OpenData(port);
  WsClient client(port, "/t", ClientHeaders());
  client.WriteBinary(TcpHeader);
  EXPECT_EQ(data->ReadBytes(2), TcpHeader);
  data->Close(4001);
  EXPECT_FALSE(client.Read(5s).has_value());
  EXPECT_EQ(client.CloseCode(), 4001);
  // Counted once the relay has ended, which may be just after the client heard of it.
  EXPECT_TRUE(Eventually([&] { return server->Stats()->backendConnectFailures.load() == 1; }));
}

TEST_F(AgentTunnelTest, RelaysGoToTheAgentWithFewestAndALostAgentsRelaysEnd) {
  ControlConnection first(port);
  ControlConnection second(port);
  ASSERT_TRUE(AgentsBecome(2));
  std::map<std::string, std::unique_ptr<WsClient>> spares;
  for (auto* agent : {&first, &second}) {
    ASSERT_EQ(agent->Next().type, MessageType::Open);
    spares[agent->session] = agent->OpenData(port);
  }
  // Both spares are taken, one each: the second relay goes to the agent without one.
  WsClient a(port, "/t", ClientHeaders());
  a.WriteBinary(TcpHeader + "a");
  WsClient b(port, "/t", ClientHeaders());
  b.WriteBinary(TcpHeader + "b");
  for (auto& [session, data] : spares) {
    const std::string got = data->ReadBytes(3);
    EXPECT_TRUE(got == TcpHeader + "a" || got == TcpHeader + "b") << got;
  }
  for (const auto& listing : server->Agents()->List()) EXPECT_EQ(listing.relays, 1u);

  first.Drop();
  ASSERT_TRUE(AgentsBecome(1));
  EXPECT_EQ(server->Agents()->List()[0].session, second.session);
  // The lost agent's relay has ended; the other goes on.
  EXPECT_FALSE(spares[first.session]->Read(5s).has_value());
  spares[second.session]->WriteBinary("still here");
  bool oneGoesOn = false;
  for (auto* client : {&a, &b}) {
    auto message = client->Read(5s);
    if (message && message->payload == "still here") oneGoesOn = true;
  }
  EXPECT_TRUE(oneGoesOn);
}

TEST_F(AgentTunnelTest, TheBackendCheckAsksAnAgent) {
  EXPECT_EQ(loopA.Run(server->Agents()->Check(1s)).Code(), MakeError(Errc::NoAgent).Code());
  ControlConnection agent(port);
  ASSERT_EQ(agent.Next().type, MessageType::Open);
  std::thread answering([&] {
    const auto check = agent.Next();
    EXPECT_EQ(check.type, MessageType::Check);
    agent.Send(Checked(check.id, "connection refused"));
  });
  const stream::Error error = loopA.Run(server->Agents()->Check(5s));
  answering.join();
  EXPECT_EQ(error.Message(), "connection refused");
}

TEST_F(AgentTunnelTest, AgentsAndClientsEachNeedTheirOwnSecret) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> headers;
    int status;
    bool countsAsAgent;
  };
  auto noSubprotocol = AgentHeaders("control");
  noSubprotocol.erase("Sec-WebSocket-Protocol");
  const Case cases[] = {
      {"an agent with the client secret", AgentHeaders("control", ClientSecret), 401, true},
      {"an agent with a wrong secret", AgentHeaders("control", "wrong-secret-0123456"), 401, true},
      {"an agent without a secret",
       {{"Quarl-Agent", "control"}, {"Sec-WebSocket-Protocol", "quarl.agent"}},
       401,
       true},
      {"an agent that does not offer quarl.agent", noSubprotocol, 400, true},
      {"a data connection of no agent", AgentHeaders("data 0123456789abcdef0123456789abcdef"), 403,
       true},
      {"a role nobody knows", AgentHeaders("supervisor"), 400, true},
      {"a client with the agent secret", {{"Authorization", "Bearer " + AgentSecret}}, 401, false},
  };
  std::uint64_t agentRefusals = 0;
  for (const auto& c : cases) {
    try {
      WsClient refused(port, "/t", c.headers);
      ADD_FAILURE() << c.what << " was admitted";
    } catch (const std::exception& refusal) {
      EXPECT_NE(std::string(refusal.what()).find(std::to_string(c.status)), std::string::npos)
          << c.what << ": " << refusal.what();
    }
    if (c.countsAsAgent) ++agentRefusals;
    EXPECT_EQ(server->Stats()->agentsRefused.load(), agentRefusals) << c.what;
  }
  EXPECT_EQ(server->Agents()->Connected(), 0u) << "nothing registered";

  agentSecret->Clear();
  try {
    ControlConnection refused(port);
    ADD_FAILURE() << "a tunnel without an agent secret admitted an agent";
  } catch (const std::exception& refusal) {
    EXPECT_NE(std::string(refusal.what()).find("401"), std::string::npos) << refusal.what();
  }
}

}  // namespace
}  // namespace quarl::agent
