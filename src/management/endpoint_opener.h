// What opens a registry entry's endpoint: a tunnel server for its record, on the process's
// executors, with its limits and certificates. The registry is given one, so that what an
// endpoint is made of is decided in one place.
#pragma once

#include "management/events.h"
#include "management/model.h"
#include "management/tunnel_store.h"
#include "stream/error.h"
#include "tls/server_certificates.h"
#include "tunnel/ws_server.h"
#include "websocket/endpoint_secret.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace quarl::management {

// Who ends an endpoint's TLS: "none" (plain ws), "proxy" (one in front) or "server" (we do).
std::string_view TlsModeName(bool announcesTls, bool endsTls);

// What an add would make of a record, from the checks the opening makes.
struct PlannedTunnel {
  std::string url;           // where the endpoint would serve (a port of 0 stays 0)
  std::string_view tlsMode;  // as TlsModeName
};

struct EndpointSettings {
  tunnel::TunnelLimits limits;
  // With these, the endpoints of records that ask for TLS serve it themselves.
  std::shared_ptr<const tls::ServerCertificates> tls;
  // When set, every endpoint listens on this address whatever its record's host.
  std::string endpointAddress;
  // Where each connection an endpoint accepts runs (see http::ServerOptions).
  http::SessionExecutors sessionExecutors;
  // The proxies in front trusted to name a caller (QUARL_TRUSTED_PROXIES); none: nobody.
  std::shared_ptr<const proxy_protocol::TrustedProxies> trustedProxies;
  // Where the agents that connect to this instance are reported, in a fleet; none alone.
  std::shared_ptr<TunnelStore> agentReports;
};

class EndpointOpener {
 public:
  // Endpoints run on `executor`; what they report goes to `events` under their tunnel's id.
  EndpointOpener(boost::asio::any_io_executor executor, EndpointSettings settings,
                 std::shared_ptr<EventLog> events);
  virtual ~EndpointOpener() = default;

  // A running tunnel server for `record`, admitting the clients `secret` admits and, for an
  // agent tunnel, the agents `agentSecret` admits; or the error of its creation (a name that
  // does not resolve, a port that is taken).
  virtual boost::asio::awaitable<stream::Result<std::shared_ptr<tunnel::WSServer>>> Open(
      std::string id, const WebsocketTunnelServer& record,
      std::shared_ptr<websocket::EndpointSecret> secret,
      std::shared_ptr<websocket::EndpointSecret> agentSecret);
  // What Open would do with `record` now, from the same checks in the same order (the port is
  // bound and let go at once); nothing is opened.
  virtual boost::asio::awaitable<stream::Result<PlannedTunnel>> Check(
      const WebsocketTunnelServer& record);

  // Whether the endpoint for `record` ends TLS itself (else a proxy in front may).
  bool EndsTls(const WebsocketTunnelServer& record) const {
    return record.Local.Tls && settings_.tls;
  }
  const tunnel::TunnelLimits& Limits() const { return settings_.limits; }

 private:
  boost::asio::any_io_executor executor_;
  EndpointSettings settings_;
  std::shared_ptr<EventLog> events_;
};

}  // namespace quarl::management
