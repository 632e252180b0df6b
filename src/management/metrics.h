// What an operator sees of the running process: per-tunnel figures and process figures, as
// Prometheus text and as JSON for the dashboard.
#pragma once

#include "management/service.h"
#include "tunnel/stats.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarl::management {

// The content type of the Prometheus text exposition format.
inline constexpr std::string_view PrometheusContentType = "text/plain; version=0.0.4";

// One tunnel server as the reports show it.
struct TunnelReport {
  std::string id;
  std::string url;         // the endpoint URL
  std::string backend;     // host:port
  std::string tls;         // who ends TLS: "none", "proxy" or "server"
  bool secretSet = false;  // its endpoint asks every handshake for a secret
  std::string openError;   // why its endpoint is not open yet (a restored tunnel); empty if it is
  std::optional<std::int64_t> expiresInSeconds;  // what is left of its time to live (rounded up)
  tunnel::TunnelFigures figures;
  std::optional<std::string> name;              // the operator's name for it, if it has one
  std::optional<tunnel::TrafficLimits> limits;  // what its record bounds, if anything
  // For an agent tunnel: the agents connected now (none while its endpoint is not open).
  std::optional<std::size_t> agentsConnected = std::nullopt;
};

struct ProcessFigures {
  std::int64_t openFds = 0;              // -1 when unknown
  std::int64_t residentMemoryBytes = 0;  // -1 when unknown
  double uptimeSeconds = 0;
  double startTimeSeconds = 0;          // since the Unix epoch
  std::size_t deletedTunnelRelays = 0;  // relays still running for tunnels deleted meanwhile
  std::uint64_t logLinesDropped = 0;    // log lines the output could not take in time
};

// Reads the figures of this process from /proc; the clock starts when the program does.
ProcessFigures ReadProcessFigures();

std::vector<TunnelReport> ReportTunnels(
    const std::vector<std::shared_ptr<const WSServerStorage>>& entries);

// The Prometheus text exposition format (version 0.0.4): every name begins with "quarl_", and
// each tunnel server's series carry its identifier in the label "id".
std::string FormatPrometheus(const std::vector<TunnelReport>& tunnels,
                             const ProcessFigures& process);

// {"<id>":{"url":..,"backend":..,"protected":..,"connections_accepted":..,...},...} in list order;
// "open_error" too while a restored tunnel's endpoint cannot open, "name" for a named one,
// "agents_connected" and "agents_refused" for an agent tunnel.
// Beside the tunnels, under "deleted_tunnels": {"active_relays":..} (no identifier looks so).
boost::json::value StatsToJson(const std::vector<TunnelReport>& tunnels,
                               std::size_t deletedTunnelRelays);

// `value` escaped for a label value: backslash, double quote and line feed.
std::string EscapeLabelValue(std::string_view value);

}  // namespace quarl::management
