/*
 * Checks the PROXY protocol headers that V1Header and V2Header write, first byte for byte against
 * literals, then by feeding them to Parse and comparing the addresses that come back. The literals
 * catch an error that writer and parser might share, and the round trip covers what a receiver
 * would read.
 */
#include "proxy_protocol/header.h"
#include "proxy_protocol/parser.h"

#include <gtest/gtest.h>

#include <string>

namespace quarl::proxy_protocol {
namespace {

using asio::ip::make_address;
using asio::ip::tcp;

tcp::endpoint At(const char* address, unsigned short port) {
  return {make_address(address), port};
}

// Takes ints, so that values above 127 such as 0xc7 can be written without a cast at each place.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

const std::string Signature(V2Signature);

struct WriterCase {
  const char* name;
  std::string written;
  std::string expected;
};

TEST(ProxyHeaderWriter, WritesTheExactBytesOfEachVersionAndFamily) {
  const auto v4s = At("192.0.2.10", 51000), v4d = At("127.0.0.5", 8080);
  const auto v6s = At("2001:db8::1", 443), v6d = At("::1", 0x1234);
  // In version 2 the two bytes before the addresses are the block's length, high byte first:
  // 4+4+2+2 = 12 for IPv4 and 16+16+2+2 = 36 for IPv6. Ports are also high byte first, so 51000 is
  // 0xc7 0x38 and 8080 is 0x1f 0x90. Version 1 writes them in decimal, which turns 0x1234 into
  // 4660.
  const WriterCase cases[] = {
      {"v1 IPv4", V1Header(v4s, v4d), "PROXY TCP4 192.0.2.10 127.0.0.5 51000 8080\r\n"},
      {"v1 IPv6", V1Header(v6s, v6d), "PROXY TCP6 2001:db8::1 ::1 443 4660\r\n"},
      {"v1 mixed families as IPv6", V1Header(v4s, v6d),
       "PROXY TCP6 ::ffff:192.0.2.10 ::1 51000 4660\r\n"},
      {"v1 IPv4-mapped as IPv4", V1Header(At("::ffff:10.1.2.3", 7), v4d),
       "PROXY TCP4 10.1.2.3 127.0.0.5 7 8080\r\n"},
      {"v2 stream IPv4", V2Header(Transport::Stream, v4s, v4d),
       Signature + Bytes({0x21, 0x11, 0, 12, 192, 0, 2, 10, 127, 0, 0, 5, 0xc7, 0x38, 0x1f, 0x90})},
      {"v2 datagram IPv4", V2Header(Transport::Datagram, v4s, v4d),
       Signature + Bytes({0x21, 0x12, 0, 12, 192, 0, 2, 10, 127, 0, 0, 5, 0xc7, 0x38, 0x1f, 0x90})},
      {"v2 stream IPv6", V2Header(Transport::Stream, v6s, v6d),
       Signature + Bytes({0x21, 0x21, 0, 36, 0x20, 0x01, 0x0d, 0xb8, 0,    0,    0,    0,   0, 0,
                          0,    0,    0, 0,  0,    1,    0,    0,    0,    0,    0,    0,   0, 0,
                          0,    0,    0, 0,  0,    0,    0,    1,    0x01, 0xbb, 0x12, 0x34})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.name;
}

TEST(ProxyHeaderWriter, WhatItWritesParsesBackToTheSameAddresses) {
  const tcp::endpoint pairs[][2] = {{At("192.0.2.10", 51000), At("127.0.0.5", 8080)},
                                    {At("2001:db8::1", 443), At("::1", 65535)}};
  for (const auto& pair : pairs) {
    for (const auto& header :
         {V1Header(pair[0], pair[1]), V2Header(Transport::Stream, pair[0], pair[1])}) {
      auto [progress, error] = Parse(header);
      ASSERT_FALSE(error) << error.Message();
      ASSERT_TRUE(progress.header);
      EXPECT_EQ(progress.header->length, header.size());
      // An absent source is unequal to the endpoint, so this also proves that the parser reported
      // one.
      EXPECT_EQ(progress.header->source, pair[0]);
      EXPECT_EQ(progress.header->destination, pair[1]);
    }
  }
}

}  // namespace
}  // namespace quarl::proxy_protocol
