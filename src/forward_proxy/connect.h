// A TCP connection to a host through a forward proxy: HTTP CONNECT or SOCKS5.
#pragma once

#include "forward_proxy/settings.h"
#include "stream/deadline.h"
#include "stream/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace quarl::forward_proxy {

// Connects `socket` to `proxy` and has it open a tunnel to `host` (a name or an IP address
// without brackets) and `port`; each step (look-up, connect, every reply) ends by `deadline`.
// Returns the bytes the proxy already passed on from the host behind its reply. Errors name the
// proxy (never its credentials) and what it answered: its status line, a SOCKS5 reply's name.
boost::asio::awaitable<stream::Result<std::string>> ConnectThrough(
    boost::asio::ip::tcp::socket& socket, const ProxyUrl& proxy, std::string host,
    unsigned short port, stream::Clock::time_point deadline);

}  // namespace quarl::forward_proxy
