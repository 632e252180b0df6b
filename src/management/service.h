// The tunnel registry: the tunnel servers an operator created, in identifier order (identifiers
// are time-ordered), each with its state. Every change is committed to the registry's store
// first and applied here after: an add, a restore and a fleet's report of a change all list and
// open an entry the same way.
#pragma once

#include "management/endpoint_opener.h"
#include "management/entry.h"
#include "management/events.h"
#include "management/model.h"
#include "management/tunnel_store.h"
#include "stream/error.h"
#include "tunnel/ws_server.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarl::management {

namespace asio = boost::asio;

// Whose secret: the one a tunnel's clients present, or the one its agents present.
enum class SecretFor { Client, Agent };

// Who deleted a tunnel: the operator, or its time to live.
enum class DeleteReason { Operator, Expired };

class TunnelService : public std::enable_shared_from_this<TunnelService> {
 public:
  // An empty registry whose changes are committed to `store` and whose endpoints `opener`
  // opens; what happens to the tunnels goes to `events`. Its timers run on `executor`.
  static std::shared_ptr<TunnelService> NewTunnelService(asio::any_io_executor executor,
                                                         std::shared_ptr<TunnelStore> store,
                                                         std::shared_ptr<EndpointOpener> opener,
                                                         std::shared_ptr<EventLog> events);

  // Creates a tunnel server for `record` under a new identifier: committed to the store, then
  // listed and served. Alone, the endpoint opens before the commit: its error is the add's and
  // nothing is added then; a local port of 0 is kept and listed as the port the system chose.
  // With `secret`, the endpoint admits only handshakes that present it (kept as a digest only).
  // With `ttl`, the tunnel deletes itself when that time has passed, cutting its relays. A name
  // another tunnel has is refused (NameTaken()). Returns the tunnel as it was committed: its
  // identifier, and its record as the list shows it.
  asio::awaitable<stream::Result<SavedTunnel>> AddServer(
      WebsocketTunnelServer record, std::optional<std::string> secret = std::nullopt,
      std::optional<std::chrono::milliseconds> ttl = std::nullopt);
  // What AddServer would make of `record` now, from the same checks in the same order; nothing
  // is created or kept. The error is the one AddServer would give.
  asio::awaitable<stream::Result<PlannedTunnel>> CheckAdd(WebsocketTunnelServer record) const;
  // A snapshot of the entries, oldest first.
  std::vector<std::shared_ptr<const WSServerStorage>> ListServer() const;
  // The entry whose identifier is exactly `id`, or null.
  std::shared_ptr<const WSServerStorage> FindServer(std::string_view id) const;
  // The entry named exactly `name`, or null.
  std::shared_ptr<const WSServerStorage> FindNamed(std::string_view name) const;
  // Removes the tunnel `id` from the store, then from the list, and closes its tunnel server;
  // an unknown identifier changes nothing. Its running relays go on until they end, or with
  // `cutRelays` are closed (1001 "going away") and have ended when this returns. A store that
  // cannot take the change (Unavailable) leaves it listed; one that took it but could not make
  // it durable (a state file that cannot be written) returns its error with the tunnel gone.
  asio::awaitable<stream::Error> DeleteServer(std::string id, bool cutRelays = false,
                                              DeleteReason reason = DeleteReason::Operator);
  // Sets or clears an entry's secret (nothing: clear), its clients' or its agents': committed to
  // the store, then in force.
  asio::awaitable<stream::Error> UpdateSecret(std::shared_ptr<const WSServerStorage> entry,
                                              std::optional<std::string> secret,
                                              SecretFor role = SecretFor::Client);
  // The agents of tunnel `id` that other instances of a fleet have; alone, none.
  asio::awaitable<stream::Result<std::vector<AgentElsewhere>>> AgentsElsewhere(std::string id) {
    return store_->AgentsElsewhere(std::move(id));
  }
  // Relays still running for tunnels deleted without cutting them.
  std::size_t DeletedTunnelRelays() const;

  // Applying what the store holds. Restore, at start: lists the kept tunnels, then opens each;
  // one that cannot open yet stays listed with its error and is tried again (1 s, doubling up
  // to 60 s) until it opens or is deleted; one whose time to live ended meanwhile is removed.
  asio::awaitable<void> Restore(std::vector<SavedTunnel> tunnels);
  // A shared store's report: lists and opens the tunnels not listed yet, in identifier order
  // among the others (announced as added); a listed one's secret follows its record.
  asio::awaitable<void> Adopt(std::vector<SavedTunnel> tunnels);
  // A shared store's report: the tunnel `id` is gone; its endpoint closes, its relays run on.
  asio::awaitable<void> Withdraw(std::string id);
  // A shared store's full set: withdraws the others, adopts the missing; the tunnels in both
  // stay open as they are.
  asio::awaitable<void> Resync(std::vector<SavedTunnel> tunnels);

  // What happened lately to the tunnels and their relays; closed when StopServing begins.
  const std::shared_ptr<EventLog>& Events() const { return events_; }
  // How the tunnel servers' connections are bounded in time.
  const tunnel::TunnelLimits& Limits() const { return opener_->Limits(); }

  // True once StopServing has begun.
  bool Stopping() const;
  // For a stop of the process: closes every endpoint (the store stays as it is), lets running
  // relays finish for up to `drain`, then closes the rest with 1001 "going away" and waits a
  // moment for them to end. Returns how many it closed.
  asio::awaitable<std::size_t> StopServing(std::chrono::steady_clock::duration drain);

  TunnelService(asio::any_io_executor executor, std::shared_ptr<TunnelStore> store,
                std::shared_ptr<EndpointOpener> opener, std::shared_ptr<EventLog> events);

 private:
  using Entry = std::shared_ptr<WSServerStorage>;
  enum class Announce { No, Yes };

  // An endpoint opened for a tunnel before it was listed, with the secrets it admits by.
  struct Opened {
    std::shared_ptr<tunnel::WSServer> server;
    std::shared_ptr<websocket::EndpointSecret> secret;
    std::shared_ptr<websocket::EndpointSecret> agentSecret;
  };
  // Lists `saved` unless it is listed already (its secret then follows the record) or the
  // registry is stopping; `opened`: its endpoint, when it is open already. Returns the new entry.
  Entry List(SavedTunnel saved, Opened opened = {});
  // Lists each tunnel (see List), then opens the new entries' endpoints and starts their
  // expiries.
  asio::awaitable<void> Apply(std::vector<SavedTunnel> tunnels, Announce announce);
  // Opens each entry that has no endpoint yet, or keeps trying in the background; then
  // schedules the expiries.
  asio::awaitable<void> Serve(std::vector<Entry> entries);
  asio::awaitable<void> KeepOpening(Entry entry, std::shared_ptr<asio::steady_timer> timer);
  // Takes the entry `id` off the list and closes it; its relays are cut or left running.
  asio::awaitable<void> RemoveListed(std::string id, bool cutRelays, DeleteReason reason);
  // Closes the relays with 1001 "going away"; returns once they have ended (or 6 s passed).
  asio::awaitable<void> CutRelays(std::shared_ptr<tunnel::RelaySet> relays);
  // NameTakenBy when a listed tunnel has the name `record` asks for.
  stream::Error CheckName(const WebsocketTunnelServer& record) const;
  // Tells the event log that `entry` joined the registry.
  void PublishAdded(const WSServerStorage& entry);
  // Deletes the entry, cutting its relays, when its time to live ends.
  void ScheduleExpiry(const Entry& entry);

  asio::any_io_executor executor_;
  const std::shared_ptr<TunnelStore> store_;
  const std::shared_ptr<EndpointOpener> opener_;
  const std::shared_ptr<EventLog> events_;
  // Serialises the entries' timers with Close's cancellation.
  asio::strand<asio::any_io_executor> timerStrand_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // under mutex_, in identifier order
  bool stopping_ = false;       // under mutex_: StopServing has begun, nothing opens any more
  // The relay sets of deleted tunnels, for as long as a relay keeps one (under mutex_).
  mutable std::vector<std::weak_ptr<tunnel::RelaySet>> deletedRelays_;
};

// The entries as a JSON array, in list order; "[]" when there are none.
boost::json::value ListToJson(const std::vector<std::shared_ptr<const WSServerStorage>>& entries);

}  // namespace quarl::management
