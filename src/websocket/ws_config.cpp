#include "websocket/ws_config.h"

#include "http/router.h"
#include "stream/resolve.h"

#include <boost/url/pct_string_view.hpp>

#include <fmt/format.h>

namespace quarl::websocket {

boost::asio::awaitable<stream::Result<boost::asio::ip::tcp::endpoint>> WSConfig::GetTCPAddr()
    const {
  if (Host.empty()) co_return stream::InvalidInput("host 为空");
  std::int64_t port = Port != 0 ? Port : (Tls ? 443 : 80);
  co_return co_await stream::ResolveTcpAddr(fmt::format("{}:{}", Host, port));
}

stream::Result<EndpointPath> WSConfig::Route() const {
  std::string_view path = Path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  path = path.substr(0, path.find_first_of("?#"));
  auto checked = boost::urls::make_pct_string_view(path);
  if (!checked) return stream::Error(checked.error());
  std::string route(1, '/');
  route.append(checked->decode());
  if (const std::string cleaned = http::CleanPath(route); cleaned != route) {
    return stream::InvalidInput(fmt::format(
        "path \"{}\" cannot be reached: requests for it are routed to \"{}\"", Path, cleaned));
  }
  std::string encoded = http::EncodePath(route);
  return EndpointPath{std::move(route), std::move(encoded)};
}

std::string WSConfig::ServedUrl(unsigned short port, const EndpointPath& path) const {
  return fmt::format("{}://{}:{}{}", Tls ? "wss" : "ws", Host, port, path.encoded);
}

std::string WSConfig::ToUrl() const {
  return fmt::format("{}://{}:{}/{}", Tls ? "wss" : "ws", Host, Port, Path);
}

}  // namespace quarl::websocket
