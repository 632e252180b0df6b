// The settings of one WebSocket endpoint and what derives from them.
#pragma once

#include "stream/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <utility>

namespace quarl::websocket {

struct WSConfig {
  bool Tls =
      false;  // announced as TLS: "wss" and default port 443; the endpoint still speaks plain HTTP
  std::string Host;
  std::int64_t Port = 0;  // 0: the default port, for GetTCPAddr only
  std::string Path;       // route path without its leading slash

  // Checks the settings and resolves the endpoint's address ("host 为空" for an empty host).
  boost::asio::awaitable<std::pair<boost::asio::ip::tcp::endpoint, stream::Error>> GetTCPAddr()
      const;
  // "ws://host:port/path" ("wss" with Tls); port and path written unchanged.
  std::string ToUrl() const;
};

}  // namespace quarl::websocket
