#include "websocket/dial.h"

#include "forward_proxy/connect.h"
#include "stream/deadline.h"
#include "stream/resolve.h"
#include "stream/tcp_socket_of.h"
#include "utils/base64/base64.h"
#include "websocket/endpoint_secret.h"
#include "websocket/handshake.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <type_traits>

namespace quarl::websocket {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using stream::Error;

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto HandshakeTimeout = std::chrono::seconds(10);
// A proxy's part of a dial (its look-up, connect and reply), ending before the dial's deadline so
// that a proxy that never answers is named with the step it stopped at.
constexpr auto ProxyTimeout = std::chrono::seconds(8);

std::string NewClientKey() {
  std::array<char, 16> raw;
  arc4random_buf(raw.data(), raw.size());
  return utils::EncodeBase64(std::string_view(raw.data(), raw.size()));
}

// What the server's answer to the upgrade left: the bytes read behind it (the first frames may
// already be there), whether the connection uses the tunnel subprotocol's additions, and the
// subprotocol selected.
struct Upgraded {
  std::string rest;
  bool tunnelProtocol = false;
  std::string subprotocol;
};

// Writes the upgrade request on `stream` and checks the answer. `alreadyRead`: bytes of the
// answer that came before it was asked for (a proxy's, read with its own reply).
template <typename Stream>
asio::awaitable<stream::Result<Upgraded>> Upgrade(Stream& stream, const std::string& hostHeader,
                                                  const std::string& target,
                                                  const DialOptions& options,
                                                  const std::string& alreadyRead) {
  const std::string key = NewClientKey();
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, hostHeader);
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::sec_websocket_key, key);
  request.set(http::field::sec_websocket_version, "13");
  for (const auto& [name, value] : options.headers) request.set(name, value);
  const std::string_view ours = !options.subprotocol.empty()  ? options.subprotocol
                                : options.offerTunnelProtocol ? TunnelSubprotocol
                                                              : std::string_view();
  if (!ours.empty()) {
    // Next to any subprotocol the caller's headers offer.
    const std::string offered(request[http::field::sec_websocket_protocol]);
    request.set(http::field::sec_websocket_protocol,
                offered.empty() ? std::string(ours) : fmt::format("{}, {}", offered, ours));
  }
  auto [writeError, written] = co_await http::async_write(stream, request, asTuple);
  if (writeError) co_return writeError;

  beast::flat_buffer buffer;
  buffer.commit(asio::buffer_copy(buffer.prepare(alreadyRead.size()), asio::buffer(alreadyRead)));
  http::response_parser<http::empty_body> parser;
  // Only the header matters: a refusal's body is never read.
  auto [readError, read] = co_await http::async_read_header(stream, buffer, parser, asTuple);
  if (readError) co_return readError;

  const auto& response = parser.get();
  if (response.result() != http::status::switching_protocols) {
    co_return Error(beast::websocket::error::upgrade_declined,
                    fmt::format("websocket: bad handshake: {} {}", response.result_int(),
                                std::string_view(response.reason())));
  }
  if (!HasToken(response, http::field::upgrade, "websocket") ||
      !HasToken(response, http::field::connection, "upgrade")) {
    co_return Error(beast::websocket::error::no_upgrade,
                    "websocket: bad handshake: no upgrade to websocket");
  }
  if (response[http::field::sec_websocket_accept] != ComputeAcceptKey(key)) {
    co_return Error(beast::websocket::error::bad_sec_accept,
                    "websocket: bad handshake: Sec-WebSocket-Accept does not match");
  }
  const auto rest = buffer.data();
  const bool tunnelProtocol =
      options.subprotocol.empty()
          ? options.offerTunnelProtocol &&
                HasToken(response, http::field::sec_websocket_protocol, TunnelSubprotocol) &&
                HasToken(response, TunnelFeaturesField, HalfCloseFeature)
          : HasToken(response, http::field::sec_websocket_protocol, options.subprotocol);
  co_return Upgraded{std::string(static_cast<const char*>(rest.data()), rest.size()),
                     tunnelProtocol, std::string(response[http::field::sec_websocket_protocol])};
}

using DialResult = stream::Result<Dialled>;

struct Target {
  bool tls = false;
  std::string host;  // to connect to and verify; an IPv6 address without brackets
  unsigned short port = 0;
  std::string hostHeader;  // as the URL wrote it
  std::string resource;    // path and query
};

stream::Result<Target> ParseUrl(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error(parsed.error(), "invalid URL " + url + ": " + parsed.error().message());
  Target target;
  const auto scheme = parsed->scheme();
  if (scheme != "ws" && scheme != "wss") {
    return Error(asio::error::invalid_argument, "unsupported URL scheme: " + std::string(scheme));
  }
  target.tls = scheme == "wss";
  target.host = parsed->host_address();
  if (target.host.empty())
    return Error(asio::error::invalid_argument, "URL without a host: " + url);
  target.port = parsed->has_port() ? parsed->port_number() : (target.tls ? 443 : 80);
  target.hostHeader = parsed->encoded_host_and_port();
  target.resource = parsed->encoded_resource();
  if (target.resource.empty() || target.resource.front() != '/') target.resource.insert(0, "/");
  return target;
}

// The TCP connection to the endpoint: direct, or through the proxy the options choose for it.
// Returns the bytes a proxy already passed on from the endpoint.
asio::awaitable<stream::Result<std::string>> ConnectTcp(asio::ip::tcp::socket& socket,
                                                        const Target& target,
                                                        const DialOptions& options) {
  stream::Result<std::optional<forward_proxy::ProxyUrl>> chosen;
  if (options.proxy) chosen = forward_proxy::ProxyFor(*options.proxy, target.tls, target.host);
  auto [proxy, proxyError] = std::move(chosen);
  if (proxyError) co_return proxyError;
  if (proxy) {
    auto connecting = forward_proxy::ConnectThrough(socket, *proxy, target.host, target.port,
                                                    stream::Clock::now() + ProxyTimeout);
    co_return co_await std::move(connecting);
  }
  // Bounded by the dial's own deadline too, which cancels the wait for it.
  auto [endpoints, resolveError] =
      co_await stream::LookUpTcp(target.host, target.port, HandshakeTimeout);
  if (resolveError) co_return resolveError;
  auto [connectError, connected] = co_await asio::async_connect(socket, endpoints, asTuple);
  if (connectError) co_return connectError;
  co_return std::string();
}

template <typename Stream>
struct Connected {
  std::shared_ptr<BasicConnection<Stream>> conn;
  std::string subprotocol;
};
template <typename Stream>
using Established = stream::Result<Connected<Stream>>;

// Connects and upgrades `transport` (a socket, or a TLS stream over one); the caller bounds the
// whole in time.
template <typename Stream>
asio::awaitable<Established<Stream>> Establish(Stream& transport, const Target& target,
                                               const DialOptions& options) {
  auto connecting = ConnectTcp(stream::TcpSocketOf(transport), target, options);
  auto [early, connectError] = co_await std::move(connecting);
  if (connectError) co_return connectError;

  if constexpr (std::is_same_v<Stream, TlsStream>) {
    // A TLS server speaks only after the client's hello: bytes before it are not the server's.
    if (!early.empty()) {
      co_return Error(asio::error::invalid_argument,
                      fmt::format("proxy sent {} bytes before the TLS handshake", early.size()));
    }
    auto [handshakeError] =
        co_await transport.async_handshake(asio::ssl::stream_base::client, asTuple);
    if (handshakeError) {
      co_return Error(handshakeError, "TLS handshake: " + handshakeError.message());
    }
  }
  auto [upgraded, upgradeError] =
      co_await Upgrade(transport, target.hostHeader, target.resource, options, early);
  if (upgradeError) co_return upgradeError;
  auto conn =
      std::make_shared<BasicConnection<Stream>>(std::move(transport), Role::Client, upgraded.rest);
  if (upgraded.tunnelProtocol) conn->UseTunnelProtocol();
  co_return Connected<Stream>{std::move(conn), std::move(upgraded.subprotocol)};
}

// Establishes the connection within HandshakeTimeout, every step the TLS handshake included,
// and starts its keep-alive. On the deadline `transport` is closed as this returns.
template <typename Stream>
asio::awaitable<DialResult> Dial(Stream transport, const Target& target,
                                 const DialOptions& options) {
  auto establishing = Establish(transport, target, options);
  auto [established, timeoutError] =
      co_await stream::WithTimeout(std::move(establishing), HandshakeTimeout);
  if (timeoutError) co_return timeoutError;
  auto [connected, error] = std::move(established);
  if (error) co_return error;
  if (options.pingInterval.count() > 0) connected.conn->StartKeepAlive(options.pingInterval);
  co_return Dialled{std::move(connected.conn), std::move(connected.subprotocol)};
}

}  // namespace

stream::Result<std::shared_ptr<asio::ssl::context>> NewTlsContext(const std::string& caFile,
                                                                  bool insecure,
                                                                  const std::string& certFile,
                                                                  const std::string& keyFile) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  stream::error_code ec;
  context->set_default_verify_paths(ec);
  if (!ec && !caFile.empty()) {
    context->load_verify_file(caFile, ec);
    if (ec) return Error(ec, "CA file " + caFile + ": " + ec.message());
  }
  if (!ec && !certFile.empty()) {
    context->use_certificate_chain_file(certFile, ec);
    if (ec) return Error(ec, "certificate file " + certFile + ": " + ec.message());
    context->use_private_key_file(keyFile, asio::ssl::context::pem, ec);
    if (ec) return Error(ec, "key file " + keyFile + ": " + ec.message());
  }
  if (!ec) context->set_verify_mode(insecure ? asio::ssl::verify_none : asio::ssl::verify_peer, ec);
  if (ec) return Error(ec);
  return context;
}

void ExpectServerName(SSL* ssl, const std::string& host) {
  stream::error_code literalError;
  asio::ip::make_address(host, literalError);
  if (literalError) {
    SSL_set_tlsext_host_name(ssl, host.c_str());  // SNI is for names only
    SSL_set1_host(ssl, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  }
}

asio::awaitable<DialResult> DialSelecting(asio::any_io_executor executor, std::string url,
                                          DialOptions options) {
  auto [target, urlError] = ParseUrl(url);
  if (urlError) co_return urlError;

  if (!target.tls) {
    auto dialing = Dial(asio::ip::tcp::socket(executor), target, options);
    co_return co_await std::move(dialing);
  }
  if (!options.tls) {
    static const auto systemDefault = NewTlsContext("", false).value;
    options.tls = systemDefault;
  }
  TlsStream tlsStream(executor, *options.tls);
  ExpectServerName(tlsStream.native_handle(), target.host);
  auto dialing = Dial(std::move(tlsStream), target, options);
  co_return co_await std::move(dialing);
}

asio::awaitable<stream::Result<std::shared_ptr<stream::StreamConn>>> DialUrl(
    asio::any_io_executor executor, std::string url, DialOptions options) {
  auto dialling = DialSelecting(std::move(executor), std::move(url), std::move(options));
  auto [dialled, error] = co_await std::move(dialling);
  if (error) co_return error;
  co_return std::move(dialled.conn);
}

}  // namespace quarl::websocket
