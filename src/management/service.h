// The tunnel registry: the running tunnel servers an operator created, in order of creation,
// each under a time-ordered identifier; kept in a state file when the process has one.
#pragma once

#include "management/events.h"
#include "management/model.h"
#include "management/state_file.h"
#include "stream/error.h"
#include "tunnel/ws_server.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarl::management {

namespace asio = boost::asio;

// One registry entry: its identifier, the record it was added with, its endpoint's secret, and
// the tunnel server once it is open. An added entry is always open; a restored one may wait
// for its port or its backend's name, and opens later.
class WSServerStorage {
 public:
  WSServerStorage(std::string id, std::shared_ptr<const WebsocketTunnelServer> record,
                  std::shared_ptr<tunnel::WSServer> server,
                  std::shared_ptr<websocket::EndpointSecret> secret,
                  std::optional<std::chrono::system_clock::time_point> expiresAt = std::nullopt,
                  bool endsTls = false);

  const std::string& ID() const { return id; }
  const WebsocketTunnelServer& Record() const { return *record; }
  const websocket::WSConfig& Local() const { return record->Local; }
  const WebsocketTunnelServer::RemoteAddr& Remote() const { return record->Remote; }

  // The tunnel server's live figures (zero while it is not open), and the URL its endpoint
  // serves.
  tunnel::TunnelFigures Figures() const;
  std::string Url() const;
  // The secret its endpoint asks for; set, replaced and cleared while the endpoint serves.
  websocket::EndpointSecret& Secret() const { return *secret; }
  // Why the endpoint is not open yet; empty once it is.
  std::string OpenError() const;
  // Who ends the endpoint's TLS: "none" (plain ws), "proxy" (one in front) or "server" (we do).
  std::string_view TlsMode() const;
  // When its time to live ends, if it has one.
  const std::optional<std::chrono::system_clock::time_point>& ExpiresAt() const {
    return expiresAt;
  }

  // Closes the tunnel server, or stops the attempts to open it.
  asio::awaitable<stream::Error> Close() const;
  // The relays its tunnel server runs, or null while it is not open.
  std::shared_ptr<tunnel::RelaySet> Relays() const;

  // For the attempts to open a restored entry: the secret its endpoint is made with; the
  // outcome of an attempt (false once the entry is closed, when an opened server is the
  // caller's to close). Its timers (retries, expiry) are cancelled by Close.
  const std::shared_ptr<websocket::EndpointSecret>& SharedSecret() const { return secret; }
  bool TakeOpened(const std::shared_ptr<tunnel::WSServer>& opened,
                  const stream::Error& error) const;
  void WaitWith(std::shared_ptr<asio::steady_timer> timer) const;

  // {"id":..,"local":{..},"remote":{..}}; nothing of the tunnel server.
  boost::json::value ToJson() const;
  SavedTunnel ToSaved() const;

 private:
  std::shared_ptr<tunnel::WSServer> Server() const;

  std::string id;
  std::shared_ptr<const WebsocketTunnelServer> record;
  std::shared_ptr<websocket::EndpointSecret> secret;
  std::optional<std::chrono::system_clock::time_point> expiresAt;
  bool endsTls_;
  // Set once by whoever opens the endpoint and taken by Close, under the mutex.
  mutable std::mutex mutex_;
  mutable std::shared_ptr<tunnel::WSServer> server;
  mutable std::string openError_;
  mutable bool closed_ = false;
  // Waits that end with the entry, cancelled by Close on the strand they were made on.
  mutable std::vector<std::shared_ptr<asio::steady_timer>> timers_;
};

// Who deleted a tunnel: the operator, or its time to live.
enum class DeleteReason { Operator, Expired };

class TunnelService : public std::enable_shared_from_this<TunnelService> {
 public:
  // An empty registry; its tunnel servers run on `executor` with `limits`. With a state file,
  // every change is saved before it is reported done. With `tls`, the endpoints of tunnels
  // whose local settings say tls serve TLS themselves with it.
  static std::shared_ptr<TunnelService> NewTunnelService(
      asio::any_io_executor executor, tunnel::TunnelLimits limits = {},
      std::shared_ptr<StateFile> stateFile = nullptr,
      std::shared_ptr<const tls::ServerCertificates> tls = nullptr);

  // Creates and starts a tunnel server for `record`, then lists it under a new identifier.
  // The creation's error is returned unchanged, and nothing is added then. A local port of 0
  // is listed as the port the system chose.
  // With `secret`, the endpoint admits only handshakes that present it (kept as a digest only).
  // With `ttl`, the tunnel deletes itself when that time has passed, cutting its relays.
  asio::awaitable<stream::Error> AddServer(
      WebsocketTunnelServer record, std::optional<std::string> secret = std::nullopt,
      std::optional<std::chrono::milliseconds> ttl = std::nullopt);
  // A snapshot of the entries, oldest first.
  std::vector<std::shared_ptr<const WSServerStorage>> ListServer() const;
  // The entry whose identifier is exactly `id`, or null.
  std::shared_ptr<const WSServerStorage> FindServer(std::string_view id) const;
  // Removes the entry whose identifier is exactly `id` and closes its tunnel server; an unknown
  // identifier changes nothing. Its running relays go on until they end, or with `cutRelays`
  // are closed (1001 "going away") and have ended when this returns. The error is the state
  // file's, when it cannot be saved.
  asio::awaitable<stream::Error> DeleteServer(std::string id, bool cutRelays = false,
                                              DeleteReason reason = DeleteReason::Operator);
  // Relays still running for tunnels deleted without cutting them.
  std::size_t DeletedTunnelRelays() const;
  // Sets or clears an entry's secret (nothing: clear), and saves.
  stream::Error ChangeSecret(const WSServerStorage& entry, std::optional<std::string_view> secret);

  // Lists the saved tunnels under their own identifiers, in their order, and opens each; one
  // that cannot open yet stays listed with its error, and is tried again (1 s, doubling up to
  // 60 s) until it opens or is deleted. Later identifiers are greater than every restored one.
  asio::awaitable<void> Restore(std::vector<SavedTunnel> tunnels);

  // What happened lately to the tunnels and their relays; closed when StopServing begins.
  const std::shared_ptr<EventLog>& Events() const { return events_; }

  // True once StopServing has begun.
  bool Stopping() const;
  // For a stop of the process: closes every endpoint (the registry and its state file stay as
  // they are), lets running relays finish for up to `drain`, then closes the rest with 1001
  // "going away" and waits a moment for them to end. Returns how many it closed.
  asio::awaitable<std::size_t> StopServing(std::chrono::steady_clock::duration drain);

  TunnelService(asio::any_io_executor executor, tunnel::TunnelLimits limits,
                std::shared_ptr<StateFile> stateFile,
                std::shared_ptr<const tls::ServerCertificates> tls);

 private:
  // Saves the registry as it is now, unless a save since the latest change already has.
  stream::Error Save();
  // Deletes the entry, cutting its relays, when its time to live ends.
  void ScheduleExpiry(const std::shared_ptr<const WSServerStorage>& entry);

  asio::any_io_executor executor_;
  tunnel::TunnelLimits limits_;
  std::shared_ptr<StateFile> stateFile_;
  std::shared_ptr<const tls::ServerCertificates> tls_;
  const std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  // Serialises the entries' timers with Close's cancellation.
  asio::strand<asio::any_io_executor> timerStrand_;
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<const WSServerStorage>> serverStorages;
  std::uint64_t changes_ = 0;  // under lock_
  bool stopping_ = false;      // under lock_: StopServing has begun, nothing opens any more
  // The relay sets of deleted tunnels, for as long as a relay keeps one (under lock_).
  mutable std::vector<std::weak_ptr<tunnel::RelaySet>> deletedRelays_;
  std::mutex saveLock_;
  std::uint64_t savedChanges_ = 0;  // under saveLock_
};

// The entries as a JSON array, in list order; "[]" when there are none.
boost::json::value ListToJson(const std::vector<std::shared_ptr<const WSServerStorage>>& entries);

}  // namespace quarl::management
