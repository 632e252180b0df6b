/*
 * Feeds Parse complete, truncated and malformed PROXY protocol headers of both versions. A
 * complete one must give its exact length and source, a truncated one a number of bytes still to
 * read, and a malformed one an error without a header. V2 builds the binary form from its parts,
 * so that a case can spoil one field and keep the rest consistent.
 */
#include "proxy_protocol/parser.h"

#include "stream/stream_conn.h"

#include <gtest/gtest.h>

#include <string>

namespace quarl::proxy_protocol {
namespace {

// The length field is taken from the block given, high byte first, so 216 becomes 0x00 0xd8. A
// block that is too short for its family is therefore announced as such and does not look like a
// truncated header.
std::string V2(int command, int familyTransport, std::string block) {
  std::string out(V2Signature);
  out.push_back(static_cast<char>(0x20 | command));
  out.push_back(static_cast<char>(familyTransport));
  out.push_back(static_cast<char>(block.size() >> 8));
  out.push_back(static_cast<char>(block.size() & 0xff));
  return out + block;
}

const std::string V4Block("\xc0\x00\x02\x0a\x7f\x00\x00\x05\xc7\x38\x1f\x90", 12);

struct ValidCase {
  const char* name;
  std::string header;
  std::optional<std::string> source;  // "address:port", none when the peer's own stands
};

TEST(ProxyHeaderParser, ReadsEveryValidFormAndStopsAtItsEnd) {
  // Additional fields after the addresses belong to the header: the TLV case has a block of 12+4 =
  // 16 bytes, and its length must cover them. Forms without a usable IP address succeed but leave
  // the source empty.
  const ValidCase cases[] = {
      {"v1 TCP4", "PROXY TCP4 192.0.2.10 127.0.0.5 51000 8080\r\n", "192.0.2.10:51000"},
      {"v1 TCP6", "PROXY TCP6 2001:db8::1 ::1 443 80\r\n", "[2001:db8::1]:443"},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", std::nullopt},
      {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ::1 ::1 1 2\r\n", std::nullopt},
      {"v2 PROXY INET stream", V2(1, 0x11, V4Block), "192.0.2.10:51000"},
      {"v2 PROXY INET with a TLV", V2(1, 0x11, V4Block + std::string("\x04\x00\x01x", 4)),
       "192.0.2.10:51000"},
      {"v2 LOCAL (a health check)", V2(0, 0x00, ""), std::nullopt},
      {"v2 PROXY UNSPEC", V2(1, 0x00, ""), std::nullopt},
      {"v2 PROXY UNIX", V2(1, 0x31, std::string(216, '\0')), std::nullopt},
  };
  for (const auto& c : cases) {
    // What follows the header is never part of it.
    const std::string received = c.header + "GET / HTTP/1.1\r\n";
    auto [progress, error] = Parse(received);
    ASSERT_FALSE(error) << c.name << ": " << error.Message();
    ASSERT_TRUE(progress.header) << c.name;
    EXPECT_EQ(progress.header->length, c.header.size()) << c.name;
    const auto& source = progress.header->source;
    EXPECT_EQ(source ? std::optional(stream::FormatEndpoint(*source)) : std::nullopt, c.source)
        << c.name;
  }
}

TEST(ProxyHeaderParser, ATruncatedHeaderAsksForMoreButNeverBeyondItsEnd) {
  // Asking for too much would leave a reader waiting for bytes the peer need not send. "PROXY
  // UNKNOWN" and its line end are 15 bytes, so after a cut at 10 the answer must be from 1 to 5.
  for (const std::string& header : {std::string("PROXY TCP4 192.0.2.10 127.0.0.5 51000 8080\r\n"),
                                    std::string("PROXY UNKNOWN\r\n"), V2(1, 0x11, V4Block)}) {
    for (std::size_t cut = 0; cut < header.size(); ++cut) {
      auto [progress, error] = Parse(header.substr(0, cut));
      ASSERT_FALSE(error) << cut << ": " << error.Message();
      ASSERT_FALSE(progress.header) << cut;
      EXPECT_GE(progress.more, 1u);
      EXPECT_LE(cut + progress.more, header.size()) << "cut at " << cut;
    }
  }
}

// Works on its own copy; `at` must be inside the string.
std::string WithByte(std::string bytes, std::size_t at, char value) {
  bytes[at] = value;
  return bytes;
}

struct BadCase {
  const char* name;
  std::string received;
};

TEST(ProxyHeaderParser, RefusesWhatCannotBeAHeader) {
  // The limits are met from just outside: 11 bytes for an INET block of 12, 35 for an INET6 block
  // of 36. "PROXY UNKNOWN " is 14 bytes, so 92 more and the line end make 108, one beyond 107;
  // with 100 more and no line end, 114 bytes are already too many. Byte 12 follows the signature
  // and holds the version in its upper half.
  const BadCase cases[] = {
      {"an HTTP request", "GET / HTTP/1.1\r\n"},
      {"a TLS hello", std::string("\x16\x03\x01\x02\x00", 5)},
      {"a v2 signature cut wrong", std::string("\r\n\r\n\0\r\nQUIT!", 12)},
      {"v2 with version 1", WithByte(V2(1, 0x11, V4Block), 12, 0x11)},
      {"v2 command 2", V2(2, 0x11, V4Block)},
      {"v2 family 4", V2(1, 0x41, V4Block)},
      {"v2 INET block too short", V2(1, 0x11, V4Block.substr(0, 11))},
      {"v2 INET6 block too short", V2(1, 0x21, std::string(35, '\0'))},
      {"v2 longer than accepted", V2(1, 0x11, std::string(LongestV2Header, '\0'))},
      {"v1 lower case", "PROXY tcp4 1.2.3.4 1.2.3.4 1 2\r\n"},
      {"v1 TCP4 with IPv6", "PROXY TCP4 ::1 ::1 1 2\r\n"},
      {"v1 port beyond 65535", "PROXY TCP4 1.2.3.4 1.2.3.4 65536 2\r\n"},
      {"v1 port with a leading zero", "PROXY TCP4 1.2.3.4 1.2.3.4 01 2\r\n"},
      {"v1 two spaces", "PROXY TCP4 1.2.3.4  1.2.3.4 1 2\r\n"},
      {"v1 a word missing", "PROXY TCP4 1.2.3.4 1.2.3.4 1\r\n"},
      {"v1 a word too many", "PROXY TCP4 1.2.3.4 1.2.3.4 1 2 3\r\n"},
      {"v1 longer than 107 bytes", std::string("PROXY UNKNOWN ").append(100, 'x')},
      {"v1 ending just beyond 107 bytes", std::string("PROXY UNKNOWN ").append(92, 'x') + "\r\n"},
  };
  for (const auto& c : cases) {
    auto [progress, error] = Parse(c.received);
    EXPECT_TRUE(error) << c.name;
    EXPECT_FALSE(progress.header) << c.name;
  }
}

}  // namespace
}  // namespace quarl::proxy_protocol
