// What happened lately, for the subscribers of the event stream: tunnels added and deleted,
// relays opened and closed, refused upgrades, failed backends, deadlines that fired.
#pragma once

#include "management/tunnel_store.h"

#include "stream/error.h"
#include "tunnel/relay_set.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarl::management {

namespace asio = boost::asio;

// One event as a subscriber receives it: numbered from 1 in the order published, and already
// in its wire form ("id:", "event:" and "data:" lines and a blank line).
struct Event {
  std::uint64_t id = 0;
  std::string text;
};

// Events after a given one: those still held, and how many of them are no longer held.
struct EventBatch {
  std::uint64_t lost = 0;
  std::vector<std::shared_ptr<const Event>> events;
};

// The latest events, at most a fixed number and a fixed number of bytes, and the subscribers
// waiting for more. Publishing never waits for a subscriber: it appends, drops the oldest beyond
// either bound, and rings each subscriber's doorbell without waiting. A subscriber that falls
// behind the bound has lost what fell out, and learns how much from After.
class EventLog {
 public:
  static constexpr std::size_t DefaultCapacity = 1024;
  // Events carry peers' texts (forwarded-for chains, refusal reasons): without a byte bound a
  // replay of the history could reach the count times the longest head an endpoint admits.
  static constexpr std::size_t DefaultByteBudget = 4 << 20;
  static constexpr std::size_t MaxSubscribers = 64;
  // A quarter of them from one client: an operator's dashboards need a few, and one client
  // cannot keep every other out.
  static constexpr std::size_t MaxSubscribersPerClient = 16;

  // Rung (capacity one: a ring is never lost, never queued twice) by every event; closed when
  // the log closes.
  using Doorbell = asio::experimental::concurrent_channel<void(stream::error_code)>;

  explicit EventLog(std::size_t capacity = DefaultCapacity,
                    std::size_t byteBudget = DefaultByteBudget)
      : capacity_(capacity), byteBudget_(byteBudget) {}

  // Stamps `data` with the time ("at") and appends it as an event named `type`.
  void Publish(std::string_view type, boost::json::object data);
  // Up to `max` events published after event `after`, oldest first.
  EventBatch After(std::uint64_t after, std::size_t max) const;
  // The number of the latest event; 0 before the first.
  std::uint64_t LastId() const;

  // A doorbell on `executor` for a new subscriber, or null when MaxSubscribers are subscribed,
  // MaxSubscribersPerClient from `client` (http::ClientGroup of its address), or the log is
  // closed.
  std::shared_ptr<Doorbell> Subscribe(asio::any_io_executor executor,
                                      std::optional<asio::ip::address> client = std::nullopt);
  // How many subscribers `client` has.
  std::size_t SubscribersOf(const asio::ip::address& client) const;
  void Unsubscribe(const std::shared_ptr<Doorbell>& doorbell);
  // Closes every doorbell and refuses new subscribers: their streams end.
  void Close();

 private:
  const std::size_t capacity_;
  const std::size_t byteBudget_;
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<const Event>> history_;
  std::size_t historyBytes_ = 0;  // of the texts in history_
  std::uint64_t lastId_ = 0;
  struct Subscriber {
    std::shared_ptr<Doorbell> doorbell;
    std::optional<asio::ip::address> client;
  };
  std::vector<Subscriber> subscribers_;
  std::map<asio::ip::address, std::size_t> subscribersOf_;
  bool closed_ = false;
};

// RFC 3339 in UTC with milliseconds: 2026-12-16T12:00:00.123Z.
std::string FormatUtc(std::chrono::system_clock::time_point time);

// Publishes what happens at the tunnel `tunnelId` to `log`, and its agents' comings and goings
// to `agentReports` when given (a fleet's store).
class TunnelEvents : public tunnel::TunnelObserver {
 public:
  TunnelEvents(std::string tunnelId, std::shared_ptr<EventLog> log,
               std::shared_ptr<TunnelStore> agentReports = nullptr)
      : tunnelId_(std::move(tunnelId)),
        log_(std::move(log)),
        agentReports_(std::move(agentReports)) {}

  void UpgradeRefused(std::string_view peer, std::string_view reason) override;
  void Opened(const tunnel::RelayRecord& relay) override;
  void Closed(const tunnel::RelayRecord& relay, std::string_view error) override;
  void BackendFailed(const tunnel::RelayRecord& relay, std::string_view backend,
                     std::string_view error) override;
  void DeadlineFired(const tunnel::RelayRecord& relay, std::string_view what) override;
  void AgentConnected(const agent::AgentListing& agent) override;
  void AgentLost(const agent::AgentListing& agent, std::string_view why) override;

 private:
  // {"tunnel":..,"conn":..,"client":..}: what every relay event carries.
  boost::json::object About(const tunnel::RelayRecord& relay) const;

  const std::string tunnelId_;
  const std::shared_ptr<EventLog> log_;
  const std::shared_ptr<TunnelStore> agentReports_;
};

// A relay as the operator sees it: identifier, client, protocol, start, figures, last activity.
boost::json::object RelayToJson(const tunnel::RelayRecord& relay);
// A connected agent as the operator sees it: {"agent":<session>,"address":..,"since":<RFC 3339>,
// "relays":..,"relays_total":..,"bytes_to_agent":..,"bytes_from_agent":..}.
boost::json::object AgentToJson(const agent::AgentListing& agent);

}  // namespace quarl::management
