#include "forward_proxy/socks5.h"

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

#include <array>
#include <string>

namespace quarl::forward_proxy::socks5 {

namespace {

constexpr std::uint8_t Version = 0x05;
constexpr std::uint8_t AuthenticationVersion = 0x01;
constexpr std::uint8_t NoAcceptableMethods = 0xff;
constexpr std::uint8_t Connect = 0x01;
constexpr std::uint8_t IPv4 = 0x01, DomainName = 0x03, IPv6 = 0x04;

std::uint8_t At(std::string_view bytes, std::size_t i) {
  return static_cast<std::uint8_t>(bytes[i]);
}

stream::Error Malformed(std::string_view what) {
  return stream::InvalidInput(fmt::format("sent a malformed SOCKS5 {}", what));
}

}  // namespace

std::string Greeting(bool withCredentials) {
  std::string greeting{static_cast<char>(Version)};
  if (withCredentials) {
    greeting += {static_cast<char>(2), static_cast<char>(NoAuthentication),
                 static_cast<char>(UsernamePassword)};
  } else {
    greeting += {static_cast<char>(1), static_cast<char>(NoAuthentication)};
  }
  return greeting;
}

stream::Result<std::uint8_t> ParseMethodChoice(std::string_view reply, bool withCredentials) {
  if (reply.size() != 2 || At(reply, 0) != Version) return Malformed("method choice");
  const std::uint8_t method = At(reply, 1);
  if (method == NoAcceptableMethods) {
    return stream::InvalidInput(withCredentials ? "accepts none of the SOCKS5 methods offered"
                                                : "wants SOCKS5 credentials (none given)");
  }
  if (method != NoAuthentication && !(withCredentials && method == UsernamePassword))
    return stream::InvalidInput(fmt::format("chose SOCKS5 method {}, not offered", method));
  return method;
}

stream::Result<std::string> AuthenticationRequest(std::string_view user,
                                                  std::string_view password) {
  if (user.empty() || user.size() > 255 || password.empty() || password.size() > 255)
    return stream::InvalidInput("SOCKS5 user name and password must be 1 to 255 bytes each");
  std::string request{static_cast<char>(AuthenticationVersion), static_cast<char>(user.size())};
  request += user;
  request += static_cast<char>(password.size());
  request += password;
  return request;
}

stream::Error ParseAuthenticationReply(std::string_view reply) {
  if (reply.size() != 2) return Malformed("authentication reply");
  if (At(reply, 1) != 0) return stream::InvalidInput("refused the SOCKS5 credentials");
  return {};
}

stream::Result<std::string> ConnectRequest(std::string_view host, unsigned short port) {
  std::string request{static_cast<char>(Version), static_cast<char>(Connect), 0};
  boost::system::error_code notAnAddress;
  const auto address = boost::asio::ip::make_address(std::string(host), notAnAddress);
  if (!notAnAddress && address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    request += static_cast<char>(IPv4);
    request.append(bytes.begin(), bytes.end());
  } else if (!notAnAddress) {
    const auto bytes = address.to_v6().to_bytes();
    request += static_cast<char>(IPv6);
    request.append(bytes.begin(), bytes.end());
  } else {
    if (host.empty() || host.size() > 255)
      return stream::InvalidInput("SOCKS5: a host name must be 1 to 255 bytes");
    request += {static_cast<char>(DomainName), static_cast<char>(host.size())};
    request += host;
  }
  request += {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  return request;
}

stream::Result<std::size_t> ReplySize(std::string_view head) {
  if (head.size() < 5) return std::size_t{5};
  if (At(head, 0) != Version || At(head, 2) != 0) return Malformed("reply");
  switch (At(head, 3)) {
    case IPv4:
      return std::size_t{4 + 4 + 2};
    case IPv6:
      return std::size_t{4 + 16 + 2};
    case DomainName:
      return std::size_t{4 + 1 + 2} + At(head, 4);
  }
  return Malformed("reply (unknown address type)");
}

stream::Result<std::uint8_t> ParseReply(std::string_view reply) {
  auto [size, error] = ReplySize(reply);
  if (error) return error;
  if (reply.size() != size) return Malformed("reply (wrong length)");
  return At(reply, 1);
}

std::string ReplyName(std::uint8_t code) {
  static constexpr std::array<const char*, 9> names = {
      "succeeded",
      "general SOCKS server failure",
      "connection not allowed by ruleset",
      "network unreachable",
      "host unreachable",
      "connection refused",
      "TTL expired",
      "command not supported",
      "address type not supported",
  };
  return code < names.size() ? names[code] : fmt::format("reply code {}", code);
}

}  // namespace quarl::forward_proxy::socks5
