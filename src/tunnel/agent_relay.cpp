// The relay of a tunnel whose backend is its agents: the client's connection is joined to a
// data connection of an agent, which is a tunnel connection in the other direction (this server
// its client, the agent its server). The bytes pass as they came, the header first.
#include "stream/conn_on_executor.h"
#include "tunnel/failure_reason.h"
#include "tunnel/pump.h"
#include "tunnel/relay.h"

#include <array>
#include <cstdint>

namespace quarl::tunnel {

asio::awaitable<void> processThroughAgent(std::shared_ptr<RelayContext> context,
                                          std::shared_ptr<stream::StreamConn> conn,
                                          RelaySet::Membership& membership,
                                          RelayProtocol protocol) {
  const auto& logger = context->logger;
  // A spare can die while it waits (its agent's network dropped that connection alone): its
  // header's write fails at once, and the next one is taken, within the connect deadline.
  constexpr int MostSparesTried = 3;
  const auto deadline = std::chrono::steady_clock::now() + context->limits.connectTimeout;
  std::shared_ptr<agent::AgentLink> link;
  std::shared_ptr<stream::StreamConn> agentConn;
  const std::array<std::uint8_t, 2> header{
      0, protocol == RelayProtocol::TCP ? std::uint8_t{1} : std::uint8_t{0}};
  stream::Error failure;
  for (int attempt = 0; attempt < MostSparesTried && !agentConn; ++attempt) {
    auto dialing = context->agents->Dial(deadline - std::chrono::steady_clock::now());
    auto [dialed, dialError] = co_await std::move(dialing);
    if (dialError) {
      failure = std::move(dialError);
      break;
    }
    auto candidate = stream::UsedFrom(conn->GetExecutor(), dialed->Conn());
    auto [n, writeError] = co_await candidate->Write(asio::buffer(header));
    if (writeError) {
      failure = std::move(writeError);
      co_await candidate->Close();
      continue;
    }
    link = std::move(dialed);
    agentConn = std::move(candidate);
  }
  if (!agentConn) {
    ReportConnectFailure(*context, membership, failure);
    // A named local: GCC 12 destroys a temporary inside co_await twice. No agent, or one lost,
    // is unreachable; a data connection that does not come in time, a connect that timed out.
    const stream::CloseReason reason = BackendConnectFailure(failure);
    co_await conn->CloseWithReason(reason);
    co_return;
  }
  logger->Printf("建立后端链接成功");

  ActiveRelay active(context->stats, protocol == RelayProtocol::TCP
                                         ? &TunnelStats::activeTCPRelays
                                         : &TunnelStats::activeUDPRelays);
  const auto counters = membership.Counters();
  const TrafficTally clientToAgent(context->stats, counters, Direction::ClientToBackend);
  const TrafficTally agentToClient(context->stats, counters, Direction::BackendToClient);
  auto pumping = PumpBoth(conn, agentConn, clientToAgent, agentToClient, AgentRelayFailure,
                          context->ThrottleFor(Direction::ClientToBackend),
                          context->ThrottleFor(Direction::BackendToClient));
  std::int64_t total = 0;
  for (const auto& result : co_await std::move(pumping)) {
    total += result.bytes;
    if (!result.error) continue;
    if (IsAgentConnectFailure(result.error)) {
      ReportConnectFailure(*context, membership, result.error);
      continue;
    }
    logger->Log({"relay.failed", logx::Level::Warn, "relay copy failed"},
                {{"conn", membership.Record().id}, {"error", result.error.Message()}},
                "复制错误: {}", result.error.Message());
    membership.Failed(result.error.Message());
  }
  link->CountTraffic(counters->clientToBackend.bytes.load(std::memory_order_relaxed),
                     counters->backendToClient.bytes.load(std::memory_order_relaxed));
  logger->Log({"relay.closed", logx::Level::Info, "relay closed"},
              {{"conn", membership.Record().id}, {"bytes", total}}, "复制完成: {}byte", total);
}

}  // namespace quarl::tunnel
