// Reading the PROXY protocol header (version 1 or 2) a load balancer in front sends at the start
// of each connection.
#pragma once

#include "proxy_protocol/header.h"
#include "stream/error.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace quarl::proxy_protocol {

// The longest header accepted: a version 1 line is at most 107 bytes by definition; a version 2
// header carries its addresses (216 bytes at most, for Unix paths) and TLVs, which no load
// balancer here needs beyond a few hundred bytes.
inline constexpr std::size_t LongestV1Header = 107;
inline constexpr std::size_t LongestV2Header = 1024;

struct Header {
  Version version = Version::V2;
  std::size_t length = 0;  // bytes the header takes, TLVs included
  // The caller as the load balancer saw it; none for a health check (version 2 LOCAL, version 1
  // UNKNOWN) or a family without TCP/UDP addresses: the connection's own peer stands then.
  std::optional<asio::ip::tcp::endpoint> source;
  std::optional<asio::ip::tcp::endpoint> destination;
};

// What the bytes received so far amount to: a complete header, or how many more bytes are
// needed at least. Never asks for a byte beyond the header, so a reader that reads exactly
// `more` leaves what follows in the socket.
struct Progress {
  std::optional<Header> header;
  std::size_t more = 0;
};

// Fails for anything that cannot begin a valid header: a bad signature, version or command, a
// malformed line or address block, a header longer than the bounds above.
stream::Result<Progress> Parse(std::string_view received);

}  // namespace quarl::proxy_protocol
