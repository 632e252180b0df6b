#include "cluster/etcd_client.h"

#include "stream/deadline.h"
#include "stream/resolve.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include <limits>
#include <tuple>

namespace quarl::cluster {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using stream::Error;
using stream::Result;

// With this token a co_await yields the error code as the first element of a tuple instead of
// throwing, so each step below can test it and go on to another endpoint.
constexpr auto Awaitable = asio::as_tuple(asio::use_awaitable);

// Values start at 1 because an error_code with value 0 counts as success.
enum class EtcdErrc { BadReply = 1, StreamEnded };

// An error_code keeps a pointer to its category and compares by it, so there must be one object
// that outlives every code. The function-local static gives that.
const boost::system::error_category& EtcdErrors() {
  static const stream::Category category("quarl.etcd", [](int value) {
    return std::string(value == static_cast<int>(EtcdErrc::StreamEnded)
                           ? "etcd ended the watch stream"
                           : "etcd sent a reply that does not read as its own");
  });
  return category;
}

// Keeps the original code, so callers can still test what went wrong, and puts the endpoint and
// step only into the message.
Error Failed(const EtcdEndpoint& endpoint, std::string_view step, const Error& error) {
  return Error(error.Code(), fmt::format("etcd {}: {}: {}", endpoint.Url(), step, error.Message()));
}

using Connection = std::unique_ptr<asio::ip::tcp::socket>;

// The error of `operation`, which yields (error_code, value), or TimedOut() once `deadline` has
// passed. A connection whose operation timed out is dropped, never used again.
template <typename Value>
asio::awaitable<Error> Within(asio::awaitable<std::tuple<stream::error_code, Value>> operation,
                              stream::Clock::time_point deadline) {
  auto bounded = stream::WithDeadlineAsTuple(std::move(operation), deadline);
  auto outcome = co_await std::move(bounded);
  co_return Error(std::get<0>(outcome));
}

// A request written: its connection, and when the exchange, the reply included, must be done.
struct Sent {
  Connection connection;
  stream::Clock::time_point deadline;
};

// A connection to `endpoint` with the request for `target` with `body` written on it; the
// deadline, `deadline` from the end of the look-up, covers what follows too.
asio::awaitable<Result<Sent>> Send(EtcdEndpoint endpoint,
                                   std::chrono::steady_clock::duration deadline, std::string target,
                                   std::string body) {
  auto lookup = stream::LookUpTcp(endpoint.host, endpoint.port, deadline);
  auto [addresses, lookupError] = co_await std::move(lookup);
  if (lookupError) co_return Failed(endpoint, "look-up", lookupError);
  // A named local: GCC 12 mishandles temporaries with destructors inside co_await.
  auto executor = co_await asio::this_coro::executor;
  Sent sent{std::make_unique<asio::ip::tcp::socket>(executor), stream::Clock::now() + deadline};
  auto connecting = asio::async_connect(*sent.connection, addresses, Awaitable);
  if (auto error = co_await Within(std::move(connecting), sent.deadline)) {
    co_return Failed(endpoint, "connect", error);
  }
  http::request<http::string_body> request{http::verb::post, target, 11};
  request.set(http::field::host, fmt::format("{}:{}", endpoint.host, endpoint.port));
  request.set(http::field::content_type, "application/json");
  request.body() = std::move(body);
  request.prepare_payload();
  auto writing = http::async_write(*sent.connection, request, Awaitable);
  if (auto error = co_await Within(std::move(writing), sent.deadline)) {
    co_return Failed(endpoint, "send", error);
  }
  co_return std::move(sent);
}

// A reply with another status than 200 shares its code with a body that does not parse. The quoted
// body is cut to 300 characters to keep messages short; a shorter or empty one is taken as it is.
Error StatusFault(const EtcdEndpoint& endpoint, unsigned status, std::string_view body) {
  return Error(BadReply(),
               fmt::format("etcd {}: HTTP {}: {}", endpoint.Url(), status, body.substr(0, 300)));
}

class BeastWatchStream final : public WatchStream {
 public:
  BeastWatchStream(EtcdEndpoint endpoint, Connection connection)
      : endpoint_(std::move(endpoint)), connection_(std::move(connection)) {
    parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  // Reads the reply's head within the request's deadline; the stream then has none.
  asio::awaitable<Error> Begin(stream::Clock::time_point deadline) {
    auto reading = http::async_read_header(*connection_, buffer_, parser_, Awaitable);
    if (auto error = co_await Within(std::move(reading), deadline)) {
      co_return Failed(endpoint_, "watch", error);
    }
    if (parser_.get().result_int() != 200) {
      co_return StatusFault(endpoint_, parser_.get().result_int(), parser_.get().body());
    }
    co_return Error{};
  }

  asio::awaitable<Result<WatchReply>> Next() override {
    for (;;) {
      auto end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (line.find_first_not_of(" \r\t") == std::string::npos) continue;
        auto [reply, error] = ParseWatch(line);
        if (error) co_return Error(BadReply(), error.Message());
        co_return std::move(reply);
      }
      if (parser_.is_done()) {
        co_return boost::system::error_code(static_cast<int>(EtcdErrc::StreamEnded), EtcdErrors());
      }
      auto [error, read] =
          co_await http::async_read_some(*connection_, buffer_, parser_, Awaitable);
      if (error) co_return Failed(endpoint_, "watch", error);
      // The body collects what came; each message ends with a newline.
      pending_ += parser_.get().body();
      parser_.get().body().clear();
    }
  }

  void Close() override {
    stream::error_code ignored;
    connection_->close(ignored);
  }

 private:
  EtcdEndpoint endpoint_;
  Connection connection_;
  // Reading the head may also take in the first bytes of the body. They stay here for Next, so the
  // buffer has to be the same one throughout.
  beast::flat_buffer buffer_;
  http::response_parser<http::string_body> parser_;
  std::string pending_;
};

}  // namespace

boost::system::error_code BadReply() {
  return {static_cast<int>(EtcdErrc::BadReply), EtcdErrors()};
}

std::string EtcdEndpoint::Url() const {
  return fmt::format("http://{}:{}", host, port);
}

Result<std::vector<EtcdEndpoint>> ParseEndpoints(std::string_view list) {
  std::vector<EtcdEndpoint> endpoints;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) continue;
    auto url = boost::urls::parse_absolute_uri(item);
    const auto fault = [item] {
      return stream::InvalidInput(fmt::format("\"{}\" is not http://host:port", item));
    };
    if (!url || url->scheme() != "http" || !url->has_port() || url->host().empty()) return fault();
    if (!url->encoded_path().empty() && url->encoded_path() != "/") return fault();
    endpoints.push_back(EtcdEndpoint{std::string(url->host_address()), url->port_number()});
    if (endpoints.back().port == 0) return fault();
  }
  if (endpoints.empty()) return stream::InvalidInput("no endpoint");
  return endpoints;
}

EtcdClient::EtcdClient(std::vector<EtcdEndpoint> endpoints,
                       std::chrono::steady_clock::duration deadline)
    : endpoints_(std::move(endpoints)), deadline_(deadline) {}

asio::awaitable<Result<std::string>> EtcdClient::Post(std::string target, std::string body) {
  const std::size_t first = preferred_.load();
  Error last;
  for (std::size_t i = 0; i < endpoints_.size(); ++i) {
    const std::size_t index = (first + i) % endpoints_.size();
    const EtcdEndpoint& endpoint = endpoints_[index];
    auto sending = Send(endpoint, deadline_, target, body);
    auto [sent, sendError] = co_await std::move(sending);
    if (sendError) {
      last = std::move(sendError);
      continue;  // the next member may answer
    }
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    auto reading = http::async_read(*sent.connection, buffer, response, Awaitable);
    if (auto readError = co_await Within(std::move(reading), sent.deadline)) {
      last = Failed(endpoint, "reply", readError);
      continue;
    }
    preferred_.store(index);
    if (response.result_int() != 200) {
      co_return StatusFault(endpoint, response.result_int(), response.body());
    }
    co_return std::move(response.body());
  }
  co_return last;
}

namespace {

// A reply's body read by `parse`, or the error of the request or of the reading.
template <typename Reply, typename Parse>
Result<Reply> Read(Result<std::string> posted, Parse parse) {
  if (posted.error) return posted.error;
  auto [reply, error] = parse(posted.value);
  if (error) return Error(BadReply(), error.Message());
  return std::move(reply);
}

}  // namespace

asio::awaitable<Result<RangeReply>> EtcdClient::Range(std::string key, std::string rangeEnd) {
  auto posted = Post("/v3/kv/range", RangeRequest(key, rangeEnd));
  // A named local: GCC 12 mishandles temporaries with destructors inside co_await.
  auto reply = co_await std::move(posted);
  co_return Read<RangeReply>(std::move(reply), ParseRange);
}

asio::awaitable<Result<TxnReply>> EtcdClient::Txn(std::string request) {
  auto posted = Post("/v3/kv/txn", std::move(request));
  // A named local: GCC 12 mishandles temporaries with destructors inside co_await.
  auto reply = co_await std::move(posted);
  co_return Read<TxnReply>(std::move(reply), ParseTxn);
}

asio::awaitable<Result<LeaseReply>> EtcdClient::Grant(std::int64_t ttlSeconds) {
  auto posted = Post("/v3/lease/grant", LeaseGrantRequest(ttlSeconds));
  // A named local: GCC 12 mishandles temporaries with destructors inside co_await.
  auto reply = co_await std::move(posted);
  co_return Read<LeaseReply>(std::move(reply), ParseLease);
}

asio::awaitable<Result<LeaseReply>> EtcdClient::KeepAlive(std::int64_t lease) {
  auto posted = Post("/v3/lease/keepalive", KeepAliveRequest(lease));
  // A named local: GCC 12 mishandles temporaries with destructors inside co_await.
  auto reply = co_await std::move(posted);
  co_return Read<LeaseReply>(std::move(reply), ParseKeepAlive);
}

asio::awaitable<Result<std::shared_ptr<WatchStream>>> EtcdClient::Watch(
    std::string prefix, std::int64_t startRevision) {
  const std::size_t first = preferred_.load();
  Error last;
  for (std::size_t i = 0; i < endpoints_.size(); ++i) {
    const EtcdEndpoint& endpoint = endpoints_[(first + i) % endpoints_.size()];
    auto sending = Send(endpoint, deadline_, "/v3/watch", WatchRequest(prefix, startRevision));
    auto [sent, sendError] = co_await std::move(sending);
    if (sendError) {
      last = std::move(sendError);
      continue;
    }
    auto watch = std::make_shared<BeastWatchStream>(endpoint, std::move(sent.connection));
    if (auto error = co_await watch->Begin(sent.deadline)) {
      last = std::move(error);
      continue;
    }
    co_return std::shared_ptr<WatchStream>(std::move(watch));
  }
  co_return last;
}

}  // namespace quarl::cluster
