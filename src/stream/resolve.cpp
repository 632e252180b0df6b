/*
 * Turns address text into endpoints. Resolve splits the text with SplitHostPort, answers literal
 * and empty hosts itself, and otherwise calls LookUp and picks one endpoint from its list. LookUp
 * bounds a channel receive by the timeout while a separate task sends the resolver's answer into
 * that channel. The functions at the end fix the protocol as TCP or UDP.
 */
#include "stream/resolve.h"

#include "stream/deadline.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/errc.hpp>

#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <optional>

namespace quarl::stream {

namespace asio = boost::asio;

namespace {

Error AddressError(std::string_view text, const char* why) {
  return Error(boost::system::errc::make_error_code(boost::system::errc::invalid_argument),
               "address " + std::string(text) + ": " + why);
}

template <typename Protocol>
using Results = typename Protocol::resolver::results_type;

// The look-up runs in a task of its own that hands its answer over a channel, so that the
// waiting task can give up at its deadline while the system's resolver finishes in the
// background.
template <typename Protocol>
asio::awaitable<Result<Results<Protocol>>> LookUp(std::string host, unsigned short port,
                                                  std::chrono::steady_clock::duration timeout) {
  using Answer = asio::experimental::concurrent_channel<void(error_code, Results<Protocol>)>;
  auto executor = co_await asio::this_coro::executor;
  // Capacity 1 lets try_send store the answer when nobody is receiving yet. The shared pointer
  // keeps the channel alive for a task that finishes after the waiter has gone.
  auto answer = std::make_shared<Answer>(executor, 1);
  // The lambda is passed uncalled, so co_spawn keeps it, and the captures its coroutine reads,
  // alive until the task ends.
  asio::co_spawn(
      executor,
      [answer, host, port]() -> asio::awaitable<void> {
        typename Protocol::resolver resolver(co_await asio::this_coro::executor);
        auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                             Protocol::resolver::numeric_service,
                                                             asio::as_tuple(asio::use_awaitable));
        answer->try_send(ec, std::move(results));
      },
      asio::detached);

  auto receiving = answer->async_receive(asio::as_tuple(asio::use_awaitable));
  auto [outcome, timeoutError] = co_await WithTimeout(std::move(receiving), timeout);
  if (timeoutError == asio::error::timed_out) {
    co_return Error(asio::error::timed_out,
                    fmt::format("lookup {}: no answer within {}s", host,
                                std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
  }
  // Here the wait itself was cancelled; a failure of the resolver arrives as `ec` below.
  if (timeoutError) co_return timeoutError;
  auto [ec, results] = std::move(outcome);
  if (ec) co_return Error(ec, "lookup " + host + ": " + ec.message());
  co_return std::move(results);
}

template <typename Protocol>
asio::awaitable<Result<typename Protocol::endpoint>> Resolve(std::string hostPort) {
  using Endpoint = typename Protocol::endpoint;
  auto [parts, splitError] = SplitHostPort(hostPort);
  if (splitError) co_return splitError;

  error_code literalError;
  auto literal = asio::ip::make_address(parts.host, literalError);
  if (!literalError) co_return Endpoint(literal, parts.port);
  // ":8080" gives the IPv4 wildcard address with port 8080.
  if (parts.host.empty()) co_return Endpoint(Protocol::v4(), parts.port);

  auto [results, lookupError] = co_await LookUp<Protocol>(parts.host, parts.port, LookupTimeout);
  if (lookupError) co_return lookupError;
  std::optional<Endpoint> chosen;
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) {
      chosen = entry.endpoint();
      break;
    }
    // Holds the first entry of another family while the search goes on: for v6 A, v6 B, v4 C, A is
    // kept until C replaces it.
    if (!chosen) chosen = entry.endpoint();
  }
  // A look-up can succeed with an empty list, which must not reach the dereference below.
  if (!chosen) {
    co_return Error(asio::error::host_not_found, "lookup " + parts.host + ": no such host");
  }
  co_return *chosen;
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return AddressError(text, "missing ']' in address");
    if (close + 1 >= text.size() || text[close + 1] != ':') {
      return AddressError(text, "missing port in address");
    }
    // In "[::1]:443" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return AddressError(text, "missing port in address");
    host = text.substr(0, colon);
    // The split was at the last colon, so one left in the host means an IPv6 address without
    // brackets: "::1:80" is refused, not read as host "::1".
    if (host.find(':') != std::string_view::npos) {
      return AddressError(text, "too many colons in address");
    }
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Parsing stops at the first non-digit, so "80x" leaves `end` short of the text's end; "70000"
  // parses but is out of range; a sign is not accepted.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return AddressError(text, "invalid port");
  }
  return HostPort{std::string(host), static_cast<unsigned short>(value)};
}

asio::awaitable<Result<asio::ip::tcp::resolver::results_type>> LookUpTcp(
    std::string host, unsigned short port, std::chrono::steady_clock::duration timeout) {
  return LookUp<asio::ip::tcp>(std::move(host), port, timeout);
}

// The text is taken by value and moved into the coroutine, so the caller's string need not outlive
// the wait.
asio::awaitable<Result<asio::ip::tcp::endpoint>> ResolveTcpAddr(std::string hostPort) {
  return Resolve<asio::ip::tcp>(std::move(hostPort));
}

asio::awaitable<Result<asio::ip::udp::endpoint>> ResolveUdpAddr(std::string hostPort) {
  return Resolve<asio::ip::udp>(std::move(hostPort));
}

// The result is a view into the caller's text and must not outlive it. "unix:" alone gives an
// empty path, not nullopt.
std::optional<std::string_view> UnixPathOf(std::string_view address) {
  if (!address.starts_with(UnixAddressPrefix)) return std::nullopt;
  address.remove_prefix(UnixAddressPrefix.size());
  return address;
}

}  // namespace quarl::stream
