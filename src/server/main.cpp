// quarl-tunnel: the management API and the tunnel servers it creates, in one process.
#include "http/mode.h"
#include "http/server.h"
#include "management/router.h"
#include "profiling/agent.h"
#include "runtime/fd_limit.h"
#include "runtime/io_pool.h"
#include "server/command_line.h"
#include "server/core.h"
#include "utils/duration/duration.h"
#include "websocket/listener.h"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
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

}  // namespace

int main(int argc, char** argv) {
  if (auto status = server::HandleArguments({argv + 1, argv + argc})) return *status;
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
  const management::ManagementApi api =
      management::NewManagementApi(io.get_executor(), std::move(options));

  server::GetCore().SetAgent(profiling::Start(profiling::FromEnvironment("quarl_tunnel")));

  const std::string address = Environment("QUARL_API_ADDR").value_or(DefaultApiAddress);
  std::optional<management::StartResult> result;
  std::string fault;
  asio::co_spawn(io, management::Start(io.get_executor(), api.engine, address),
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
