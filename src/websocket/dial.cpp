#include "websocket/dial.h"

#include "websocket/handshake.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>

#include <fmt/format.h>
#include <openssl/evp.h>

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

using DialResult = std::pair<std::shared_ptr<connection>, Error>;

}  // namespace

asio::awaitable<DialResult> Dial(asio::any_io_executor executor, std::string host,
                                 unsigned short port, std::string path,
                                 std::vector<std::pair<std::string, std::string>> extraHeaders) {
  asio::ip::tcp::resolver resolver(executor);
  auto [resolveError, endpoints] =
      co_await resolver.async_resolve(host, std::to_string(port), asTuple);
  if (resolveError) co_return DialResult{nullptr, resolveError};

  beast::tcp_stream tcp(executor);
  tcp.expires_after(HandshakeTimeout);
  auto [connectError, connected] = co_await tcp.async_connect(endpoints, asTuple);
  if (connectError) co_return DialResult{nullptr, connectError};

  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  const std::string key = NewClientKey();
  http::request<http::empty_body> request{http::verb::get, path, 11};
  // An IPv6 literal goes in brackets, as in any URL authority.
  const bool ipv6 = host.find(':') != std::string::npos;
  request.set(http::field::host,
              ipv6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port));
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::sec_websocket_key, key);
  request.set(http::field::sec_websocket_version, "13");
  for (const auto& [name, value] : extraHeaders) request.set(name, value);
  auto [writeError, written] = co_await http::async_write(tcp, request, asTuple);
  if (writeError) co_return DialResult{nullptr, writeError};

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  // Only the header matters: a refusal's body is never read.
  auto [readError, read] = co_await http::async_read_header(tcp, buffer, parser, asTuple);
  if (readError) co_return DialResult{nullptr, readError};

  const auto& response = parser.get();
  if (response.result() != http::status::switching_protocols) {
    co_return DialResult{nullptr,
                         Error(beast::websocket::error::upgrade_declined,
                               fmt::format("websocket: bad handshake: {} {}", response.result_int(),
                                           std::string_view(response.reason())))};
  }
  if (!HasToken(response[http::field::upgrade], "websocket") ||
      !HasToken(response[http::field::connection], "upgrade")) {
    co_return DialResult{nullptr, Error(beast::websocket::error::no_upgrade,
                                        "websocket: bad handshake: no upgrade to websocket")};
  }
  if (response[http::field::sec_websocket_accept] != ComputeAcceptKey(key)) {
    co_return DialResult{nullptr,
                         Error(beast::websocket::error::bad_sec_accept,
                               "websocket: bad handshake: Sec-WebSocket-Accept does not match")};
  }

  tcp.expires_never();
  const auto rest = buffer.data();
  auto conn = std::make_shared<connection>(
      tcp.release_socket(), Role::Client,
      std::string_view(static_cast<const char*>(rest.data()), rest.size()));
  co_return DialResult{std::move(conn), Error{}};
}

}  // namespace quarl::websocket
