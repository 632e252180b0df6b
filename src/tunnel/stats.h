// Live figures of one tunnel server. The relays update them with relaxed atomics, once per chunk
// or datagram, so counting never takes a lock nor orders memory on the data path.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace quarl::tunnel {

// A copy of the figures at one moment; each figure is read on its own, not as one snapshot.
struct TunnelFigures {
  std::uint64_t connectionsAccepted = 0;
  std::uint64_t activeTCPRelays = 0;
  std::uint64_t activeUDPRelays = 0;
  std::uint64_t bytesClientToBackend = 0;
  std::uint64_t bytesBackendToClient = 0;
  std::uint64_t datagramsClientToBackend = 0;
  std::uint64_t datagramsBackendToClient = 0;
  std::uint64_t upgradeFailures = 0;
  std::uint64_t backendConnectFailures = 0;
  std::uint64_t udpBackendErrors = 0;
};

struct TunnelStats {
  std::atomic<std::uint64_t> connectionsAccepted{0};
  std::atomic<std::uint64_t> activeTCPRelays{0};
  std::atomic<std::uint64_t> activeUDPRelays{0};
  std::atomic<std::uint64_t> bytesClientToBackend{0};
  std::atomic<std::uint64_t> bytesBackendToClient{0};
  std::atomic<std::uint64_t> datagramsClientToBackend{0};
  std::atomic<std::uint64_t> datagramsBackendToClient{0};
  std::atomic<std::uint64_t> upgradeFailures{0};
  std::atomic<std::uint64_t> backendConnectFailures{0};
  // ICMP errors (refused, unreachable) reported for UDP backends; the relays went on.
  std::atomic<std::uint64_t> udpBackendErrors{0};

  TunnelFigures Snapshot() const {
    constexpr auto relaxed = std::memory_order_relaxed;
    return TunnelFigures{
        connectionsAccepted.load(relaxed),      activeTCPRelays.load(relaxed),
        activeUDPRelays.load(relaxed),          bytesClientToBackend.load(relaxed),
        bytesBackendToClient.load(relaxed),     datagramsClientToBackend.load(relaxed),
        datagramsBackendToClient.load(relaxed), upgradeFailures.load(relaxed),
        backendConnectFailures.load(relaxed),   udpBackendErrors.load(relaxed)};
  }
};

// Counts one relay as active for as long as it lives. It shares the figures it counts in, so
// that whatever holds it last (a relay task may end after its server is gone) can still count
// the relay out.
class ActiveRelay {
 public:
  using Gauge = std::atomic<std::uint64_t> TunnelStats::*;
  ActiveRelay(std::shared_ptr<TunnelStats> stats, Gauge gauge)
      : stats_(std::move(stats)), gauge_(gauge) {
    (stats_.get()->*gauge_).fetch_add(1, std::memory_order_relaxed);
  }
  ~ActiveRelay() { (stats_.get()->*gauge_).fetch_sub(1, std::memory_order_relaxed); }
  ActiveRelay(const ActiveRelay&) = delete;
  ActiveRelay& operator=(const ActiveRelay&) = delete;

 private:
  std::shared_ptr<TunnelStats> stats_;
  Gauge gauge_;
};

}  // namespace quarl::tunnel
