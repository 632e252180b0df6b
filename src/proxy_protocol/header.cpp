#include "proxy_protocol/header.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace quarl::proxy_protocol {
namespace {

// Both addresses in one family: IPv6 as soon as either is.
struct AddressPair {
  asio::ip::address source;
  asio::ip::address destination;
  bool v6;
};

AddressPair OneFamily(const asio::ip::address& source, const asio::ip::address& destination) {
  const auto unmapped = [](const asio::ip::address& a) -> asio::ip::address {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
      return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
  };
  auto s = unmapped(source);
  auto d = unmapped(destination);
  if (s.is_v4() && d.is_v4()) return {s, d, false};
  const auto v6 = [](const asio::ip::address& a) {
    return a.is_v6() ? a
                     : asio::ip::address(asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()));
  };
  return {v6(s), v6(d), true};
}

void AppendPort(std::string& out, unsigned short port) {
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
}

template <std::size_t N>
void AppendBytes(std::string& out, const std::array<unsigned char, N>& bytes) {
  out.append(reinterpret_cast<const char*>(bytes.data()), N);
}

}  // namespace

std::optional<Version> VersionNamed(std::string_view name) {
  if (name == "v1") return Version::V1;
  if (name == "v2") return Version::V2;
  return std::nullopt;
}

std::string_view VersionName(Version version) {
  return version == Version::V1 ? "v1" : "v2";
}

std::string V1Header(const asio::ip::tcp::endpoint& source,
                     const asio::ip::tcp::endpoint& destination) {
  const auto pair = OneFamily(source.address(), destination.address());
  return fmt::format("PROXY {} {} {} {} {}\r\n", pair.v6 ? "TCP6" : "TCP4", pair.source.to_string(),
                     pair.destination.to_string(), source.port(), destination.port());
}

std::string V2Header(Transport transport, const asio::ip::tcp::endpoint& source,
                     const asio::ip::tcp::endpoint& destination) {
  const auto pair = OneFamily(source.address(), destination.address());
  std::string out(V2Signature);
  out.push_back('\x21');  // version 2, command PROXY
  const unsigned char family = pair.v6 ? 0x20 : 0x10;
  const unsigned char kind = transport == Transport::Stream ? 0x01 : 0x02;
  out.push_back(static_cast<char>(family | kind));
  const unsigned short length = pair.v6 ? 36 : 12;
  AppendPort(out, length);
  if (pair.v6) {
    AppendBytes(out, pair.source.to_v6().to_bytes());
    AppendBytes(out, pair.destination.to_v6().to_bytes());
  } else {
    AppendBytes(out, pair.source.to_v4().to_bytes());
    AppendBytes(out, pair.destination.to_v4().to_bytes());
  }
  AppendPort(out, source.port());
  AppendPort(out, destination.port());
  return out;
}

std::string StreamHeader(Version version, const asio::ip::tcp::endpoint& source,
                         const asio::ip::tcp::endpoint& destination) {
  return version == Version::V1 ? V1Header(source, destination)
                                : V2Header(Transport::Stream, source, destination);
}

}  // namespace quarl::proxy_protocol
