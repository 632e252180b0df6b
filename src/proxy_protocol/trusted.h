// The proxies trusted to speak for a client: the load balancers whose PROXY header, and the
// proxies whose X-Forwarded-For, name the caller instead of their own address.
#pragma once

#include "stream/error.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <string_view>
#include <vector>

namespace quarl::proxy_protocol {

namespace asio = boost::asio;

class TrustedProxies {
 public:
  // Nothing trusted.
  TrustedProxies() = default;
  // "10.0.0.1, 192.168.0.0/16, ::1, fd00::/8": addresses and CIDR blocks, comma-separated; an
  // empty list trusts nothing. Fails naming the first entry that is neither.
  static stream::Result<TrustedProxies> Parse(std::string_view list);

  bool Empty() const { return v4_.empty() && v6_.empty(); }
  // IPv4-mapped IPv6 addresses count as the IPv4 address they carry.
  bool Contains(const asio::ip::address& address) const;

  // The client an X-Forwarded-For header names for a connection from `peer`: `peer` itself unless
  // it is trusted; else, walking the list from its right end, the first hop that is not trusted
  // (the left-most one when all are). A hop that is not an address ends the walk at the hop
  // before it, which a trusted proxy vouched for.
  asio::ip::address ClientOf(const asio::ip::address& peer, std::string_view forwardedFor) const;

 private:
  std::vector<asio::ip::network_v4> v4_;
  std::vector<asio::ip::network_v6> v6_;
};

}  // namespace quarl::proxy_protocol
