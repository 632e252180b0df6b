// The PROXY protocol header (versions 1 and 2) that tells a backend who the caller is.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quarl::proxy_protocol {

namespace asio = boost::asio;

enum class Version { V1, V2 };
// What the relayed connection carries: a byte stream, or datagrams (version 2 only).
enum class Transport { Stream, Datagram };

// "v1" or "v2" as a record names them.
std::optional<Version> VersionNamed(std::string_view name);
std::string_view VersionName(Version version);

// The 12 bytes every version 2 header begins with.
inline constexpr std::string_view V2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};

// "PROXY TCP4 <src> <dst> <sport> <dport>\r\n" (TCP6 when either address is IPv6; an IPv4 one is
// then written in its IPv4-mapped form, as the line has one family).
std::string V1Header(const asio::ip::tcp::endpoint& source,
                     const asio::ip::tcp::endpoint& destination);
// The binary header: version 2, command PROXY, INET or INET6 (as V1Header chooses), STREAM or
// DGRAM, no TLVs.
std::string V2Header(Transport transport, const asio::ip::tcp::endpoint& source,
                     const asio::ip::tcp::endpoint& destination);
// The header `version` writes for a stream.
std::string StreamHeader(Version version, const asio::ip::tcp::endpoint& source,
                         const asio::ip::tcp::endpoint& destination);

}  // namespace quarl::proxy_protocol
