#include "ctl/api_client.h"

#include "stream/deadline.h"
#include "stream/resolve.h"
#include "websocket/dial.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include <exception>
#include <optional>

namespace quarl::ctl {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using stream::Error;

constexpr auto Awaitable = asio::as_tuple(asio::use_awaitable);
// A reply larger than this is no management API's.
constexpr std::uint64_t ReplyLimit = 64 << 20;
// The event stream sends a comment every 15 s: silence much longer means the server is gone.
constexpr auto StreamSilence = std::chrono::seconds(60);

using Request = bhttp::request<bhttp::string_body>;
using OnData = std::function<bool(std::string_view)>;

Error Failed(std::string_view step, const stream::error_code& code) {
  return Error(code, fmt::format("{}: {}", step, code.message()));
}

// Writes `request` and reads the reply, all within `deadline`; with `onData`, a 200 reply's
// body is handed over piece by piece instead of kept, each piece within StreamSilence of the
// last. On a deadline the caller drops the connection.
template <typename Stream>
asio::awaitable<stream::Result<ApiReply>> Talk(Stream& connection, Request request,
                                               const OnData* onData,
                                               stream::Clock::time_point deadline) {
  auto writing = bhttp::async_write(connection, request, Awaitable);
  auto [writeError, written] = co_await stream::WithDeadlineAsTuple(std::move(writing), deadline);
  if (writeError) co_return Failed("send", writeError);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(ReplyLimit);
  auto readingHead = bhttp::async_read_header(connection, buffer, parser, Awaitable);
  auto [headError, headRead] =
      co_await stream::WithDeadlineAsTuple(std::move(readingHead), deadline);
  if (headError) co_return Failed("reply", headError);
  ApiReply reply;
  reply.status = parser.get().result_int();
  reply.location = std::string(parser.get()[bhttp::field::location]);
  if (onData && reply.status == 200) {
    while (!parser.is_done()) {
      auto piece = bhttp::async_read_some(connection, buffer, parser, Awaitable);
      auto [error, read] = co_await stream::WithDeadlineAsTuple(
          std::move(piece), stream::Clock::now() + StreamSilence);
      if (error == bhttp::error::end_of_stream) break;
      if (error) co_return Failed("stream", error);
      std::string& body = parser.get().body();
      const bool more = (*onData)(body);
      body.clear();
      if (!more) break;
    }
    co_return reply;
  }
  auto readingBody = bhttp::async_read(connection, buffer, parser, Awaitable);
  auto [bodyError, bodyRead] =
      co_await stream::WithDeadlineAsTuple(std::move(readingBody), deadline);
  if (bodyError) co_return Failed("reply", bodyError);
  reply.body = std::move(parser.get().body());
  co_return reply;
}

asio::awaitable<stream::Result<ApiReply>> Exchange(ApiClient::Endpoint endpoint,
                                                   std::shared_ptr<asio::ssl::context> tls,
                                                   std::chrono::steady_clock::duration timeout,
                                                   Request request, const OnData* onData) {
  // One deadline from the look-up to the reply (to its head, for a stream).
  const auto deadline = stream::Clock::now() + timeout;
  auto lookup = stream::LookUpTcp(endpoint.host, endpoint.port, timeout);
  auto [addresses, lookupError] = co_await std::move(lookup);
  if (lookupError) co_return lookupError;
  auto executor = co_await asio::this_coro::executor;
  const auto connect = [&](asio::ip::tcp::socket& socket) -> asio::awaitable<Error> {
    auto connecting = asio::async_connect(socket, addresses, Awaitable);
    auto [connectError, connected] =
        co_await stream::WithDeadlineAsTuple(std::move(connecting), deadline);
    co_return connectError ? Failed("connect", connectError) : Error{};
  };
  if (!tls) {
    asio::ip::tcp::socket socket(executor);
    if (auto error = co_await connect(socket)) co_return error;
    auto talking = Talk(socket, std::move(request), onData, deadline);
    co_return co_await std::move(talking);
  }
  asio::ssl::stream<asio::ip::tcp::socket> secure(executor, *tls);
  if (auto error = co_await connect(secure.next_layer())) co_return error;
  websocket::ExpectServerName(secure.native_handle(), endpoint.host);
  auto handshake = secure.async_handshake(asio::ssl::stream_base::client, Awaitable);
  auto [handshakeError] = co_await stream::WithDeadlineAsTuple(std::move(handshake), deadline);
  if (handshakeError) co_return Failed("TLS handshake", handshakeError);
  auto talking = Talk(secure, std::move(request), onData, deadline);
  co_return co_await std::move(talking);
}

}  // namespace

stream::Result<std::unique_ptr<ApiClient>> ApiClient::Open(ApiOptions options) {
  const auto invalid = [&](std::string_view why) {
    return stream::InvalidInput(fmt::format("server URL \"{}\": {}", options.server, why));
  };
  auto url = boost::urls::parse_absolute_uri(options.server);
  if (!url) return invalid("not a URL");
  Endpoint endpoint;
  if (url->scheme() == "https") {
    endpoint.tls = true;
  } else if (url->scheme() != "http") {
    return invalid("use http:// or https://");
  }
  endpoint.host = url->host_address();
  if (endpoint.host.empty()) return invalid("no host");
  if (url->has_userinfo() || url->has_query() || url->has_fragment()) {
    return invalid("only a scheme, a host, a port and a path");
  }
  endpoint.port = url->has_port() ? url->port_number() : (endpoint.tls ? 443 : 80);
  if (endpoint.port == 0) return invalid("port 0");
  endpoint.hostHeader = url->encoded_host_and_port();
  endpoint.basePath = url->encoded_path();
  while (!endpoint.basePath.empty() && endpoint.basePath.back() == '/')
    endpoint.basePath.pop_back();

  std::shared_ptr<asio::ssl::context> tls;
  if (endpoint.tls) {
    auto [context, tlsError] = websocket::NewTlsContext(options.caFile, options.insecure);
    if (tlsError) return tlsError;
    tls = std::move(context);
  }
  return std::unique_ptr<ApiClient>(
      new ApiClient(std::move(options), std::move(endpoint), std::move(tls)));
}

namespace {

Request MakeRequest(const ApiClient::Endpoint& endpoint, const ApiOptions& options,
                    bhttp::verb method, const std::string& target, std::string body) {
  Request request{method, endpoint.basePath + target, 11};
  request.set(bhttp::field::host, endpoint.hostHeader);
  request.set(bhttp::field::user_agent, "quarlctl");
  if (!options.token.empty()) request.set(bhttp::field::authorization, "Bearer " + options.token);
  if (!body.empty()) request.set(bhttp::field::content_type, "application/json");
  request.body() = std::move(body);
  if (method != bhttp::verb::get) request.prepare_payload();
  request.keep_alive(false);
  return request;
}

}  // namespace

stream::Result<ApiReply> ApiClient::Run(bhttp::verb method, const std::string& target,
                                        std::string body, const OnData* onData) {
  auto future = asio::co_spawn(
      io_,
      Exchange(endpoint_, tls_, options_.timeout,
               MakeRequest(endpoint_, options_, method, target, std::move(body)), onData),
      asio::use_future);
  io_.restart();
  io_.run();
  try {
    return future.get();
  } catch (const std::exception& e) {
    return stream::InvalidInput(e.what());
  }
}

stream::Result<ApiReply> ApiClient::Call(bhttp::verb method, const std::string& target,
                                         std::string body) {
  return Run(method, target, std::move(body), nullptr);
}

stream::Error ApiClient::Stream(const std::string& target, OnData onData) {
  auto [reply, error] = Run(bhttp::verb::get, target, {}, &onData);
  if (error) return error;
  if (reply.status != 200) {
    return stream::InvalidInput(fmt::format("HTTP {}: {}", reply.status, reply.body));
  }
  return {};
}

}  // namespace quarl::ctl
