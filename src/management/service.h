// The tunnel registry: the running tunnel servers an operator created, in order of creation,
// each under a time-ordered identifier.
#pragma once

#include "management/model.h"
#include "stream/error.h"
#include "tunnel/ws_server.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarl::management {

namespace asio = boost::asio;

// One registry entry: its identifier, the record it was added with, and the running server.
// Never changed once added, so it is read without a lock.
class WSServerStorage {
 public:
  WSServerStorage(std::string id, std::shared_ptr<const WebsocketTunnelServer> record,
                  std::shared_ptr<tunnel::WSServer> server);

  const std::string& ID() const { return id; }
  const WebsocketTunnelServer& Record() const { return *record; }
  const websocket::WSConfig& Local() const { return record->Local; }
  const WebsocketTunnelServer::RemoteAddr& Remote() const { return record->Remote; }

  // The tunnel server's live figures, and the URL its endpoint serves.
  tunnel::TunnelFigures Figures() const { return server->Stats()->Snapshot(); }
  const std::string& Url() const { return server->Url(); }
  // Who ends the endpoint's TLS: "none" (plain ws), "proxy" (one in front) or "server" (we do).
  std::string_view TlsMode() const;

  // Forward to the tunnel server.
  void Run() const;
  asio::awaitable<stream::Error> Close() const;

  // {"id":..,"local":{..},"remote":{..}}; nothing of the tunnel server.
  boost::json::value ToJson() const;

 private:
  std::string id;
  std::shared_ptr<const WebsocketTunnelServer> record;
  std::shared_ptr<tunnel::WSServer> server;
};

class TunnelService {
 public:
  // An empty registry; its tunnel servers run on `executor` with `limits`. With `tls`, the
  // endpoints of tunnels whose local settings say tls serve TLS themselves with it.
  static std::shared_ptr<TunnelService> NewTunnelService(
      asio::any_io_executor executor, tunnel::TunnelLimits limits = {},
      std::shared_ptr<const tls::ServerCertificates> tls = nullptr);

  // Creates and starts a tunnel server for `record`, then lists it under a new identifier.
  // The creation's error is returned unchanged, and nothing is added then. A local port of 0
  // is listed as the port the system chose.
  // With `secret`, the endpoint admits only handshakes that present it (kept as a digest only).
  asio::awaitable<stream::Error> AddServer(WebsocketTunnelServer record,
                                           std::optional<std::string> secret = std::nullopt);
  // A snapshot of the entries, oldest first.
  std::vector<std::shared_ptr<const WSServerStorage>> ListServer() const;
  // Removes the entry whose identifier is exactly `id` and closes its tunnel server; an unknown
  // identifier changes nothing.
  asio::awaitable<void> DeleteServer(std::string id);

  TunnelService(asio::any_io_executor executor, tunnel::TunnelLimits limits,
                std::shared_ptr<const tls::ServerCertificates> tls);

 private:
  asio::any_io_executor executor_;
  tunnel::TunnelLimits limits_;
  std::shared_ptr<const tls::ServerCertificates> tls_;
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<const WSServerStorage>> serverStorages;
};

// The entries as a JSON array, in list order; "[]" when there are none.
boost::json::value ListToJson(const std::vector<std::shared_ptr<const WSServerStorage>>& entries);

}  // namespace quarl::management
