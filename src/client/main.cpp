// quarl-client: local TCP, UDP and stdio forwards carried through tunnel endpoints, and agents
// serving agent tunnels from this side.
#include "client/client.h"
#include "client/options.h"
#include "runtime/fd_limit.h"
#include "runtime/usable_cpus.h"
#include "runtime/version.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const char* environmentToken = std::getenv("QUARL_TOKEN");
  const char* environmentAgentToken = std::getenv("QUARL_AGENT_TOKEN");
  auto [options, error] = quarl::client::ParseArgs(
      args, environmentToken ? environmentToken : "", quarl::forward_proxy::ReadProxyEnvironment(),
      environmentAgentToken ? environmentAgentToken : "");
  if (error) {
    std::fprintf(stderr, "quarl-client: %s (see --help)\n", error.Message().c_str());
    return 2;
  }
  // QUARL_THREADS counts where --threads is not given.
  if (const char* threads = std::getenv("QUARL_THREADS"); threads && !options.threads) {
    options.threads = quarl::runtime::ParseThreadCount(threads);
    if (!options.threads) {
      std::fprintf(
          stderr,
          "quarl-client: QUARL_THREADS: '%s' is not a whole number from 1 to %u (see --help)\n",
          threads, quarl::runtime::MostThreads);
      return 2;
    }
  }
  if (options.help) {
    std::fputs(quarl::client::Usage().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("quarl-client %s\n", quarl::runtime::Version);
    return 0;
  }
  quarl::runtime::RaiseOpenFileLimit();
  return quarl::client::Run(options);
}
