// The soak tool's command line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace quarl::bench::soak {

struct Options {
  std::string apiHost = "127.0.0.1";
  unsigned short apiPort = 0;
  int pid = 0;
  int durationSeconds = 30;
  int tunnels = 10;
  int tcpClients = 500;
  int udpClients = 100;
  std::size_t maxPayload = 64 * 1024;
  int pingIntervalMs = 2000;  // the server's QUARL_PING_INTERVAL, which soak.sh sets
  std::string serverLog;      // the server's standard output, whose growth a fault measures
};

// The options, or nothing when the command line does not make a run.
std::optional<Options> ParseOptions(int argc, char** argv);

extern const char* const Usage;

}  // namespace quarl::bench::soak
