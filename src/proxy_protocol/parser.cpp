#include "proxy_protocol/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace quarl::proxy_protocol {
namespace {

constexpr std::string_view V1Prefix = "PROXY ";
// The shortest version 1 line, "PROXY UNKNOWN\r\n".
constexpr std::size_t ShortestV1Header = 15;
constexpr std::size_t V2FixedPart = 16;

stream::Error Malformed(std::string_view why) {
  return stream::InvalidInput(fmt::format("PROXY protocol: {}", why));
}

bool StartsLike(std::string_view received, std::string_view prefix) {
  const auto n = std::min(received.size(), prefix.size());
  return received.substr(0, n) == prefix.substr(0, n);
}

std::optional<unsigned short> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

std::optional<asio::ip::address> ParseAddress(std::string_view text, bool v6) {
  boost::system::error_code ec;
  if (v6) {
    auto a = asio::ip::make_address_v6(std::string(text), ec);
    if (ec || a.scope_id() != 0) return std::nullopt;
    return asio::ip::address(a);
  }
  auto a = asio::ip::make_address_v4(std::string(text), ec);
  if (ec) return std::nullopt;
  return asio::ip::address(a);
}

// Splits "a b c d e" at single spaces into exactly `N` non-empty words.
template <std::size_t N>
std::optional<std::array<std::string_view, N>> Words(std::string_view line) {
  std::array<std::string_view, N> words;
  for (std::size_t i = 0; i + 1 < N; ++i) {
    const auto space = line.find(' ');
    if (space == 0 || space == std::string_view::npos) return std::nullopt;
    words[i] = line.substr(0, space);
    line = line.substr(space + 1);
  }
  if (line.empty() || line.find(' ') != std::string_view::npos) return std::nullopt;
  words[N - 1] = line;
  return words;
}

stream::Result<Progress> ParseV1(std::string_view received) {
  // Only the first 107 bytes may hold the line's end.
  const auto end = received.substr(0, LongestV1Header).find("\r\n");
  if (end == std::string_view::npos) {
    if (received.size() >= LongestV1Header)
      return Malformed("a version 1 line longer than 107 bytes");
    if (received.size() < ShortestV1Header)
      return Progress{std::nullopt, ShortestV1Header - received.size()};
    // The line ends with CR LF: after a CR one more byte may end it, else two.
    const std::size_t more = received.back() == '\r' ? 1 : 2;
    if (received.size() + more > LongestV1Header)
      return Malformed("a version 1 line longer than 107 bytes");
    return Progress{std::nullopt, more};
  }
  Header header;
  header.version = Version::V1;
  header.length = end + 2;
  const std::string_view rest = received.substr(V1Prefix.size(), end - V1Prefix.size());
  if (rest.substr(0, 7) == "UNKNOWN" && (rest.size() == 7 || rest[7] == ' ')) {
    return Progress{header, 0};
  }
  const auto words = Words<5>(rest);
  if (!words || ((*words)[0] != "TCP4" && (*words)[0] != "TCP6"))
    return Malformed("a version 1 line is not PROXY TCP4|TCP6 <src> <dst> <sport> <dport>");
  const bool v6 = (*words)[0] == "TCP6";
  const auto source = ParseAddress((*words)[1], v6);
  const auto destination = ParseAddress((*words)[2], v6);
  const auto sourcePort = ParsePort((*words)[3]);
  const auto destinationPort = ParsePort((*words)[4]);
  if (!source || !destination || !sourcePort || !destinationPort)
    return Malformed("a version 1 line's addresses or ports are malformed");
  header.source = asio::ip::tcp::endpoint(*source, *sourcePort);
  header.destination = asio::ip::tcp::endpoint(*destination, *destinationPort);
  return Progress{header, 0};
}

unsigned short Be16(std::string_view bytes, std::size_t at) {
  return static_cast<unsigned short>((static_cast<unsigned char>(bytes[at]) << 8) |
                                     static_cast<unsigned char>(bytes[at + 1]));
}

template <std::size_t N>
std::array<unsigned char, N> BytesAt(std::string_view bytes, std::size_t at) {
  std::array<unsigned char, N> out;
  std::memcpy(out.data(), bytes.data() + at, N);
  return out;
}

stream::Result<Progress> ParseV2(std::string_view received) {
  if (received.size() < V2FixedPart) return Progress{std::nullopt, V2FixedPart - received.size()};
  const auto versionCommand = static_cast<unsigned char>(received[12]);
  if ((versionCommand >> 4) != 2) return Malformed("version 2 signature with another version");
  const unsigned command = versionCommand & 0x0f;
  if (command > 1) return Malformed("an unknown version 2 command");
  const auto familyTransport = static_cast<unsigned char>(received[13]);
  const unsigned family = familyTransport >> 4;
  const unsigned transport = familyTransport & 0x0f;
  if (family > 3 || transport > 2) return Malformed("an unknown version 2 family or transport");
  const std::size_t length = V2FixedPart + Be16(received, 14);
  if (length > LongestV2Header)
    return Malformed(fmt::format("a version 2 header longer than {} bytes", LongestV2Header));
  if (received.size() < length) return Progress{std::nullopt, length - received.size()};

  Header header;
  header.version = Version::V2;
  header.length = length;
  const std::size_t block = length - V2FixedPart;
  const bool inet = family == 1 && transport != 0;
  const bool inet6 = family == 2 && transport != 0;
  if (inet && block < 12) return Malformed("a version 2 IPv4 address block shorter than 12 bytes");
  if (inet6 && block < 36) return Malformed("a version 2 IPv6 address block shorter than 36 bytes");
  // LOCAL (a health check) and the families without ports keep the connection's own peer.
  if (command == 0 || !(inet || inet6)) return Progress{header, 0};
  if (inet) {
    header.source =
        asio::ip::tcp::endpoint(asio::ip::address_v4(BytesAt<4>(received, 16)), Be16(received, 24));
    header.destination =
        asio::ip::tcp::endpoint(asio::ip::address_v4(BytesAt<4>(received, 20)), Be16(received, 26));
  } else {
    header.source = asio::ip::tcp::endpoint(asio::ip::address_v6(BytesAt<16>(received, 16)),
                                            Be16(received, 48));
    header.destination = asio::ip::tcp::endpoint(asio::ip::address_v6(BytesAt<16>(received, 32)),
                                                 Be16(received, 50));
  }
  return Progress{header, 0};
}

}  // namespace

stream::Result<Progress> Parse(std::string_view received) {
  if (received.empty()) return Progress{std::nullopt, ShortestV1Header};
  if (StartsLike(received, V2Signature)) {
    if (received.size() < V2Signature.size())
      return Progress{std::nullopt, V2FixedPart - received.size()};
    return ParseV2(received);
  }
  if (StartsLike(received, V1Prefix)) {
    if (received.size() < V1Prefix.size())
      return Progress{std::nullopt, ShortestV1Header - received.size()};
    return ParseV1(received);
  }
  return Malformed("no PROXY protocol header");
}

}  // namespace quarl::proxy_protocol
