// The settings of one WebSocket endpoint and what derives from them.
#pragma once

#include "stream/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quarl::websocket {

// Where an endpoint serves its upgrade: the route, which a request's decoded and cleaned path
// must equal, and the same path as the endpoint's URL writes it (percent-encoded).
struct EndpointPath {
  std::string route;
  std::string encoded;
};

struct WSConfig {
  // Announced as TLS: "wss" and default port 443. The endpoint serves TLS itself only when its
  // options carry certificates (EndpointOptions::tls); otherwise a proxy in front ends it.
  bool Tls = false;
  std::string Host;
  std::int64_t Port = 0;  // 0: the default port, for GetTCPAddr only
  std::string Path;       // route path without its leading slash
  // Every connection begins with a PROXY protocol header from a trusted load balancer in front
  // (EndpointOptions::trustedProxies); kept as sent, none when not sent.
  std::optional<bool> ProxyProtocol = std::nullopt;

  // Checks the settings and resolves the endpoint's address ("host 为空" for an empty host).
  boost::asio::awaitable<stream::Result<boost::asio::ip::tcp::endpoint>> GetTCPAddr() const;
  // "ws://host:port/path" ("wss" with Tls); port and path written unchanged.
  std::string ToUrl() const;
  // "/" + Path, percent-escapes decoded, cut at a "?" or "#"; a leading slash of Path counts as
  // the one already there. Fails for a malformed percent-escape and for a path that no request
  // can reach (an empty segment, "." or ".."), saying why.
  stream::Result<EndpointPath> Route() const;
  // The URL clients reach the endpoint at: the scheme, Host, the port it listens on, the path.
  std::string ServedUrl(unsigned short port, const EndpointPath& path) const;
};

}  // namespace quarl::websocket
