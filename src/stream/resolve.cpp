#include "stream/resolve.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/errc.hpp>

#include <charconv>
#include <optional>

namespace quarl::stream {

namespace asio = boost::asio;

namespace {

struct HostPort {
  std::string host;
  unsigned short port = 0;
};

Error AddressError(const std::string& text, const char* why) {
  return Error(boost::system::errc::make_error_code(boost::system::errc::invalid_argument),
               "address " + text + ": " + why);
}

std::pair<HostPort, Error> SplitHostPort(const std::string& text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string::npos) return {{}, AddressError(text, "missing ']' in address")};
    if (close + 1 >= text.size() || text[close + 1] != ':') {
      return {{}, AddressError(text, "missing port in address")};
    }
    host = std::string_view(text).substr(1, close - 1);
    port = std::string_view(text).substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return {{}, AddressError(text, "missing port in address")};
    host = std::string_view(text).substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return {{}, AddressError(text, "too many colons in address")};
    }
    port = std::string_view(text).substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return {{}, AddressError(text, "invalid port")};
  }
  return {{std::string(host), static_cast<unsigned short>(value)}, {}};
}

template <typename Protocol>
asio::awaitable<std::pair<typename Protocol::endpoint, Error>> Resolve(std::string hostPort) {
  using Endpoint = typename Protocol::endpoint;
  auto [parts, splitError] = SplitHostPort(hostPort);
  if (splitError) co_return std::pair{Endpoint{}, splitError};

  error_code literalError;
  auto literal = asio::ip::make_address(parts.host, literalError);
  if (!literalError) co_return std::pair{Endpoint(literal, parts.port), Error{}};
  if (parts.host.empty()) co_return std::pair{Endpoint(Protocol::v4(), parts.port), Error{}};

  typename Protocol::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(parts.host, std::to_string(parts.port),
                                                       Protocol::resolver::numeric_service,
                                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::pair{Endpoint{}, Error(ec, "lookup " + parts.host + ": " + ec.message())};
  std::optional<Endpoint> chosen;
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) {
      chosen = entry.endpoint();
      break;
    }
    if (!chosen) chosen = entry.endpoint();
  }
  if (!chosen) {
    co_return std::pair{
        Endpoint{}, Error(asio::error::host_not_found, "lookup " + parts.host + ": no such host")};
  }
  co_return std::pair{*chosen, Error{}};
}

}  // namespace

asio::awaitable<std::pair<asio::ip::tcp::endpoint, Error>> ResolveTcpAddr(std::string hostPort) {
  return Resolve<asio::ip::tcp>(std::move(hostPort));
}

asio::awaitable<std::pair<asio::ip::udp::endpoint, Error>> ResolveUdpAddr(std::string hostPort) {
  return Resolve<asio::ip::udp>(std::move(hostPort));
}

}  // namespace quarl::stream
