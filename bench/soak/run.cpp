#include "run.h"

#include "context.h"
#include "faults.h"
#include "traffic.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

namespace quarl::bench::soak {

namespace {

using namespace std::chrono_literals;

void StartTraffic(Context& context) {
  auto start = [&context](asio::awaitable<void> worker) {
    asio::co_spawn(context.io, Counted(context.workersRunning, std::move(worker)), asio::detached);
  };
  for (int i = 0; i < context.options.tcpClients; ++i) start(TcpWorker(context));
  for (int i = 0; i < context.options.udpClients; ++i) start(UdpWorker(context));
}

// Waits (bounded) for every worker and fault task, then for the backends' connections, which
// end when the relays close them.
asio::awaitable<void> Drain(Context& context) {
  Tally& tally = context.tally;
  const auto drainLimit = Clock::now() + ConnectionDeadline + 20s;
  auto running = [&context] { return context.workersRunning > 0 || context.faultsRunning > 0; };
  while (running() && Clock::now() < drainLimit) co_await Sleep(200ms);
  if (running()) {
    tally.failures.push_back(fmt::format("{} workers and {} fault tasks did not finish",
                                         context.workersRunning, context.faultsRunning));
  }
  for (int i = 0; i < 50 && context.backendSessions > 0; ++i) co_await Sleep(100ms);
  if (context.backendSessions > 0) {
    tally.failures.push_back(
        fmt::format("{} backend connections still open: the relay did not close them",
                    context.backendSessions));
  }
}

// Lets the server close what it still holds, then reads its figures and asks it for its stats.
asio::awaitable<void> CheckServerAfter(Context& context) {
  ServerFigures& server = context.server;
  for (int i = 0; i < 20; ++i) {
    co_await Sleep(500ms);
    server.after = ReadProc(context.options.pid);
    if (Settled(server.before, server.after)) break;
  }
  if ((co_await context.api.Request("GET", "/ping")).status != 200) {
    context.tally.failures.push_back("management API does not answer /ping after the run");
  }
  co_await context.api.Request("GET", "/server/list");
  server.stats = (co_await context.api.Request("GET", "/server/stats")).body;
}

}  // namespace

asio::awaitable<void> RunSoak(Context& context) {
  // Awaited apart from the test: GCC 12 miscompiled this frame (the header 8 bytes off) when the
  // body opened with `if (!co_await ...) co_return;`.
  const bool ready = co_await SetUpTunnels(context);
  if (!ready) co_return;
  co_await Sleep(1s);
  context.server.before = ReadProc(context.options.pid);
  context.server.udpDropsBefore = UdpReceiveBufferDrops();
  context.timeline.Start(std::chrono::seconds(context.options.durationSeconds));

  StartTraffic(context);
  StartFaults(context);
  asio::co_spawn(context.io, WatchServer(context), asio::detached);

  co_await SleepUntil(context.timeline.End());
  co_await Drain(context);
  co_await CheckServerAfter(context);
  context.finished = true;
  context.io.stop();
}

}  // namespace quarl::bench::soak
