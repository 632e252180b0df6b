#include "websocket/ws_config.h"

#include "stream/resolve.h"

#include <boost/system/errc.hpp>

#include <fmt/format.h>

namespace quarl::websocket {

boost::asio::awaitable<std::pair<boost::asio::ip::tcp::endpoint, stream::Error>>
WSConfig::GetTCPAddr() const {
  if (Host.empty()) {
    co_return std::pair{
        boost::asio::ip::tcp::endpoint{},
        stream::Error(boost::system::errc::make_error_code(boost::system::errc::invalid_argument),
                      "host 为空")};
  }
  std::int64_t port = Port != 0 ? Port : (Tls ? 443 : 80);
  co_return co_await stream::ResolveTcpAddr(fmt::format("{}:{}", Host, port));
}

std::string WSConfig::ToUrl() const {
  return fmt::format("{}://{}:{}/{}", Tls ? "wss" : "ws", Host, Port, Path);
}

}  // namespace quarl::websocket
