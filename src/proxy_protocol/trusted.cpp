#include "proxy_protocol/trusted.h"

#include <fmt/format.h>

#include <string>

namespace quarl::proxy_protocol {
namespace {

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

asio::ip::address Unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

}  // namespace

stream::Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies trusted;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string entry(Trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry.empty()) continue;
    boost::system::error_code ec;
    if (entry.find('/') == std::string::npos) {
      const auto address = Unmapped(asio::ip::make_address(entry, ec));
      if (!ec && address.is_v4()) {
        trusted.v4_.emplace_back(address.to_v4(), 32);
        continue;
      }
      if (!ec) {
        trusted.v6_.emplace_back(address.to_v6(), 128);
        continue;
      }
    } else if (entry.find(':') == std::string::npos) {
      const auto network = asio::ip::make_network_v4(entry, ec);
      if (!ec) {
        trusted.v4_.push_back(network.canonical());
        continue;
      }
    } else {
      const auto network = asio::ip::make_network_v6(entry, ec);
      if (!ec) {
        trusted.v6_.push_back(network.canonical());
        continue;
      }
    }
    return stream::InvalidInput(fmt::format("\"{}\" is not an address or CIDR block", entry));
  }
  return trusted;
}

bool TrustedProxies::Contains(const asio::ip::address& address) const {
  const auto a = Unmapped(address);
  if (a.is_v4()) {
    for (const auto& network : v4_) {
      if (asio::ip::network_v4(a.to_v4(), network.prefix_length()).canonical() == network)
        return true;
    }
    return false;
  }
  auto v6 = a.to_v6();
  v6.scope_id(0);
  for (const auto& network : v6_) {
    if (asio::ip::network_v6(v6, network.prefix_length()).canonical() == network) return true;
  }
  return false;
}

asio::ip::address TrustedProxies::ClientOf(const asio::ip::address& peer,
                                           std::string_view forwardedFor) const {
  asio::ip::address client = peer;
  while (Contains(client) && !forwardedFor.empty()) {
    const auto comma = forwardedFor.rfind(',');
    const std::string hop(
        Trim(comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1)));
    forwardedFor =
        comma == std::string_view::npos ? std::string_view{} : forwardedFor.substr(0, comma);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(hop, ec);
    if (ec) break;
    client = Unmapped(address);
  }
  return client;
}

}  // namespace quarl::proxy_protocol
