#include "forward_proxy/connect.h"

#include "forward_proxy/socks5.h"
#include "stream/resolve.h"
#include "utils/base64/base64.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

namespace quarl::forward_proxy {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using stream::Error;
using Deadline = stream::Clock::time_point;

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

std::string HostPortText(const std::string& host, unsigned short port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                             : fmt::format("{}:{}", host, port);
}

// An error of the exchange with `proxy`: its name and the step first, the code kept.
Error ProxyError(const ProxyUrl& proxy, const Error& error, std::string_view step) {
  return Error(error.Code(), fmt::format("proxy {}: {}: {}", proxy.Name(), step, error.Message()));
}

// What the proxy did wrong, after its name ("proxy 10.0.0.1:1080 refused the ...").
Error ProxyFault(const ProxyUrl& proxy, const Error& fault) {
  return Error(fault.Code(), fmt::format("proxy {} {}", proxy.Name(), fault.Message()));
}

std::chrono::steady_clock::duration Remaining(Deadline deadline) {
  return std::max(deadline - stream::Clock::now(), stream::Clock::duration::zero());
}

// Reads until `bytes` holds `size` bytes in all.
asio::awaitable<Error> ReadUpTo(asio::ip::tcp::socket& socket, std::string& bytes, std::size_t size,
                                Deadline deadline) {
  const auto had = bytes.size();
  bytes.resize(size);
  auto reading = asio::async_read(socket, asio::buffer(bytes.data() + had, size - had), asTuple);
  auto [error, read] = co_await stream::WithDeadlineAsTuple(std::move(reading), deadline);
  co_return Error(error);
}

// One SOCKS5 step: writes `request`, then reads the first `size` bytes of the answer into
// `reply`.
asio::awaitable<Error> Exchange(asio::ip::tcp::socket& socket, std::string request,
                                std::string& reply, std::size_t size, Deadline deadline) {
  auto writing = asio::async_write(socket, asio::buffer(request), asTuple);
  auto [writeError, written] = co_await stream::WithDeadlineAsTuple(std::move(writing), deadline);
  if (writeError) co_return writeError;
  reply.clear();
  auto reading = ReadUpTo(socket, reply, size, deadline);
  co_return co_await std::move(reading);
}

asio::awaitable<stream::Result<std::string>> HttpConnect(asio::ip::tcp::socket& socket,
                                                         const ProxyUrl& proxy, std::string target,
                                                         Deadline deadline) {
  http::request<http::empty_body> request{http::verb::connect, target, 11};
  request.set(http::field::host, target);
  if (!proxy.user.empty()) {
    request.set(http::field::proxy_authorization,
                "Basic " + utils::EncodeBase64(proxy.user + ":" + proxy.password));
  }
  auto writing = http::async_write(socket, request, asTuple);
  auto [writeError, written] = co_await stream::WithDeadlineAsTuple(std::move(writing), deadline);
  if (writeError) co_return ProxyError(proxy, writeError, "sending CONNECT");

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  auto reading = http::async_read_header(socket, buffer, parser, asTuple);
  auto [readError, read] = co_await stream::WithDeadlineAsTuple(std::move(reading), deadline);
  if (readError) co_return ProxyError(proxy, readError, "reading the CONNECT reply");
  const auto& response = parser.get();
  if (response.result_int() / 100 != 2) {
    co_return Error(asio::error::connection_refused,
                    fmt::format("proxy {} refused CONNECT: HTTP/{}.{} {} {}", proxy.Name(),
                                response.version() / 10, response.version() % 10,
                                response.result_int(), std::string_view(response.reason())));
  }
  const auto rest = buffer.data();
  co_return std::string(static_cast<const char*>(rest.data()), rest.size());
}

asio::awaitable<stream::Result<std::string>> Socks5Connect(asio::ip::tcp::socket& socket,
                                                           const ProxyUrl& proxy, std::string host,
                                                           unsigned short port, Deadline deadline) {
  if (proxy.kind == ProxyKind::Socks5) {  // resolved here; the proxy is given an address
    auto resolving = stream::ResolveTcpAddr(HostPortText(host, port));
    auto [resolved, timeoutError] = co_await stream::WithDeadline(std::move(resolving), deadline);
    if (timeoutError) co_return timeoutError;
    auto [endpoint, resolveError] = std::move(resolved);
    if (resolveError) co_return resolveError;
    host = endpoint.address().to_string();
  }
  auto [connectRequest, requestError] = socks5::ConnectRequest(host, port);
  if (requestError) co_return requestError;
  const bool withCredentials = !proxy.user.empty();
  std::string reply;
  auto greeting = Exchange(socket, socks5::Greeting(withCredentials), reply, 2, deadline);
  if (auto error = co_await std::move(greeting))
    co_return ProxyError(proxy, error, "SOCKS5 greeting");
  auto [method, methodError] = socks5::ParseMethodChoice(reply, withCredentials);
  if (methodError) co_return ProxyFault(proxy, methodError);

  if (method == socks5::UsernamePassword) {
    auto [authRequest, authError] = socks5::AuthenticationRequest(proxy.user, proxy.password);
    if (authError) co_return authError;
    auto authenticating = Exchange(socket, std::move(authRequest), reply, 2, deadline);
    if (auto error = co_await std::move(authenticating))
      co_return ProxyError(proxy, error, "SOCKS5 authentication");
    if (auto error = socks5::ParseAuthenticationReply(reply)) co_return ProxyFault(proxy, error);
  }

  // The reply's size is known from its first 5 bytes.
  auto connecting = Exchange(socket, std::move(connectRequest), reply, 5, deadline);
  auto connectError = co_await std::move(connecting);
  while (!connectError) {  // twice at most: the head, then the rest
    auto [needed, sizeError] = socks5::ReplySize(reply);
    if (sizeError) co_return ProxyFault(proxy, sizeError);
    if (reply.size() >= needed) break;
    auto reading = ReadUpTo(socket, reply, needed, deadline);
    connectError = co_await std::move(reading);
  }
  if (connectError) co_return ProxyError(proxy, connectError, "SOCKS5 CONNECT");
  auto [code, replyError] = socks5::ParseReply(reply);
  if (replyError) co_return ProxyFault(proxy, replyError);
  if (code != 0) {
    co_return Error(asio::error::connection_refused,
                    fmt::format("proxy {} refused SOCKS5 CONNECT to {}: {}", proxy.Name(),
                                HostPortText(host, port), socks5::ReplyName(code)));
  }
  co_return std::string();
}

}  // namespace

asio::awaitable<stream::Result<std::string>> ConnectThrough(asio::ip::tcp::socket& socket,
                                                            const ProxyUrl& proxy, std::string host,
                                                            unsigned short port,
                                                            Deadline deadline) {
  auto [endpoints, resolveError] =
      co_await stream::LookUpTcp(proxy.host, proxy.port, Remaining(deadline));
  if (resolveError) co_return ProxyError(proxy, resolveError, "looking up the proxy");
  auto connecting = asio::async_connect(socket, endpoints, asTuple);
  auto [connectError, connected] =
      co_await stream::WithDeadlineAsTuple(std::move(connecting), deadline);
  if (connectError) co_return ProxyError(proxy, connectError, "connecting");
  if (proxy.kind == ProxyKind::HttpConnect) {
    auto connectingHttp = HttpConnect(socket, proxy, HostPortText(host, port), deadline);
    co_return co_await std::move(connectingHttp);
  }
  auto connectingSocks = Socks5Connect(socket, proxy, std::move(host), port, deadline);
  co_return co_await std::move(connectingSocks);
}

}  // namespace quarl::forward_proxy
