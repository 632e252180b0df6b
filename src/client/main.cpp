// quarl-client: local TCP, UDP and stdio forwards carried through tunnel endpoints.
#include "client/client.h"
#include "client/options.h"
#include "runtime/fd_limit.h"
#include "runtime/version.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const char* environmentToken = std::getenv("QUARL_TOKEN");
  auto [options, error] = quarl::client::ParseArgs(args, environmentToken ? environmentToken : "",
                                                   quarl::forward_proxy::ReadProxyEnvironment());
  if (error) {
    std::fprintf(stderr, "quarl-client: %s (see --help)\n", error.Message().c_str());
    return 2;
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
