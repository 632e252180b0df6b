// The run loop: the forwards and agents of the command line in one process, each local TCP
// connection, UDP peer or the stdio stream with a tunnel connection of its own, until a signal or
// the end of the stdio forward.
#include "client/client.h"

#include "client/agent.h"
#include "client/context.h"
#include "client/stdio_forward.h"
#include "client/tcp_forward.h"
#include "client/udp_forward.h"
#include "runtime/usable_cpus.h"
#include "utils/logx/logx.h"
#include "websocket/dial.h"
#include "websocket/handshake.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <memory>

namespace quarl::client {

namespace {

// The settings every tunnel connection is dialled with; false (logged) when the TLS ones are
// unusable.
bool SetUpDialling(Context& context) {
  const Options& options = context.options;
  bool anyTls = false;
  for (const auto& forward : options.forwards) anyTls |= forward.url.rfind("wss:", 0) == 0;
  for (const auto& reverse : options.reverses) anyTls |= reverse.url.rfind("wss:", 0) == 0;
  if (anyTls || !options.caFile.empty() || options.insecure || !options.certFile.empty()) {
    auto [tls, tlsError] = websocket::NewTlsContext(options.caFile, options.insecure,
                                                    options.certFile, options.keyFile);
    if (tlsError) {
      context.log->Printf("TLS settings: {}", tlsError.Message());
      return false;
    }
    context.dial.tls = std::move(tls);
    if (options.insecure) {
      context.log->Printf(
          "warning: --insecure: server certificates are not verified, "
          "anyone on the path can read and change the traffic");
    }
  }
  context.dial.headers = options.headers;
  if (!options.origin.empty()) context.dial.headers.emplace_back("Origin", options.origin);
  context.dial.pingInterval = options.pingInterval;
  context.dial.proxy = std::make_shared<const forward_proxy::ProxyChoice>(options.proxy);
  context.agentDial = context.dial;
  if (!options.token.empty()) {
    context.dial.headers.emplace_back("Authorization", "Bearer " + options.token);
  }
  // Half-close and failure reasons from servers that know them; others answer as before.
  context.dial.offerTunnelProtocol = true;
  if (!options.agentToken.empty()) {
    context.agentDial.headers.emplace_back("Authorization", "Bearer " + options.agentToken);
  }
  context.agentDial.subprotocol = websocket::AgentSubprotocol;
  // ParseArgs has checked every endpoint's proxy.
  const auto logProxy = [&](const std::string& text, const std::string& url) {
    const auto proxy = ProxyOf(options, url).value;
    if (proxy && context.Normal()) context.log->Printf("{}: through proxy {}", text, proxy->Name());
  };
  for (const auto& forward : options.forwards) logProxy(forward.text, forward.url);
  for (const auto& reverse : options.reverses) logProxy(reverse.text, reverse.url);
  return true;
}

stream::Error StartForward(std::shared_ptr<Context> context, const Forward& forward) {
  switch (forward.kind) {
    case ForwardKind::Tcp:
      return StartTcpForward(std::move(context), forward);
    case ForwardKind::Udp:
      return StartUdpForward(std::move(context), forward);
    case ForwardKind::Unix:
      return StartUnixForward(std::move(context), forward);
    case ForwardKind::Stdio:
      StartStdioForward(std::move(context), forward);
      return {};
  }
  return {};
}

}  // namespace

int Run(const Options& options) {
  std::signal(SIGPIPE, SIG_IGN);
  // Standard output may be the stdio forward's stream: log lines go to standard error.
  logx::SetDefaultSink(std::make_shared<logx::FdSink>(STDERR_FILENO));
  StdioFlagsKeeper keepFlags;
  // One context per usable CPU (a client carries few connections: 4 at most) unless the
  // setting says otherwise, each run by one thread, as in quarl-tunnel.
  const runtime::UsableCpus cpus = runtime::FindUsableCpus();
  const unsigned eventLoops = options.threads.value_or(std::min(cpus.Count(), 4u));
  runtime::IoPool pool(eventLoops);
  auto context = std::make_shared<Context>(options, pool);
  context->log = logx::NewGeneraLog("quarl-client ");
  if (context->Verbose()) {
    context->log->Printf("{} event loop{} ({})", eventLoops, eventLoops == 1 ? "" : "s",
                         options.threads ? "as set" : cpus.Describe());
  }

  if (!SetUpDialling(*context)) return 2;
  if (context->Verbose()) {
    context->log->Printf("keep-alive ping every {} ms (0: off), UDP idle time-out {} ms (0: none)",
                         options.pingInterval.count(), options.udpTimeout.count());
  }

  // Every listener opens before anything is served, so a bad one fails the start.
  for (const auto& forward : options.forwards) {
    if (auto error = StartForward(context, forward)) {
      context->log->Printf("{}: cannot listen: {}", forward.text, error.Message());
      // Through the shutdown, so that the listeners opened already close (and their socket
      // files go).
      asio::co_spawn(context->pool.Main(), context->Shutdown(1), asio::detached);
      pool.Run("quarl-client");
      return 1;
    }
  }

  for (const auto& reverse : options.reverses) StartAgent(context, reverse);

  asio::signal_set signals(pool.Main(), SIGINT, SIGTERM);
  signals.async_wait([context](const stream::error_code& ec, int signal) {
    if (ec) return;
    if (context->Normal()) context->log->Printf("signal {}: closing", signal);
    asio::co_spawn(context->pool.Main(), context->Shutdown(0), asio::detached);
  });

  pool.Run("quarl-client");
  if (context->Normal()) context->log->Printf("stopped");
  return context->exitStatus;
}

}  // namespace quarl::client
