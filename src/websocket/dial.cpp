#include "websocket/dial.h"

#include "stream/resolve.h"
#include "websocket/handshake.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <chrono>
#include <cstdlib>

namespace quarl::websocket {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using stream::Error;

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto HandshakeTimeout = std::chrono::seconds(10);

std::string NewClientKey() {
  std::array<unsigned char, 16> raw;
  arc4random_buf(raw.data(), raw.size());
  std::array<unsigned char, 4 * ((raw.size() + 2) / 3) + 1> encoded;
  const int size = EVP_EncodeBlock(encoded.data(), raw.data(), static_cast<int>(raw.size()));
  return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(size));
}

bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    auto item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (beast::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Writes the upgrade request on `stream` and checks the answer; returns the bytes read behind
// the response (the first frames may already be there).
template <typename Stream>
asio::awaitable<std::pair<std::string, Error>> Upgrade(
    Stream& stream, const std::string& hostHeader, const std::string& target,
    const std::vector<std::pair<std::string, std::string>>& extraHeaders) {
  const std::string key = NewClientKey();
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, hostHeader);
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::sec_websocket_key, key);
  request.set(http::field::sec_websocket_version, "13");
  for (const auto& [name, value] : extraHeaders) request.set(name, value);
  auto [writeError, written] = co_await http::async_write(stream, request, asTuple);
  if (writeError) co_return std::pair{std::string(), Error(writeError)};

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  // Only the header matters: a refusal's body is never read.
  auto [readError, read] = co_await http::async_read_header(stream, buffer, parser, asTuple);
  if (readError) co_return std::pair{std::string(), Error(readError)};

  const auto& response = parser.get();
  if (response.result() != http::status::switching_protocols) {
    co_return std::pair{std::string(),
                        Error(beast::websocket::error::upgrade_declined,
                              fmt::format("websocket: bad handshake: {} {}", response.result_int(),
                                          std::string_view(response.reason())))};
  }
  if (!HasToken(response[http::field::upgrade], "websocket") ||
      !HasToken(response[http::field::connection], "upgrade")) {
    co_return std::pair{std::string(), Error(beast::websocket::error::no_upgrade,
                                             "websocket: bad handshake: no upgrade to websocket")};
  }
  if (response[http::field::sec_websocket_accept] != ComputeAcceptKey(key)) {
    co_return std::pair{std::string(),
                        Error(beast::websocket::error::bad_sec_accept,
                              "websocket: bad handshake: Sec-WebSocket-Accept does not match")};
  }
  const auto rest = buffer.data();
  co_return std::pair{std::string(static_cast<const char*>(rest.data()), rest.size()), Error{}};
}

using DialResult = std::pair<std::shared_ptr<stream::StreamConn>, Error>;

struct Target {
  bool tls = false;
  std::string host;  // to connect to and verify; an IPv6 address without brackets
  unsigned short port = 0;
  std::string hostHeader;  // as the URL wrote it
  std::string resource;    // path and query
};

std::pair<Target, Error> ParseUrl(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed)
    return {{}, Error(parsed.error(), "invalid URL " + url + ": " + parsed.error().message())};
  Target target;
  const auto scheme = parsed->scheme();
  if (scheme != "ws" && scheme != "wss") {
    return {{},
            Error(asio::error::invalid_argument, "unsupported URL scheme: " + std::string(scheme))};
  }
  target.tls = scheme == "wss";
  target.host = parsed->host_address();
  if (target.host.empty())
    return {{}, Error(asio::error::invalid_argument, "URL without a host: " + url)};
  target.port = parsed->has_port() ? parsed->port_number() : (target.tls ? 443 : 80);
  target.hostHeader = parsed->encoded_host_and_port();
  target.resource = parsed->encoded_resource();
  if (target.resource.empty() || target.resource.front() != '/') target.resource.insert(0, "/");
  return {std::move(target), Error{}};
}

// Connects and upgrades; the caller bounds it in time by closing the socket.
asio::awaitable<DialResult> Establish(asio::ip::tcp::socket& socket, TlsStream* tlsStream,
                                      const Target& target, const DialOptions& options) {
  // Bounded by the dial's own deadline, which cancels the wait for it.
  auto [endpoints, resolveError] =
      co_await stream::LookUpTcp(target.host, target.port, HandshakeTimeout);
  if (resolveError) co_return DialResult{nullptr, resolveError};
  auto [connectError, connected] = co_await asio::async_connect(socket, endpoints, asTuple);
  if (connectError) co_return DialResult{nullptr, connectError};

  if (!tlsStream) {
    auto [rest, upgradeError] =
        co_await Upgrade(socket, target.hostHeader, target.resource, options.headers);
    if (upgradeError) co_return DialResult{nullptr, upgradeError};
    co_return DialResult{std::make_shared<connection>(std::move(socket), Role::Client, rest),
                         Error{}};
  }
  auto [handshakeError] =
      co_await tlsStream->async_handshake(asio::ssl::stream_base::client, asTuple);
  if (handshakeError) {
    co_return DialResult{nullptr,
                         Error(handshakeError, "TLS handshake: " + handshakeError.message())};
  }
  auto [rest, upgradeError] =
      co_await Upgrade(*tlsStream, target.hostHeader, target.resource, options.headers);
  if (upgradeError) co_return DialResult{nullptr, upgradeError};
  co_return DialResult{std::make_shared<TlsConnection>(std::move(*tlsStream), Role::Client, rest),
                       Error{}};
}

}  // namespace

std::pair<std::shared_ptr<asio::ssl::context>, Error> NewTlsContext(const std::string& caFile,
                                                                    bool insecure,
                                                                    const std::string& certFile,
                                                                    const std::string& keyFile) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  stream::error_code ec;
  context->set_default_verify_paths(ec);
  if (!ec && !caFile.empty()) {
    context->load_verify_file(caFile, ec);
    if (ec) return {nullptr, Error(ec, "CA file " + caFile + ": " + ec.message())};
  }
  if (!ec && !certFile.empty()) {
    context->use_certificate_chain_file(certFile, ec);
    if (ec) return {nullptr, Error(ec, "certificate file " + certFile + ": " + ec.message())};
    context->use_private_key_file(keyFile, asio::ssl::context::pem, ec);
    if (ec) return {nullptr, Error(ec, "key file " + keyFile + ": " + ec.message())};
  }
  if (!ec) context->set_verify_mode(insecure ? asio::ssl::verify_none : asio::ssl::verify_peer, ec);
  if (ec) return {nullptr, ec};
  return {std::move(context), Error{}};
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

asio::awaitable<DialResult> DialUrl(asio::any_io_executor executor, std::string url,
                                    DialOptions options) {
  auto [target, urlError] = ParseUrl(url);
  if (urlError) co_return DialResult{nullptr, urlError};

  std::optional<TlsStream> tlsStream;
  std::optional<asio::ip::tcp::socket> plain;
  if (target.tls) {
    if (!options.tls) {
      static const auto systemDefault = NewTlsContext("", false).first;
      options.tls = systemDefault;
    }
    tlsStream.emplace(executor, *options.tls);
    ExpectServerName(tlsStream->native_handle(), target.host);
  } else {
    plain.emplace(executor);
  }
  auto& socket = tlsStream ? tlsStream->next_layer().socket() : *plain;

  // Racing a timer that closes the socket bounds every step, the TLS handshake included.
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(executor, HandshakeTimeout);
  auto outcome = co_await (Establish(socket, tlsStream ? &*tlsStream : nullptr, target, options) ||
                               [&]() -> asio::awaitable<void> {
    auto [ec] = co_await deadline.async_wait(asTuple);
    if (!ec) socket.close(ec);
  }());
  if (outcome.index() == 1) co_return DialResult{nullptr, Error(asio::error::timed_out)};
  auto result = std::get<0>(std::move(outcome));
  if (result.second) co_return result;
  if (options.pingInterval.count() > 0) {
    if (auto plainConn = std::dynamic_pointer_cast<connection>(result.first)) {
      plainConn->StartKeepAlive(options.pingInterval);
    } else {
      std::static_pointer_cast<TlsConnection>(result.first)->StartKeepAlive(options.pingInterval);
    }
  }
  co_return result;
}

}  // namespace quarl::websocket
