/*
 * Turns the registry's entries and the process's own readings into two reports, Prometheus text
 * and a JSON object. ReportTunnels copies what each entry shows into plain TunnelReport values,
 * and both formatters work from those alone, without going back to a live tunnel.
 * ReadProcessFigures fills in the process side except deletedTunnelRelays, which stays 0 unless
 * the caller sets it before FormatPrometheus; StatsToJson takes that count as a parameter. The
 * text grows family by family in one string, each header directly followed by its series, because
 * the format wants a family's lines together.
 */
#include "management/metrics.h"

#include "utils/logx/logx.h"

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace quarl::management {
namespace {

// Taken while the program starts, before main runs.
const auto processStartSteady = std::chrono::steady_clock::now();
// Two clocks, since each answers one question: the steady one gives an uptime that a change of the
// system time cannot bend, this one gives a point in time since the epoch.
const auto processStartWall = std::chrono::system_clock::now();

// Counts the entries of /proc/self/fd, one for each open descriptor. Reading the directory takes a
// descriptor too, so the count includes that one. The result is -1 when the directory cannot be
// opened, as on a system without /proc.
std::int64_t CountOpenFds() {
  std::error_code ec;
  std::filesystem::directory_iterator entries("/proc/self/fd", ec);
  if (ec) return -1;
  std::int64_t count = 0;
  for (auto it = std::filesystem::begin(entries); it != std::filesystem::end(entries);
       it.increment(ec)) {
    if (ec) return -1;
    ++count;
  }
  return count;
}

// The first two numbers of statm are the total and the resident size, both in pages; the total is
// read only to get past it. With pages of 4096 bytes, 2560 resident pages give 10485760. A file
// that is missing or does not parse gives -1.
std::int64_t ResidentMemoryBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t sizePages = 0;
  std::int64_t residentPages = 0;
  if (!(statm >> sizePages >> residentPages)) return -1;
  return residentPages * static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE));
}

using Figure = std::uint64_t tunnel::TunnelFigures::*;

// Holds views, not copies: the text must outlive the call, which the string literals passed here
// do.
struct Family {
  std::string_view name;
  std::string_view type;
  std::string_view help;
};

// Called once for a family, before its series, since the format allows one HELP and one TYPE line
// for a name. The help text goes in as it stands, so it must hold no backslash or line feed.
void Header(std::string& out, const Family& family) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", family.name, family.help,
                 family.name, family.type);
}

// One family with one series per tunnel server.
void PerTunnel(std::string& out, const std::vector<TunnelReport>& tunnels, const Family& family,
               Figure figure) {
  // Written even with an empty list: the family is then announced without series.
  Header(out, family);
  for (const auto& tunnel : tunnels) {
    // The pointer to member picks the counter, so one loop serves families that differ only in the
    // field they read. Doubled braces print as single ones: identifier 7 with a count of 3 becomes
    // the name, then {id="7"} 3.
    fmt::format_to(std::back_inserter(out), "{}{{id=\"{}\"}} {}\n", family.name,
                   EscapeLabelValue(tunnel.id), tunnel.figures.*figure);
  }
}

// One family whose series per tunnel server are split by direction.
void PerDirection(std::string& out, const std::vector<TunnelReport>& tunnels, const Family& family,
                  Figure toBackend, Figure toClient) {
  Header(out, family);
  for (const auto& tunnel : tunnels) {
    // Escaped once for both series; the numbered placeholders below use the name and the
    // identifier twice.
    const std::string id = EscapeLabelValue(tunnel.id);
    fmt::format_to(std::back_inserter(out),
                   "{0}{{id=\"{1}\",direction=\"client_to_backend\"}} {2}\n"
                   "{0}{{id=\"{1}\",direction=\"backend_to_client\"}} {3}\n",
                   family.name, id, tunnel.figures.*toBackend, tunnel.figures.*toClient);
  }
}

// The throttled time of a tunnel, in seconds.
std::string ThrottledSeconds(const tunnel::TunnelFigures& figures) {
  // 1500000000 nanoseconds become "1.500". A wait below half a millisecond shows as 0.000 here,
  // while StatsToJson gives the unrounded quotient.
  return fmt::format("{:.3f}", static_cast<double>(figures.throttledNanoseconds) / 1e9);
}

// The families of the tunnels whose records set limits; the others have no series in them.
void LimitFamilies(std::string& out, const std::vector<TunnelReport>& tunnels) {
  const auto limited = [](const TunnelReport& tunnel) { return tunnel.limits.has_value(); };
  // Without a limited tunnel even the headers are left out, unlike in PerTunnel.
  if (std::none_of(tunnels.begin(), tunnels.end(), limited)) return;
  Header(out, {"quarl_tunnel_refused_total", "counter",
               "Upgrades refused at the endpoint because a limit of the tunnel was reached."});
  for (const auto& tunnel : tunnels) {
    if (!tunnel.limits) continue;
    fmt::format_to(std::back_inserter(out),
                   "quarl_tunnel_refused_total{{id=\"{}\",reason=\"limit\"}} {}\n",
                   EscapeLabelValue(tunnel.id), tunnel.figures.refusedByLimit);
  }
  // The second family needs a loop of its own: writing both series in one pass over the tunnels
  // would mix the two families' lines.
  Header(out, {"quarl_tunnel_throttled_seconds_total", "counter",
               "Time the relays' directions waited for the tunnel's bandwidth limits, added up."});
  for (const auto& tunnel : tunnels) {
    if (!tunnel.limits) continue;
    fmt::format_to(std::back_inserter(out),
                   "quarl_tunnel_throttled_seconds_total{{id=\"{}\"}} {}\n",
                   EscapeLabelValue(tunnel.id), ThrottledSeconds(tunnel.figures));
  }
}

// The families of agent tunnels; the others have no series in them.
void AgentFamilies(std::string& out, const std::vector<TunnelReport>& tunnels) {
  // Asks whether there is a count, not whether it is above 0: an agent tunnel that no agent has
  // joined is still listed, with the value 0.
  const auto hasAgents = [](const TunnelReport& tunnel) {
    return tunnel.agentsConnected.has_value();
  };
  if (std::none_of(tunnels.begin(), tunnels.end(), hasAgents)) return;
  Header(out, {"quarl_tunnel_agents_connected", "gauge", "Agents connected to the tunnel now."});
  for (const auto& tunnel : tunnels) {
    if (!tunnel.agentsConnected) continue;
    fmt::format_to(std::back_inserter(out), "quarl_tunnel_agents_connected{{id=\"{}\"}} {}\n",
                   EscapeLabelValue(tunnel.id), *tunnel.agentsConnected);
  }
  Header(out, {"quarl_tunnel_agents_refused_total", "counter",
               "Agents' upgrades refused: a missing or wrong agent secret, an unknown session."});
  for (const auto& tunnel : tunnels) {
    // agentsConnected doubles as the mark of an agent tunnel. The refusal counter exists in the
    // figures of other tunnels too, so it cannot tell them apart.
    if (!tunnel.agentsConnected) continue;
    fmt::format_to(std::back_inserter(out), "quarl_tunnel_agents_refused_total{{id=\"{}\"}} {}\n",
                   EscapeLabelValue(tunnel.id), tunnel.figures.agentsRefused);
  }
}

// A template because the values are of several kinds: sizes, signed numbers that may be -1, and
// seconds already formatted as text.
template <typename T>
void Single(std::string& out, const Family& family, T value) {
  Header(out, family);
  fmt::format_to(std::back_inserter(out), "{} {}\n", family.name, value);
}

}  // namespace

// Reads everything afresh at each call except the start time, which was fixed when the program
// started.
ProcessFigures ReadProcessFigures() {
  ProcessFigures figures;
  figures.openFds = CountOpenFds();
  figures.residentMemoryBytes = ResidentMemoryBytes();
  figures.uptimeSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - processStartSteady).count();
  figures.startTimeSeconds =
      std::chrono::duration<double>(processStartWall.time_since_epoch()).count();
  figures.logLinesDropped = logx::LinesDropped();
  return figures;
}

// Gives one report for each entry, in the order of the list, and both formatters keep that order.
std::vector<TunnelReport> ReportTunnels(
    const std::vector<std::shared_ptr<const WSServerStorage>>& entries) {
  std::vector<TunnelReport> reports;
  reports.reserve(entries.size());
  // Read once, so that the times left in one report are all measured from the same instant.
  const auto now = std::chrono::system_clock::now();
  for (const auto& entry : entries) {
    std::optional<std::int64_t> expiresIn;
    if (const auto& expiresAt = entry->ExpiresAt()) {
      // Rounded up, so 0 appears only when the time is over: 1.2 seconds left shows as 2. An entry
      // that is past its time but still listed would give a negative number, which the next line
      // raises to 0.
      const auto left = std::chrono::ceil<std::chrono::seconds>(*expiresAt - now).count();
      expiresIn = std::max<std::int64_t>(left, 0);
    }
    // Three cases: no value for a tunnel without agents, 0 for an agent tunnel that has no hub,
    // else the hub's count. The hub is kept in a local so that the test and the call use the same
    // one.
    std::optional<std::size_t> agents;
    if (entry->HasAgents()) {
      auto hub = entry->AgentHub();
      agents = hub ? hub->Connected() : 0;
    }
    // The values are matched to the fields of TunnelReport by position. Several neighbours are
    // strings, so a swapped pair would still compile; a field added to the struct has to be placed
    // here in the same order.
    reports.push_back(TunnelReport{entry->ID(), entry->Url(), BackendAddress(entry->Record()),
                                   std::string(entry->TlsMode()), entry->Secret().IsSet(),
                                   entry->OpenError(), expiresIn, entry->Figures(),
                                   entry->Record().Name, entry->Record().Limits, agents});
  }
  return reports;
}

// One pass over the bytes, so a backslash added for a quote is not escaped again: a"b becomes
// a\"b. Characters beyond ASCII go through unchanged, as their UTF-8 bytes are all 0x80 or above
// and match none of the cases.
std::string EscapeLabelValue(std::string_view value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '"':
        escaped += "\\\"";
        break;
      case '\n':
        escaped += "\\n";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string FormatPrometheus(const std::vector<TunnelReport>& tunnels,
                             const ProcessFigures& process) {
  using F = tunnel::TunnelFigures;
  std::string out;
  // A first guess at the size that spares repeated growing, not a bound: 10 tunnels reserve 11264
  // bytes, and the string still grows if they need more.
  out.reserve(1024 + tunnels.size() * 1024);
  Single(out, {"quarl_tunnels", "gauge", "Tunnel servers in the registry."}, tunnels.size());
  // A sample's value can only be a number, so the texts travel as labels on a constant 1; a query
  // joins them to the other series by id.
  Header(out, {"quarl_tunnel_info", "gauge",
               "Endpoint URL and backend of each tunnel server; the value is always 1."});
  for (const auto& tunnel : tunnels) {
    fmt::format_to(std::back_inserter(out),
                   "quarl_tunnel_info{{id=\"{}\",url=\"{}\",backend=\"{}\"}} 1\n",
                   EscapeLabelValue(tunnel.id), EscapeLabelValue(tunnel.url),
                   EscapeLabelValue(tunnel.backend));
  }
  PerTunnel(out, tunnels,
            {"quarl_tunnel_connections_accepted_total", "counter",
             "Tunnel connections taken from the endpoint."},
            &F::connectionsAccepted);
  PerTunnel(out, tunnels, {"quarl_tunnel_active_tcp_relays", "gauge", "TCP relays running now."},
            &F::activeTCPRelays);
  PerTunnel(out, tunnels, {"quarl_tunnel_active_udp_relays", "gauge", "UDP relays running now."},
            &F::activeUDPRelays);
  // The client-to-backend figure comes first. Both arguments have the same type, so swapping them
  // would compile and exchange the direction labels.
  PerDirection(out, tunnels,
               {"quarl_tunnel_bytes_total", "counter", "Payload bytes relayed, by direction."},
               &F::bytesClientToBackend, &F::bytesBackendToClient);
  PerDirection(out, tunnels,
               {"quarl_tunnel_datagrams_total", "counter", "UDP datagrams relayed, by direction."},
               &F::datagramsClientToBackend, &F::datagramsBackendToClient);
  PerTunnel(out, tunnels,
            {"quarl_tunnel_upgrade_failures_total", "counter",
             "WebSocket upgrade requests refused or failed at the endpoint."},
            &F::upgradeFailures);
  PerTunnel(out, tunnels,
            {"quarl_tunnel_backend_connect_failures_total", "counter",
             "Relays that could not reach the backend."},
            &F::backendConnectFailures);
  PerTunnel(out, tunnels,
            {"quarl_tunnel_udp_backend_errors_total", "counter",
             "ICMP errors (refused, unreachable) reported for UDP backends; the relays go on."},
            &F::udpBackendErrors);
  // This call and the next may add nothing at all, depending on the tunnels.
  LimitFamilies(out, tunnels);
  AgentFamilies(out, tunnels);
  // One sum for the process without an id label, since these tunnels are no longer in the list.
  Single(out,
         {"quarl_deleted_tunnel_active_relays", "gauge",
          "Relays still running for tunnel servers that were deleted."},
         process.deletedTunnelRelays);
  Single(out,
         {"quarl_log_lines_dropped_total", "counter",
          "Log lines dropped because the output could not keep up."},
         process.logLinesDropped);
  // An unknown reading is passed on as -1, here and for the memory below.
  Single(out, {"quarl_process_open_fds", "gauge", "Open file descriptors."}, process.openFds);
  Single(out, {"quarl_process_resident_memory_bytes", "gauge", "Resident memory size in bytes."},
         process.residentMemoryBytes);
  // Formatted beforehand because Single prints with a plain placeholder; this fixes three
  // decimals.
  Single(out, {"quarl_process_uptime_seconds", "gauge", "Seconds since the process started."},
         fmt::format("{:.3f}", process.uptimeSeconds));
  Single(out,
         {"quarl_process_start_time_seconds", "gauge",
          "Start time of the process since the Unix epoch in seconds."},
         fmt::format("{:.3f}", process.startTimeSeconds));
  return out;
}

boost::json::value StatsToJson(const std::vector<TunnelReport>& tunnels,
                               std::size_t deletedTunnelRelays) {
  boost::json::object all;
  for (const auto& tunnel : tunnels) {
    const auto& f = tunnel.figures;
    // The assignment yields the value now stored in `all`, so the optional members below land in
    // the stored object. The reference is used only until the next key is inserted, which may move
    // the elements.
    auto& entry = all[tunnel.id] = boost::json::object{
        {"url", tunnel.url},
        {"backend", tunnel.backend},
        {"tls", tunnel.tls},
        {"protected", tunnel.secretSet},
        {"connections_accepted", f.connectionsAccepted},
        {"active_tcp_relays", f.activeTCPRelays},
        {"active_udp_relays", f.activeUDPRelays},
        {"bytes_client_to_backend", f.bytesClientToBackend},
        {"bytes_backend_to_client", f.bytesBackendToClient},
        {"datagrams_client_to_backend", f.datagramsClientToBackend},
        {"datagrams_backend_to_client", f.datagramsBackendToClient},
        {"upgrade_failures", f.upgradeFailures},
        {"backend_connect_failures", f.backendConnectFailures},
        {"udp_backend_errors", f.udpBackendErrors},
    };
    // From here on a member is present only when it applies; a reader tests for the key, not for
    // null.
    if (!tunnel.openError.empty()) entry.as_object()["open_error"] = tunnel.openError;
    if (tunnel.expiresInSeconds) entry.as_object()["expires_in_seconds"] = *tunnel.expiresInSeconds;
    if (tunnel.name) entry.as_object()["name"] = *tunnel.name;
    if (tunnel.limits) {
      entry.as_object()["limits"] = LimitsToJson(*tunnel.limits);
      // The two counters go with the limits: without limits in the record they are left out, as in
      // the Prometheus text.
      entry.as_object()["refused_by_limit"] = f.refusedByLimit;
      entry.as_object()["throttled_seconds"] = static_cast<double>(f.throttledNanoseconds) / 1e9;
    }
    if (tunnel.agentsConnected) {
      entry.as_object()["agents_connected"] = *tunnel.agentsConnected;
      entry.as_object()["agents_refused"] = f.agentsRefused;
    }
  }
  // Present even when there are no tunnels: an empty registry gives
  // {"deleted_tunnels":{"active_relays":0}}.
  all["deleted_tunnels"] = boost::json::object{{"active_relays", deletedTunnelRelays}};
  return all;
}

}  // namespace quarl::management
