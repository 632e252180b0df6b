// Address text ("host:port") to a TCP or UDP endpoint, through the system's resolver; and the
// text of a Unix socket's address ("unix:/path").
#pragma once

#include "stream/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quarl::stream {

struct HostPort {
  std::string host;  // without brackets; empty when the text names none
  unsigned short port = 0;
};
// "host:port", "[v6 address]:port" or ":port"; the port a number from 0 to 65535.
Result<HostPort> SplitHostPort(std::string_view text);

// "unix:/run/app.sock": a Unix stream socket where address text names a backend.
inline constexpr std::string_view UnixAddressPrefix = "unix:";
// The path of such text, or nothing for a network address.
std::optional<std::string_view> UnixPathOf(std::string_view address);

// How long a name look-up may take before it fails with asio::error::timed_out.
constexpr std::chrono::seconds LookupTimeout{10};

// Literal addresses (an IPv6 one in brackets) need no lookup; of a name's addresses the first
// IPv4 one is taken, else the first. The port must be a number from 0 to 65535.
boost::asio::awaitable<Result<boost::asio::ip::tcp::endpoint>> ResolveTcpAddr(std::string hostPort);
boost::asio::awaitable<Result<boost::asio::ip::udp::endpoint>> ResolveUdpAddr(std::string hostPort);

// Every address of `host` for `port`, waiting at most `timeout`. The system's resolver cannot
// be interrupted, so a look-up that takes longer is left to finish on its own; the caller is
// answered at once. Cancelling the awaiting task ends the wait too.
boost::asio::awaitable<Result<boost::asio::ip::tcp::resolver::results_type>> LookUpTcp(
    std::string host, unsigned short port,
    std::chrono::steady_clock::duration timeout = LookupTimeout);

}  // namespace quarl::stream
