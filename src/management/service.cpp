#include "management/service.h"

#include "management/snowflake.h"

#include <fmt/format.h>
#include <boost/json/array.hpp>

#include <algorithm>
#include <utility>

namespace quarl::management {

WSServerStorage::WSServerStorage(std::string id,
                                 std::shared_ptr<const WebsocketTunnelServer> record,
                                 std::shared_ptr<tunnel::WSServer> server)
    : id(std::move(id)), record(std::move(record)), server(std::move(server)) {}

void WSServerStorage::Run() const {
  server->Run();
}

asio::awaitable<stream::Error> WSServerStorage::Close() const {
  co_return co_await server->Close();
}

std::string_view WSServerStorage::TlsMode() const {
  if (!record->Local.Tls) return "none";
  return server->EndsTls() ? "server" : "proxy";
}

boost::json::value WSServerStorage::ToJson() const {
  return EntryToJson(id, *record);
}

TunnelService::TunnelService(asio::any_io_executor executor, tunnel::TunnelLimits limits,
                             std::shared_ptr<const tls::ServerCertificates> tls)
    : executor_(std::move(executor)), limits_(limits), tls_(std::move(tls)) {
  serverStorages.reserve(100);
}

std::shared_ptr<TunnelService> TunnelService::NewTunnelService(
    asio::any_io_executor executor, tunnel::TunnelLimits limits,
    std::shared_ptr<const tls::ServerCertificates> tls) {
  return std::make_shared<TunnelService>(std::move(executor), limits, std::move(tls));
}

asio::awaitable<stream::Error> TunnelService::AddServer(WebsocketTunnelServer record,
                                                        std::optional<std::string> secret) {
  std::string backendAddr = fmt::format("{}:{}", record.Remote.Host, record.Remote.Port);
  auto config = std::make_unique<websocket::WSConfig>(record.Local);
  auto tls = record.Local.Tls ? tls_ : nullptr;
  std::shared_ptr<websocket::EndpointSecret> endpointSecret;
  if (secret) {
    endpointSecret = std::make_shared<websocket::EndpointSecret>();
    endpointSecret->Set(*secret);
  }

  // Creation resolves names and binds a port: done outside the lock so other requests go on.
  auto [server, error] =
      co_await tunnel::WSServer::NewWSServer(executor_, std::move(config), std::move(backendAddr),
                                             limits_, std::move(endpointSecret), std::move(tls));
  if (error) co_return error;
  server->Run();
  // The list shows where the endpoint really is: a port the system chose, not 0.
  if (record.Local.Port == 0) record.Local.Port = server->ListeningPort();
  auto shared = std::make_shared<const WebsocketTunnelServer>(std::move(record));

  {
    // The identifier is drawn under the lock so that list order is identifier order.
    std::lock_guard guard(lock_);
    serverStorages.push_back(std::make_shared<const WSServerStorage>(
        GenerateSnowflakeString(), std::move(shared), std::move(server)));
  }
  co_return stream::Error{};
}

std::vector<std::shared_ptr<const WSServerStorage>> TunnelService::ListServer() const {
  std::lock_guard guard(lock_);
  return serverStorages;
}

asio::awaitable<void> TunnelService::DeleteServer(std::string id) {
  std::shared_ptr<const WSServerStorage> removed;
  {
    std::lock_guard guard(lock_);
    auto it = std::find_if(serverStorages.begin(), serverStorages.end(),
                           [&id](const auto& entry) { return entry->ID() == id; });
    if (it == serverStorages.end()) co_return;
    removed = *it;
    serverStorages.erase(it);
  }
  // Closing waits for requests under way on the endpoint; the registry stays usable meanwhile.
  co_await removed->Close();
}

boost::json::value ListToJson(const std::vector<std::shared_ptr<const WSServerStorage>>& entries) {
  boost::json::array list;
  list.reserve(entries.size());
  for (const auto& entry : entries) list.push_back(entry->ToJson());
  return list;
}

}  // namespace quarl::management
