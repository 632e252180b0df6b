// How a tunnel keeps to its TrafficLimits: connections are counted at the upgrade, bandwidth
// goes through token buckets that every relay of the tunnel shares, whatever thread it runs on.
#pragma once

#include "tunnel/stats.h"
#include "tunnel/traffic_limits.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quarl::tunnel {

// Bytes at a steady rate, with a burst of a twentieth of a second's worth (at least
// TokenBucket::MinBurst). A taker takes what it is about to pass at once, into debt when fewer
// tokens are at hand, and waits until the debt is paid: takers queue behind each other's debt,
// so the bytes passed by all of them together never run ahead of the rate by more than the burst.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  // A quiet relay's read (pump.cpp): below it a bucket would only cost more wake-ups.
  static constexpr std::size_t MinBurst = 1024;
  // The least a read of a busy relay takes while the bucket is in debt (up to a burst): one
  // relay chunk. Reads of what little is at hand then would cost a wake-up per kilobyte.
  static constexpr std::size_t MinBusyRead = 32 * 1024;

  explicit TokenBucket(std::uint64_t bytesPerSecond);

  // Takes `bytes`: how long the taker waits before it passes them (zero when they were at hand).
  Clock::duration Take(std::size_t bytes);
  // What could be taken now without waiting.
  std::size_t Available();
  std::size_t Burst() const { return burst_; }

 private:
  void Refill(Clock::time_point now);

  const double bytesPerNanosecond_;
  const std::size_t burst_;
  // A small lock, held for a few arithmetic operations per read; see docs/benchmarks.md.
  std::mutex mutex_;
  double tokens_;  // below 0: the debt of those waiting
  Clock::time_point refilled_;
};

// What one direction of one relay passes through: its tunnel's bucket for that direction and a
// bucket of its own, either of them absent. Default-made, it limits nothing.
class Throttle {
 public:
  Throttle() = default;
  Throttle(std::shared_ptr<TokenBucket> tunnel, std::shared_ptr<TokenBucket> connection,
           std::shared_ptr<TunnelStats> stats);

  bool Limits() const { return buckets_ != nullptr; }
  // How much the next read may take: `most` when nothing limits, else what the buckets would
  // grant now (never less than a chunk or a burst, whichever is smaller, never more than a
  // burst), so that a limited relay holds at most one read that it may not pass yet.
  std::size_t ReadSize(std::size_t most) const;
  // Takes `bytes` from both buckets and waits until both let them pass; the wait is counted as
  // the tunnel's throttled time. The wait is the buckets' own (a timer set once), never a poll.
  boost::asio::awaitable<void> Pass(std::size_t bytes) const;

 private:
  struct Buckets {
    std::shared_ptr<TokenBucket> tunnel;
    std::shared_ptr<TokenBucket> connection;
    std::shared_ptr<TunnelStats> stats;
  };
  // One pointer, null when nothing limits: every relay direction holds a Throttle.
  std::shared_ptr<const Buckets> buckets_;
};

// Counts a tunnel's connections at once, in all and per client, from the upgrade to the end of
// the connection.
class ConnectionGate : public std::enable_shared_from_this<ConnectionGate> {
 public:
  explicit ConnectionGate(const TrafficLimits& limits)
      : connections_(limits.connections), perClient_(limits.connectionsPerClient) {}

  // A ticket for one more connection from `client`, which counts it until the ticket is let go
  // of; null when a limit is reached, `refusal` then saying which.
  std::shared_ptr<void> Admit(const boost::asio::ip::address& client, std::string& refusal);

 private:
  void Release(const boost::asio::ip::address& group);

  const std::uint64_t connections_;
  const std::uint64_t perClient_;
  std::mutex mutex_;
  std::uint64_t total_ = 0;
  std::unordered_map<boost::asio::ip::address, std::uint64_t> byClient_;
};

}  // namespace quarl::tunnel
