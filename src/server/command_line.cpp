/*
 * Decides from the arguments whether the process answers and ends or goes on to start the server.
 * HandleArguments prints the result of Usage or the version to standard output, or refuses the
 * arguments on standard error, and main returns the status it gives before setting anything else
 * up.
 */
#include "server/command_line.h"

#include "runtime/version.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace quarl::server {

namespace {

bool IsHelp(const std::string& arg) {
  return arg == "-h" || arg == "--help";
}
bool IsVersion(const std::string& arg) {
  return arg == "--version";
}

}  // namespace

std::optional<int> HandleArguments(const std::vector<std::string>& args) {
  // An empty optional lets start-up continue. A status of 0 is still an engaged optional, so
  // main's test on it ends the process after --help too.
  if (args.empty()) return std::nullopt;
  // Each flag is answered only when it stands alone; "--help --version" falls through to the
  // refusal below.
  if (args.size() == 1 && IsHelp(args[0])) {
    // The text is written as it stands; as a format string for fmt::print, a brace added to it
    // later would be parsed.
    std::fputs(Usage().c_str(), stdout);
    return 0;
  }
  if (args.size() == 1 && IsVersion(args[0])) {
    fmt::print("quarl-tunnel {}\n", runtime::Version);
    return 0;
  }
  // The first argument that is neither, or the second of two that are.
  const auto unknown = std::find_if(args.begin(), args.end(), [](const std::string& arg) {
    return !IsHelp(arg) && !IsVersion(arg);
  });
  // args[1] exists whenever it is used: with no unknown argument, all are known flags, and a
  // single known flag has already returned. So "--help --help" reports its second "--help", while
  // "--help x" reports "x".
  fmt::print(
      stderr,
      "quarl-tunnel: unexpected argument '{}' (settings come from the environment, see --help)\n",
      unknown != args.end() ? *unknown : args[1]);
  // The same status main returns for a bad setting such as QUARL_MODE, and the one the usage text
  // documents.
  return 2;
}

// The defaults and limits in this text are typed by hand, not taken from the constants that
// enforce them. Changing MostThreads (1024), or MostAgentSpares (64), DefaultApiAddress (":8081")
// or the 10 s drain in main.cpp, means editing the matching entry here as well. The literal is
// raw, so its line breaks and indentation are printed exactly as laid out, and it ends with a
// newline of its own.
std::string Usage() {
  return R"(usage: quarl-tunnel [--help | --version]

Serves the management API, through which tunnel servers (WebSocket endpoints relaying TCP and
UDP to a fixed backend) are added, listed and deleted at run time. Every setting comes from the
environment; log lines go to standard output.

Environment
  QUARL_API_ADDR        management listen address (default ":8081": every local address,
                        IPv4 and IPv6; "127.0.0.1:8081" keeps it on loopback)
  QUARL_API_TOKEN       when set, changes, listings, /server/stats and /metrics need
                        "Authorization: Bearer <token>"
  QUARL_API_HOSTS       without a token: the host names (comma-separated) under which a
                        browser may reach the API, besides IP addresses and localhost
  QUARL_API_TLS         "1": serve the management API over TLS with QUARL_TLS_CERT/KEY
  QUARL_MODE            debug (default), release or test
  QUARL_LOG_FORMAT      text (default) or json: one JSON object per log line
  QUARL_PING_INTERVAL   keep-alive pings on tunnel connections (default 30s; 500ms, 2m; 0 = off)
  QUARL_TLS_CERT        certificate (chain) of TLS endpoints, PEM
  QUARL_TLS_KEY         its private key, PEM
  QUARL_TLS_CLIENT_CA   when set, TLS endpoints require a client certificate signed by these
                        CA certificates, PEM
  QUARL_STATE_FILE      file where the tunnel servers are saved (before each change is
                        answered) and restored from at start; unset: in memory only
  QUARL_ETCD_ENDPOINTS  http://host:port[,...]: the tunnel set is shared with other instances
                        through these etcd members (not with QUARL_STATE_FILE)
  QUARL_ETCD_PREFIX     where the set lives in etcd (default /quarl/)
  QUARL_ENDPOINT_ADDR   the address every endpoint listens on, whatever its record's host
  QUARL_DRAIN           after SIGTERM or SIGINT, how long running relays may go on before
                        they are closed with 1001 (default 10s); a second signal stops at once
  QUARL_AGENT_SPARES    data connections each agent of a tunnel keeps open ahead of its
                        relays (0 to 64, default 1; 0: each relay waits for its own)
  QUARL_THREADS         how many event loops run (1 to 1024); unset: one per CPU the process
                        may use (its affinity mask and cgroup CPU quota, rounded up)
  QUARL_PROFILER_KEY    with QUARL_PROFILER_URL (an http:// address): the CPU profiling
  QUARL_PROFILER_URL    agent sends stack samples there every 10 s; otherwise it stays off

Files
  The dashboard is served at /resources/ from the folder resources/ under the working
  directory (the installed package starts in /usr/share/quarl-tunnel).

Exit status: 0 after a stop by SIGTERM or SIGINT, 1 when the management address cannot be
served or the state file cannot be used, 2 for a bad argument or setting.
)";
}

}  // namespace quarl::server
