// Address text ("host:port") to a TCP or UDP endpoint, through the system's resolver.
#pragma once

#include "stream/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <string>
#include <utility>

namespace quarl::stream {

// Literal addresses (an IPv6 one in brackets) need no lookup; of a name's addresses the first
// IPv4 one is taken, else the first. The port must be a number from 0 to 65535.
boost::asio::awaitable<std::pair<boost::asio::ip::tcp::endpoint, Error>> ResolveTcpAddr(
    std::string hostPort);
boost::asio::awaitable<std::pair<boost::asio::ip::udp::endpoint, Error>> ResolveUdpAddr(
    std::string hostPort);

}  // namespace quarl::stream
