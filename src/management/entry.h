// One registry entry and its state: what the registry lists for each tunnel.
#pragma once

#include "management/model.h"
#include "management/state_file.h"
#include "stream/error.h"
#include "tunnel/ws_server.h"
#include "websocket/endpoint_secret.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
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

class TunnelService;

// Where an entry's endpoint is in its life.
enum class EntryState {
  Opening,          // listed; its endpoint is being opened
  Serving,          // its endpoint is open
  WaitingToReopen,  // the last attempt failed (OpenError says why); another comes later
  Deleted,          // closed: nothing opens any more
};

// One registry entry: its identifier, the record it was added with, its endpoint's secret, and
// the tunnel server while it serves. The registry changes its state; everyone else reads it.
class WSServerStorage {
 public:
  WSServerStorage(std::string id, std::shared_ptr<const WebsocketTunnelServer> record,
                  std::shared_ptr<websocket::EndpointSecret> secret,
                  std::shared_ptr<websocket::EndpointSecret> agentSecret,
                  std::optional<std::chrono::system_clock::time_point> expiresAt,
                  std::string_view tlsMode);

  const std::string& ID() const { return id_; }
  const WebsocketTunnelServer& Record() const { return *record_; }
  const websocket::WSConfig& Local() const { return record_->Local; }
  const WebsocketTunnelServer::RemoteAddr& Remote() const { return record_->Remote; }
  EntryState State() const;

  // The tunnel server's live figures (zero while it is not open), and the URL its endpoint
  // serves.
  tunnel::TunnelFigures Figures() const;
  std::string Url() const;
  // The secret its endpoint asks for; an object of its own, set and cleared while it serves.
  websocket::EndpointSecret& Secret() const { return *secret_; }
  const std::shared_ptr<websocket::EndpointSecret>& SharedSecret() const { return secret_; }
  // What an agent presents to an agent tunnel's endpoint: another object, another secret; set,
  // it admits agents and no client.
  websocket::EndpointSecret& AgentSecret() const { return *agentSecret_; }
  const std::shared_ptr<websocket::EndpointSecret>& SharedAgentSecret() const {
    return agentSecret_;
  }
  // Whether its backend is whichever agents have dialled in.
  bool HasAgents() const { return record_->Remote.Agent; }
  // The agents connected now, oldest first; none while the endpoint is not open.
  std::vector<agent::AgentListing> Agents() const;
  // The hub of its agents while the endpoint is open; else null.
  std::shared_ptr<agent::Hub> AgentHub() const;
  // Why the endpoint is not open yet; empty once it is.
  std::string OpenError() const;
  // Who ends the endpoint's TLS, as TlsModeName.
  std::string_view TlsMode() const { return tlsMode_; }
  // When its time to live ends, if it has one.
  const std::optional<std::chrono::system_clock::time_point>& ExpiresAt() const {
    return expiresAt_;
  }
  // The relays its tunnel server runs, or null while it is not open.
  std::shared_ptr<tunnel::RelaySet> Relays() const;

  // {"id":..,"local":{..},"remote":{..}}; nothing of the tunnel server.
  boost::json::value ToJson() const;
  SavedTunnel ToSaved() const;

 private:
  friend class TunnelService;

  std::shared_ptr<tunnel::WSServer> Server() const;
  // The outcome of an attempt to open: false once the entry is deleted, when an opened server
  // is the caller's to close.
  bool TakeOpened(std::shared_ptr<tunnel::WSServer> opened, const stream::Error& error);
  // A wait that ends with the entry (a retry, the expiry): cancelled by Close.
  void WaitWith(std::shared_ptr<asio::steady_timer> timer);
  // Closes the tunnel server, or stops the attempts to open it.
  asio::awaitable<stream::Error> Close();

  const std::string id_;
  const std::shared_ptr<const WebsocketTunnelServer> record_;
  const std::shared_ptr<websocket::EndpointSecret> secret_;
  const std::shared_ptr<websocket::EndpointSecret> agentSecret_;
  const std::optional<std::chrono::system_clock::time_point> expiresAt_;
  const std::string_view tlsMode_;
  mutable std::mutex mutex_;
  EntryState state_ = EntryState::Opening;    // under mutex_
  std::shared_ptr<tunnel::WSServer> server_;  // under mutex_: set while Serving
  std::string openError_;                     // under mutex_: set while WaitingToReopen
  std::vector<std::shared_ptr<asio::steady_timer>> timers_;  // under mutex_
};

}  // namespace quarl::management
