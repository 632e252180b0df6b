// quarl-tunnel: the management API and the tunnel servers it creates, in one process.
#include "cluster/fleet.h"
#include "http/mode.h"
#include "http/server.h"
#include "management/handler.h"
#include "management/local_store.h"
#include "management/router.h"
#include "management/state_file.h"
#include "profiling/agent.h"
#include "proxy_protocol/trusted.h"
#include "runtime/fd_limit.h"
#include "runtime/io_pool.h"
#include "runtime/usable_cpus.h"
#include "server/command_line.h"
#include "tls/server_certificates.h"
#include "utils/duration/duration.h"
#include "utils/logx/logx.h"
#include "websocket/listener.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace quarl;

constexpr const char* DefaultApiAddress = ":8081";

std::optional<std::string> Environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// "a, b,c" -> {"a", "b", "c"}; empty items are skipped.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = std::min(text.find(',', start), text.size());
    std::string item = text.substr(start, end - start);
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (!item.empty()) items.push_back(std::move(item));
    start = end + 1;
  }
  return items;
}

// What the process says about its own stop goes to standard error: "quarl-tunnel: <text>", or in
// the JSON format an object like every log line.
void SayOnStandardError(const logx::Event& event, logx::Fields fields, const std::string& text,
                        std::source_location where = std::source_location::current()) {
  if (logx::CurrentFormat() == logx::Format::Text) {
    fmt::print(stderr, "quarl-tunnel: {}\n", text);
    return;
  }
  static const auto standardError = std::make_shared<logx::FdSink>(STDERR_FILENO);
  standardError->WriteLine(logx::FormatJsonLine("quarl-tunnel", std::chrono::system_clock::now(),
                                                where.file_name(), where.line(), event.level,
                                                event.key, event.message, fields));
}

// Reads a duration setting into `out` when it is set; false (after saying why) when its value
// is no duration.
// Data connections an agent keeps open ahead: one per relay it may take at once is plenty.
constexpr unsigned MostAgentSpares = 64;

bool ReadDuration(const char* name, std::chrono::steady_clock::duration& out) {
  auto text = Environment(name);
  if (!text) return true;
  auto [duration, error] = utils::ParseDuration(*text);
  if (!error && duration > std::chrono::hours(24)) error = stream::InvalidInput("at most 24h");
  if (error) {
    fmt::print(stderr, "quarl-tunnel: {}: {}\n", name, error.Message());
    return false;
  }
  out = duration;
  return true;
}

// How many event loops to run: QUARL_THREADS when set, else one per CPU the process may use;
// logged with the reason. Nothing (after saying why) when QUARL_THREADS is no usable count.
std::optional<unsigned> ChooseEventLoops() {
  const auto setting = Environment("QUARL_THREADS");
  std::optional<unsigned> chosen;
  if (setting) {
    chosen = runtime::ParseThreadCount(*setting);
    if (!chosen) {
      fmt::print(stderr, "quarl-tunnel: QUARL_THREADS: \"{}\" is not a whole number from 1 to {}\n",
                 *setting, runtime::MostThreads);
      return std::nullopt;
    }
  }
  const runtime::UsableCpus cpus = runtime::FindUsableCpus();
  const unsigned loops = chosen.value_or(cpus.Count());
  const std::string reason = chosen ? fmt::format("QUARL_THREADS={}", *chosen) : cpus.Describe();
  logx::NewGeneraLog("pool")->Log(
      {"pool.size", logx::Level::Info, "event loops chosen"},
      {{"event_loops", loops},
       {"affinity_cpus", cpus.affinity},
       {"cpu_quota", cpus.quota ? boost::json::value(*cpus.quota) : boost::json::value(nullptr)},
       {"threads_setting", chosen ? boost::json::value(*chosen) : boost::json::value(nullptr)}},
      "{} event loop{} ({})", loops, loops == 1 ? "" : "s", reason);
  return loops;
}

// The TLS settings: the certificates every TLS server of the process shares (none without
// QUARL_TLS_CERT and QUARL_TLS_KEY), and whether the management API serves TLS too.
struct TlsSettings {
  std::shared_ptr<tls::ServerCertificates> certificates;
  bool api = false;
};

// A bad value of QUARL_API_TLS is a usage error (2); unusable certificate settings are 1.
std::pair<TlsSettings, int> ReadTlsSettings() {
  const std::string apiTls = Environment("QUARL_API_TLS").value_or("");
  if (apiTls != "" && apiTls != "0" && apiTls != "1") {
    fmt::print(stderr, "quarl-tunnel: QUARL_API_TLS: \"{}\" is not 0 or 1\n", apiTls);
    return {{}, 2};
  }
  TlsSettings settings;
  settings.api = apiTls == "1";
  tls::CertificateFiles files{Environment("QUARL_TLS_CERT").value_or(""),
                              Environment("QUARL_TLS_KEY").value_or(""),
                              Environment("QUARL_TLS_CLIENT_CA").value_or("")};
  if (files.certificate.empty() != files.key.empty()) {
    fmt::print(stderr, "quarl-tunnel: {} is set without {}\n",
               files.key.empty() ? "QUARL_TLS_CERT" : "QUARL_TLS_KEY",
               files.key.empty() ? "QUARL_TLS_KEY" : "QUARL_TLS_CERT");
    return {{}, 1};
  }
  if (files.certificate.empty()) {
    const char* wanting = !files.clientCa.empty() ? "QUARL_TLS_CLIENT_CA"
                          : settings.api          ? "QUARL_API_TLS=1"
                                                  : nullptr;
    if (wanting) {
      fmt::print(stderr, "quarl-tunnel: {} needs QUARL_TLS_CERT and QUARL_TLS_KEY\n", wanting);
      return {{}, 1};
    }
    return {std::move(settings), 0};
  }
  auto [certificates, error] = tls::ServerCertificates::Load(std::move(files));
  if (error) {
    fmt::print(stderr, "quarl-tunnel: TLS {}\n", error.Message());
    return {{}, 1};
  }
  settings.certificates = std::move(certificates);
  return {std::move(settings), 0};
}

// Each SIGHUP reads the certificate files again: new handshakes get what they now hold, live
// connections keep what they have; a failure keeps the previous certificate. Without
// certificates there is nothing to reload, but the signal must not end the process either.
asio::awaitable<void> ReloadOnHangUp(std::shared_ptr<asio::signal_set> hangUps,
                                     std::shared_ptr<tls::ServerCertificates> certificates) {
  const auto log = logx::NewGeneraLog("tls");
  for (;;) {
    auto [ec, signal] = co_await hangUps->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (!certificates) {
      log->Printf("SIGHUP: nothing to reload (no QUARL_TLS_CERT)");
    } else if (auto error = certificates->Reload()) {
      log->Log({"tls.reload_failed", logx::Level::Error, "certificate reload failed"},
               {{"error", error.Message()}},
               "reload failed, still serving the previous certificate: {}", error.Message());
    } else {
      log->Log({"tls.reloaded", logx::Level::Info, "certificate reloaded"},
               {{"certificate", certificates->Files().certificate}}, "reloaded certificate {}",
               certificates->Files().certificate);
    }
  }
}

// The fleet's settings: none without QUARL_ETCD_ENDPOINTS; exit status 2 when they are wrong.
std::pair<std::optional<std::vector<cluster::EtcdEndpoint>>, int> ReadEtcdEndpoints() {
  auto list = Environment("QUARL_ETCD_ENDPOINTS");
  if (!list || list->empty()) return {std::nullopt, 0};
  if (auto path = Environment("QUARL_STATE_FILE"); path && !path->empty()) {
    fmt::print(stderr,
               "quarl-tunnel: QUARL_STATE_FILE and QUARL_ETCD_ENDPOINTS exclude each other: the "
               "tunnel set is kept in one place\n");
    return {std::nullopt, 2};
  }
  auto [endpoints, error] = cluster::ParseEndpoints(*list);
  if (error) {
    fmt::print(stderr, "quarl-tunnel: QUARL_ETCD_ENDPOINTS: {}\n", error.Message());
    return {std::nullopt, 2};
  }
  return {std::move(endpoints), 0};
}

// The saved tunnels (or the fleet's) are listed and opened before the management API answers
// anyone.
asio::awaitable<management::StartResult> RestoreThenServe(
    std::shared_ptr<management::TunnelService> service, std::vector<management::SavedTunnel> saved,
    std::shared_ptr<cluster::Fleet> fleet, asio::any_io_executor executor,
    std::shared_ptr<management::Engine> engine, std::string address,
    http::ServerOptions serverOptions,
    std::function<void(std::shared_ptr<http::Server>)> onListening) {
  if (fleet) {
    co_await fleet->Start();
  } else {
    co_await service->Restore(std::move(saved));
  }
  // A stop that came during the restore: nothing more is served.
  if (service->Stopping()) co_return management::StartResult{};
  // Named locals: GCC 12 mishandles temporaries with destructors inside co_await.
  auto serving = management::Start(std::move(executor), std::move(engine), std::move(address),
                                   std::move(serverOptions), std::move(onListening));
  management::StartResult outcome = co_await std::move(serving);
  co_return outcome;
}

// No new requests or connections anywhere, then the relays' time to finish; returns how many
// relays were closed at its end.
asio::awaitable<std::size_t> StopGracefully(std::shared_ptr<http::Server> managementServer,
                                            std::shared_ptr<management::TunnelService> service,
                                            std::chrono::steady_clock::duration drain) {
  using namespace asio::experimental::awaitable_operators;
  // Named locals: GCC 12 mishandles temporaries with destructors inside co_await.
  auto relaysStopped = service->StopServing(drain);
  if (!managementServer) co_return co_await std::move(relaysStopped);
  auto bothStopped = managementServer->Shutdown() && std::move(relaysStopped);
  const std::size_t cut = co_await std::move(bothStopped);
  co_return cut;
}

// What is still buffered for standard output leaves at every return from main; an output
// nobody reads holds the exit up for a second at most.
struct FlushOutputAtExit {
  std::shared_ptr<logx::QueuedSink> output;
  ~FlushOutputAtExit() { output->Close(std::chrono::seconds(1)); }
};

}  // namespace

int main(int argc, char** argv) {
  if (auto status = server::HandleArguments({argv + 1, argv + argc})) return *status;
  // Log lines leave through the writer's buffer: a relay never waits for standard output.
  const FlushOutputAtExit flushOutput{logx::QueueStandardOutput()};
  // A peer that goes away mid-write must fail that write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  runtime::RaiseOpenFileLimit();

  const http::ModeSetting mode = http::ModeFromEnvironment();
  if (mode.error) {
    fmt::print(stderr, "quarl-tunnel: {}\n", *mode.error);
    return 2;
  }
  http::SetMode(mode.mode);
  if (auto name = Environment("QUARL_LOG_FORMAT"); name && !name->empty()) {
    auto format = logx::ParseFormat(*name);
    if (!format) {
      fmt::print(stderr, "quarl-tunnel: QUARL_LOG_FORMAT: \"{}\" is not text or json\n", *name);
      return 2;
    }
    logx::SetFormat(*format);
  }

  // Start-up order: the websocket package logger, the settings, the pool, the registry's parts,
  // the engine with its middleware and the controller of the registry, the routes.
  websocket::PackageLogger();
  management::EngineOptions options;
  options.apiToken = Environment("QUARL_API_TOKEN");
  options.allowedHosts = SplitList(Environment("QUARL_API_HOSTS").value_or(""));
  management::EndpointSettings endpoints;
  std::chrono::steady_clock::duration drain = std::chrono::seconds(10);
  if (!ReadDuration("QUARL_PING_INTERVAL", endpoints.limits.pingInterval) ||
      !ReadDuration("QUARL_DRAIN", drain)) {
    return 2;
  }
  if (auto spares = Environment("QUARL_AGENT_SPARES")) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(spares->data(), spares->data() + spares->size(), value);
    if (ec != std::errc{} || end != spares->data() + spares->size() || value > MostAgentSpares) {
      fmt::print(stderr,
                 "quarl-tunnel: QUARL_AGENT_SPARES: \"{}\" is not a whole number from 0 to {}\n",
                 *spares, MostAgentSpares);
      return 2;
    }
    endpoints.limits.agentSpares = value;
  }
  auto [tlsSettings, tlsStatus] = ReadTlsSettings();
  if (tlsStatus != 0) return tlsStatus;
  endpoints.tls = tlsSettings.certificates;
  endpoints.endpointAddress = Environment("QUARL_ENDPOINT_ADDR").value_or("");
  if (auto list = Environment("QUARL_TRUSTED_PROXIES"); list && !list->empty()) {
    auto [trusted, trustedError] = proxy_protocol::TrustedProxies::Parse(*list);
    if (trustedError) {
      fmt::print(stderr, "quarl-tunnel: QUARL_TRUSTED_PROXIES: {}\n", trustedError.Message());
      return 2;
    }
    endpoints.trustedProxies = std::make_shared<const proxy_protocol::TrustedProxies>(trusted);
  }
  auto [etcdEndpoints, etcdStatus] = ReadEtcdEndpoints();
  if (etcdStatus != 0) return etcdStatus;
  // One io_context per usable CPU (or as many as QUARL_THREADS says); every accepted connection
  // stays on one of them.
  const auto eventLoops = ChooseEventLoops();
  if (!eventLoops) return 2;
  runtime::IoPool pool(*eventLoops);
  // Every accepted connection (management or endpoint) gets the next context and stays on it.
  const http::SessionExecutors sessionExecutors = [&pool] { return pool.Next(); };
  asio::io_context& io = pool.Main();

  // The registry's parts: identifiers (their time base is the process start), the store the
  // tunnel set is kept in (this process's, or the fleet's), what opens endpoints, the event log.
  auto ids = management::IDGenerator::NewIDGenerator(1).generator;  // node 1 is in range
  std::shared_ptr<management::TunnelStore> store;
  std::shared_ptr<management::LocalTunnelStore> localStore;
  std::shared_ptr<cluster::Fleet> fleet;
  if (etcdEndpoints) {
    cluster::FleetOptions fleetOptions;
    if (auto prefix = Environment("QUARL_ETCD_PREFIX"); prefix && !prefix->empty()) {
      fleetOptions.prefix = *prefix;
    }
    fleet = cluster::Fleet::NewFleet(
        io.get_executor(), std::make_shared<cluster::EtcdClient>(std::move(*etcdEndpoints)),
        std::move(fleetOptions), std::move(ids));
    store = fleet;
  } else if (auto path = Environment("QUARL_STATE_FILE"); path && !path->empty()) {
    auto [opened, lockError] = management::StateFile::Open(*path);
    if (lockError) {
      fmt::print(stderr, "quarl-tunnel: QUARL_STATE_FILE: {}\n", lockError.Message());
      return 1;
    }
    std::shared_ptr<management::StateFile> stateFile = std::move(opened);
    auto [tunnels, loadError] = stateFile->Load();
    if (loadError) {
      fmt::print(stderr, "quarl-tunnel: QUARL_STATE_FILE: {} (left as it is)\n",
                 loadError.Message());
      return 1;
    }
    localStore = std::make_shared<management::LocalTunnelStore>(
        std::move(ids),
        [stateFile](const std::vector<management::SavedTunnel>& set) {
          return stateFile->Save(set);
        },
        std::move(tunnels));
    store = localStore;
  } else {
    localStore = std::make_shared<management::LocalTunnelStore>(std::move(ids));
    store = localStore;
  }
  auto events = std::make_shared<management::EventLog>();
  endpoints.sessionExecutors = sessionExecutors;
  // In a fleet, the other instances list this one's agents.
  endpoints.agentReports = fleet;
  auto opener =
      std::make_shared<management::EndpointOpener>(io.get_executor(), std::move(endpoints), events);
  const auto registry = management::TunnelService::NewTunnelService(
      io.get_executor(), std::move(store), std::move(opener), std::move(events));
  if (fleet) fleet->ReportTo(registry);
  const management::ManagementApi api = management::NewManagementApi(registry, std::move(options));

  // Kept for the process's lifetime: the agent samples until the process ends.
  const auto profilingAgent = profiling::Start(profiling::FromEnvironment("quarl_tunnel"));

  const std::string address = Environment("QUARL_API_ADDR").value_or(DefaultApiAddress);
  http::ServerOptions apiServerOptions = management::ManagementServerOptions();
  if (tlsSettings.api) apiServerOptions.tls = tlsSettings.certificates;
  apiServerOptions.sessionExecutors = sessionExecutors;
  // Registered before anything is served, so that a SIGHUP never ends the process.
  auto hangUps = std::make_shared<asio::signal_set>(io, SIGHUP);
  asio::co_spawn(io, ReloadOnHangUp(std::move(hangUps), tlsSettings.certificates), asio::detached);
  std::optional<management::StartResult> result;
  std::string fault;
  // Touched on the main context's thread only: the signal handler and the serving task's end.
  bool stopping = false;
  std::shared_ptr<http::Server> managementServer;
  asio::co_spawn(
      io,
      RestoreThenServe(registry,
                       localStore ? localStore->Tunnels() : std::vector<management::SavedTunnel>{},
                       fleet, io.get_executor(), api.engine, address, std::move(apiServerOptions),
                       [&](std::shared_ptr<http::Server> listening) {
                         managementServer = std::move(listening);
                       }),
      [&](std::exception_ptr error, management::StartResult outcome) {
        if (error) {
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            fault = e.what();
          } catch (...) {
            fault = "unknown fault";
          }
        } else {
          result = std::move(outcome);
        }
        if (!stopping) pool.Stop();
      });

  // SIGINT or SIGTERM stops gracefully; a second one stops at once.
  asio::signal_set stopSignals(io, SIGINT, SIGTERM);
  std::function<void(const boost::system::error_code&, int)> onStopSignal =
      [&](const boost::system::error_code& ec, int signal) {
        if (ec) return;
        const char* name = signal == SIGINT ? "SIGINT" : "SIGTERM";
        if (stopping) {
          SayOnStandardError({"stop.now", logx::Level::Warn, "stop signal again: stopping now"},
                             {{"signal", name}}, fmt::format("{} again: stopping now", name));
          pool.Stop();
          return;
        }
        stopping = true;
        const auto drainMs = std::chrono::duration_cast<std::chrono::milliseconds>(drain);
        SayOnStandardError(
            {"stop", logx::Level::Info, "stopping; running relays may finish"},
            {{"signal", name}, {"drain_ms", drainMs.count()}},
            fmt::format("{}: stopping; running relays have {} to finish", name, drainMs));
        asio::co_spawn(io, StopGracefully(managementServer, registry, drain),
                       [&](std::exception_ptr, std::size_t cut) {
                         SayOnStandardError(
                             {"stopped", logx::Level::Info, "stopped"}, {{"relays_cut", cut}},
                             fmt::format("stopped; {} relays closed with 1001 going away", cut));
                         pool.Stop();
                       });
        stopSignals.async_wait(onStopSignal);
      };
  stopSignals.async_wait(onStopSignal);
  pool.Run("quarl-tunnel");
  if (stopping) return 0;

  if (!fault.empty()) {
    fmt::print(stderr, "quarl-tunnel: management server failed: {}\n", fault);
    return 1;
  }
  if (result && result->listenError) {
    fmt::print(stderr, "quarl-tunnel: cannot listen on management address \"{}\": {}\n", address,
               result->listenError.Message());
    return 1;
  }
  return 0;
}
