// The live relays of one tunnel server, so that something can always end them, and what the
// operator sees of each.
#pragma once

#include "agent/hub.h"

#include "stream/stream_conn.h"
#include "tunnel/stats.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quarl::tunnel {

enum class RelayProtocol : std::uint8_t { Pending, TCP, UDP };

// "pending" (its header has not come yet), "tcp" or "udp".
std::string_view ProtocolName(RelayProtocol protocol);

// One relay as the operator sees it: set when it joins, but for the protocol (set once its
// header has come) and the counters (counted by its directions).
struct RelayRecord {
  std::uint64_t id = 0;
  stream::Endpoint client;
  std::string forwardedFor;  // what a proxy in front reported, at most MaxForwardedFor bytes
  std::chrono::system_clock::time_point startedAt;
  std::atomic<RelayProtocol> protocol{RelayProtocol::Pending};
  RelayCounters counters;

  static constexpr std::size_t MaxForwardedFor = 256;
};

// Told of what happens at one tunnel server: its relays beginning and ending, and what goes wrong
// on the way. Called from the relays' own threads, so an implementation must be quick and must
// never wait.
// Agents come and go too (agent::HubObserver), for a tunnel whose backend is its agents.
class TunnelObserver : public agent::HubObserver {
 public:
  virtual ~TunnelObserver() = default;
  // The endpoint refused an upgrade, or it failed: `reason` as the log gives it.
  virtual void UpgradeRefused(std::string_view peer, std::string_view reason) = 0;
  // The relay's header has come: it relays from now on.
  virtual void Opened(const RelayRecord& relay) = 0;
  // A relay that had opened has ended, `error` saying why when it failed.
  virtual void Closed(const RelayRecord& relay, std::string_view error) = 0;
  // The backend could not be reached for this relay.
  virtual void BackendFailed(const RelayRecord& relay, std::string_view backend,
                             std::string_view error) = 0;
  // A wait of this relay ran out: `what` names it.
  virtual void DeadlineFired(const RelayRecord& relay, std::string_view what) = 0;
};

// A relay joins when its connection is taken from the endpoint and leaves when it has ended:
// one insert and one erase per connection, nothing per byte. Ending a relay is a signal (its
// client connection is closed, which ends both of its directions), never a poll.
class RelaySet : public std::enable_shared_from_this<RelaySet> {
 public:
  // A relay's place in the set, held by whatever runs the relay; leaving is its destruction.
  class Membership {
   public:
    Membership(std::shared_ptr<RelaySet> set, std::shared_ptr<RelayRecord> record)
        : set_(std::move(set)), record_(std::move(record)) {}
    ~Membership() { set_->Leave(*record_, error_); }
    Membership(const Membership&) = delete;
    Membership& operator=(const Membership&) = delete;

    RelayRecord& Record() const { return *record_; }
    // The record's counters, sharing the record: what a relay direction counts in.
    std::shared_ptr<RelayCounters> Counters() const { return {record_, &record_->counters}; }
    const std::shared_ptr<TunnelObserver>& Observer() const { return set_->observer_; }
    // The relay's header has come and asked for `protocol`.
    void Open(RelayProtocol protocol);
    // Why the relay failed, for the observer when it leaves; the first failure is the cause.
    void Failed(std::string error) {
      if (error_.empty()) error_ = std::move(error);
    }

   private:
    std::shared_ptr<RelaySet> set_;
    std::shared_ptr<RelayRecord> record_;
    std::string error_;
  };

  explicit RelaySet(std::shared_ptr<TunnelObserver> observer = nullptr)
      : observer_(std::move(observer)) {}

  std::shared_ptr<Membership> Join(const std::shared_ptr<stream::StreamConn>& client);
  std::size_t Size() const;
  // The records of the relays running now, in the order in which they joined.
  std::vector<std::shared_ptr<const RelayRecord>> Records() const;
  // Closes every member's client connection, each on its own executor, and returns at once.
  void CloseAll(stream::CloseCause cause = stream::CloseCause::Normal);
  // Closes the client connection of relay `id`, as CloseAll does; its record, or null when it
  // is not running.
  std::shared_ptr<const RelayRecord> Close(std::uint64_t id, stream::CloseCause cause);
  // Calls `callback` once, as soon as the set is empty: at once when it is now. A callback not
  // yet called is replaced.
  void WhenEmpty(std::function<void()> callback);

 private:
  struct Member {
    std::shared_ptr<stream::StreamConn> client;
    std::shared_ptr<const RelayRecord> record;
  };

  void Leave(const RelayRecord& record, std::string_view error);

  const std::shared_ptr<TunnelObserver> observer_;
  mutable std::mutex mutex_;
  std::uint64_t nextId_ = 1;
  std::unordered_map<std::uint64_t, Member> members_;
  std::function<void()> whenEmpty_;
};

}  // namespace quarl::tunnel
