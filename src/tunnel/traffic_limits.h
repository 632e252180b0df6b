// What one tunnel's record may bound beyond the process's own limits: how many connections it
// holds at once (in all, and from one client), and the bandwidth of each direction (in all, and
// per connection). Kept apart from how they are kept (rate_limit.h), so that the record's
// library needs nothing of the relays.
#pragma once

#include <cstdint>

namespace quarl::tunnel {

// A tunnel's own bounds; 0: none.
struct TrafficLimits {
  std::uint64_t connections = 0;                  // connections at once
  std::uint64_t connectionsPerClient = 0;         // at once from one client (http::ClientGroup)
  std::uint64_t bytesPerSecond = 0;               // each direction, all connections together
  std::uint64_t bytesPerSecondPerConnection = 0;  // each direction of each connection

  bool BoundsConnections() const { return connections > 0 || connectionsPerClient > 0; }
  bool Any() const {
    return BoundsConnections() || bytesPerSecond > 0 || bytesPerSecondPerConnection > 0;
  }
  bool operator==(const TrafficLimits&) const = default;
};

}  // namespace quarl::tunnel
