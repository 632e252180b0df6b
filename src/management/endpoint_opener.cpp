#include "management/endpoint_opener.h"

#include <utility>

namespace quarl::management {

std::string_view TlsModeName(bool announcesTls, bool endsTls) {
  if (!announcesTls) return "none";
  return endsTls ? "server" : "proxy";
}

EndpointOpener::EndpointOpener(boost::asio::any_io_executor executor, EndpointSettings settings,
                               std::shared_ptr<EventLog> events)
    : executor_(std::move(executor)), settings_(std::move(settings)), events_(std::move(events)) {}

boost::asio::awaitable<stream::Result<std::shared_ptr<tunnel::WSServer>>> EndpointOpener::Open(
    std::string id, const WebsocketTunnelServer& record,
    std::shared_ptr<websocket::EndpointSecret> secret,
    std::shared_ptr<websocket::EndpointSecret> agentSecret) {
  std::string backendAddr = BackendAddress(record);
  auto config = std::make_unique<websocket::WSConfig>(record.Local);
  if (!settings_.endpointAddress.empty()) config->Host = settings_.endpointAddress;
  // Named locals, not temporaries in the co_await below: GCC 12 destroys such a temporary twice.
  std::shared_ptr<const tls::ServerCertificates> tls = record.Local.Tls ? settings_.tls : nullptr;
  auto observer = std::make_shared<TunnelEvents>(std::move(id), events_, settings_.agentReports);
  tunnel::CallerAddressing callers{settings_.trustedProxies, BackendProxyProtocol(record)};
  // Only an agent tunnel hears agents at all.
  std::shared_ptr<websocket::EndpointSecret> admitsAgents =
      record.Remote.Agent ? std::move(agentSecret) : nullptr;
  tunnel::TunnelSecrets secrets{std::move(secret), std::move(admitsAgents)};
  tunnel::TunnelLimits limits = settings_.limits;
  limits.traffic = record.Limits.value_or(tunnel::TrafficLimits{});
  // Creation resolves names and binds a port: done outside any lock so other requests go on.
  auto [server, error] = co_await tunnel::WSServer::NewWSServer(
      executor_, std::move(config), std::move(backendAddr), limits, std::move(secrets),
      std::move(tls), std::move(observer), settings_.sessionExecutors, std::move(callers));
  if (error) co_return error;
  server->Run();
  co_return server;
}

boost::asio::awaitable<stream::Result<PlannedTunnel>> EndpointOpener::Check(
    const WebsocketTunnelServer& record) {
  // Named locals: GCC 12 mishandles temporaries with destructors inside co_await.
  websocket::WSConfig local = record.Local;
  std::string backendAddr = BackendAddress(record);
  auto [plan, error] = co_await tunnel::WSServer::CheckNewWSServer(executor_, std::move(local),
                                                                   std::move(backendAddr));
  if (error) co_return error;
  PlannedTunnel planned;
  planned.url = record.Local.ServedUrl(static_cast<unsigned short>(record.Local.Port), plan.path);
  planned.tlsMode = TlsModeName(record.Local.Tls, EndsTls(record));
  co_return planned;
}

}  // namespace quarl::management
