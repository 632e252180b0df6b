// Live figures of one tunnel server. The relays update them with relaxed atomics, once per chunk
// or datagram, so counting never takes a lock nor orders memory on the data path.
#pragma once

#include <atomic>
#include <chrono>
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
  std::uint64_t refusedByLimit = 0;
  std::uint64_t throttledNanoseconds = 0;
  std::uint64_t agentsRefused = 0;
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
  // Upgrades refused because the tunnel's connection limits were reached.
  std::atomic<std::uint64_t> refusedByLimit{0};
  // What the relays' directions waited for the tunnel's bandwidth limits, added up.
  std::atomic<std::uint64_t> throttledNanoseconds{0};
  // Agents' upgrades refused: a missing or wrong agent secret, an unknown session.
  std::atomic<std::uint64_t> agentsRefused{0};

  TunnelFigures Snapshot() const {
    constexpr auto relaxed = std::memory_order_relaxed;
    return TunnelFigures{connectionsAccepted.load(relaxed),
                         activeTCPRelays.load(relaxed),
                         activeUDPRelays.load(relaxed),
                         bytesClientToBackend.load(relaxed),
                         bytesBackendToClient.load(relaxed),
                         datagramsClientToBackend.load(relaxed),
                         datagramsBackendToClient.load(relaxed),
                         upgradeFailures.load(relaxed),
                         backendConnectFailures.load(relaxed),
                         udpBackendErrors.load(relaxed),
                         refusedByLimit.load(relaxed),
                         throttledNanoseconds.load(relaxed),
                         agentsRefused.load(relaxed)};
  }
};

// What one relay moved in one direction.
struct RelayTraffic {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> datagrams{0};
};

// One relay's own figures, counted beside its tunnel's.
struct RelayCounters {
  RelayTraffic clientToBackend;
  RelayTraffic backendToClient;
  // When bytes last moved either way: milliseconds of the system clock since its epoch.
  std::atomic<std::int64_t> lastActivityMs{0};
};

enum class Direction { ClientToBackend, BackendToClient };

// Counts what one direction of a relay moves, in its tunnel's figures and in the relay's own.
// It shares both blocks, so that it can count for as long as it lives, whatever ends first.
// Default-made, it counts nothing (the client's forwards).
class TrafficTally {
 public:
  TrafficTally() = default;
  TrafficTally(std::shared_ptr<TunnelStats> tunnel, std::shared_ptr<RelayCounters> relay,
               Direction direction)
      : tunnel_(std::move(tunnel)), relay_(std::move(relay)), direction_(direction) {}

  void Add(std::uint64_t bytes, std::uint64_t datagrams = 0) const {
    if (!relay_ || (bytes == 0 && datagrams == 0)) return;
    constexpr auto relaxed = std::memory_order_relaxed;
    const bool clientToBackend = direction_ == Direction::ClientToBackend;
    RelayTraffic& relay = clientToBackend ? relay_->clientToBackend : relay_->backendToClient;
    (clientToBackend ? tunnel_->bytesClientToBackend : tunnel_->bytesBackendToClient)
        .fetch_add(bytes, relaxed);
    relay.bytes.fetch_add(bytes, relaxed);
    if (datagrams > 0) {
      (clientToBackend ? tunnel_->datagramsClientToBackend : tunnel_->datagramsBackendToClient)
          .fetch_add(datagrams, relaxed);
      relay.datagrams.fetch_add(datagrams, relaxed);
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    relay_->lastActivityMs.store(std::chrono::duration_cast<std::chrono::milliseconds>(now).count(),
                                 relaxed);
  }

 private:
  std::shared_ptr<TunnelStats> tunnel_;
  std::shared_ptr<RelayCounters> relay_;
  Direction direction_ = Direction::ClientToBackend;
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
