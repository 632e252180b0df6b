// quarl-tunnel: the management API and the tunnel servers it creates, in one process.
#include "http/mode.h"
#include "http/server.h"
#include "management/router.h"
#include "profiling/agent.h"
#include "runtime/fd_limit.h"
#include "runtime/io_pool.h"
#include "server/core.h"
#include "tls/server_certificates.h"
#include "utils/duration/duration.h"
#include "websocket/listener.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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
// connections keep what they have; a failure keeps the previous certificate.
asio::awaitable<void> ReloadOnHangUp(std::shared_ptr<asio::signal_set> hangUps,
                                     std::shared_ptr<tls::ServerCertificates> certificates) {
  const auto log = logx::NewGeneraLog("tls");
  for (;;) {
    auto [ec, signal] = co_await hangUps->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (auto error = certificates->Reload()) {
      log->Printf("reload failed, still serving the previous certificate: {}", error.Message());
    } else {
      log->Printf("reloaded certificate {}", certificates->Files().certificate);
    }
  }
}

}  // namespace

int main() {
  // A peer that goes away mid-write must fail that write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  runtime::RaiseOpenFileLimit();

  const http::ModeSetting mode = http::ModeFromEnvironment();
  if (mode.error) {
    fmt::print(stderr, "quarl-tunnel: {}\n", *mode.error);
    return 2;
  }
  http::SetMode(mode.mode);

  // Start-up order: the websocket package logger, the identifier generator (made with its
  // unit), the engine with its middleware, the controller with its registry, the routes.
  websocket::PackageLogger();
  // One io_context per core; every accepted connection stays on one of them.
  runtime::IoPool pool(std::max(1u, std::thread::hardware_concurrency()));
  http::SetSessionExecutors([&pool] { return pool.Next(); });
  asio::io_context& io = pool.Main();
  management::EngineOptions options;
  options.apiToken = Environment("QUARL_API_TOKEN");
  options.allowedHosts = SplitList(Environment("QUARL_API_HOSTS").value_or(""));
  if (auto interval = Environment("QUARL_PING_INTERVAL")) {
    auto [duration, error] = utils::ParseDuration(*interval);
    if (!error.empty()) {
      fmt::print(stderr, "quarl-tunnel: QUARL_PING_INTERVAL: {}\n", error);
      return 2;
    }
    options.tunnelLimits.pingInterval = duration;
  }
  auto [tlsSettings, tlsStatus] = ReadTlsSettings();
  if (tlsStatus != 0) return tlsStatus;
  options.tunnelTls = tlsSettings.certificates;
  const management::ManagementApi api =
      management::NewManagementApi(io.get_executor(), std::move(options));

  server::GetCore().SetAgent(profiling::Start(profiling::FromEnvironment("quarl_tunnel")));

  const std::string address = Environment("QUARL_API_ADDR").value_or(DefaultApiAddress);
  if (tlsSettings.certificates) {
    // Registered before anything is served, so that a SIGHUP never ends the process.
    auto hangUps = std::make_shared<asio::signal_set>(io, SIGHUP);
    asio::co_spawn(io, ReloadOnHangUp(std::move(hangUps), tlsSettings.certificates),
                   asio::detached);
  }
  std::optional<management::StartResult> result;
  std::string fault;
  asio::co_spawn(io,
                 management::Start(io.get_executor(), api.engine, address,
                                   tlsSettings.api ? tlsSettings.certificates : nullptr),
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
                   pool.Stop();
                 });
  pool.Run("quarl-tunnel");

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
