// The client side of the opening handshake, over plain TCP or TLS.
#pragma once

#include "forward_proxy/settings.h"
#include "stream/error.h"
#include "websocket/connection.h"

#include <openssl/ssl.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarl::websocket {

// A client TLS context: the system's trusted certificates plus `caFile` if given; `insecure`
// turns verification off. With `certFile` (PEM, a chain) and its `keyFile`, the client presents
// that certificate to servers that ask for one.
stream::Result<std::shared_ptr<asio::ssl::context>> NewTlsContext(const std::string& caFile,
                                                                  bool insecure,
                                                                  const std::string& certFile = {},
                                                                  const std::string& keyFile = {});

// Makes a client TLS connection check the server's certificate against `host`: a name (also
// sent as SNI) or an IP address (without brackets).
void ExpectServerName(SSL* ssl, const std::string& host);

struct DialOptions {
  std::vector<std::pair<std::string, std::string>> headers;  // added to the upgrade request
  std::shared_ptr<asio::ssl::context> tls;  // for wss://; the system's trust store when empty
  std::chrono::steady_clock::duration pingInterval{0};  // keep-alive pings; 0: none
  // Offers the tunnel subprotocol (half-close, failure reasons); the connection uses it when the
  // server selects it (BasicConnection::UsesTunnelProtocol).
  bool offerTunnelProtocol = false;
  // A subprotocol offered in place of the tunnel one (an agent's quarl.agent), next to any the
  // headers offer. It carries the tunnel subprotocol's additions: a connection whose 101 selects
  // it uses them. A constant's name (static storage), for the reason `proxy` is shared below.
  std::string_view subprotocol;
  // How the proxy to reach the endpoint through is chosen; none: directly. Shared, not held:
  // every dial copies its options, and with GCC 12 a std::string member of options passed as a
  // braced `{}` to the coroutine was freed from a wrong address as the dial ended.
  std::shared_ptr<const forward_proxy::ProxyChoice> proxy;
};

// An established connection and the subprotocol its 101 selected (empty: none).
struct Dialled {
  std::shared_ptr<stream::StreamConn> conn;
  std::string subprotocol;
};

// Dials a ws:// or wss:// URL (default ports 80 and 443), through the proxy `options` choose
// for it if any. For wss:// the server's certificate is checked against the URL's host, which
// is also sent as SNI, through a proxy as without.
asio::awaitable<stream::Result<std::shared_ptr<stream::StreamConn>>> DialUrl(
    asio::any_io_executor executor, std::string url, DialOptions options);
// The same, telling the caller which subprotocol the server selected.
asio::awaitable<stream::Result<Dialled>> DialSelecting(asio::any_io_executor executor,
                                                       std::string url, DialOptions options);

}  // namespace quarl::websocket
