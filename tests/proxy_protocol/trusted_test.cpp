/*
 * Parses lists of proxy addresses and blocks, then checks membership and the choice of client
 * address from a forwarded-for list. That choice starts at the connected peer and walks the list
 * from its right end for as long as the hops are trusted.
 */
#include "proxy_protocol/trusted.h"

#include <gtest/gtest.h>

namespace quarl::proxy_protocol {
namespace {

using asio::ip::make_address;

TEST(TrustedProxies, MatchesAddressesAndBlocksOfBothFamilies) {
  auto [trusted, error] = TrustedProxies::Parse(" 127.0.0.8, 10.0.0.0/8,fd00::/8 , ::1");
  ASSERT_FALSE(error) << error.Message();
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.8", true},
      {"127.0.0.9", false},
      {"10.200.3.4", true},
      {"11.0.0.1", false},
      {"::ffff:10.1.1.1", true},
      {"fd12::5", true},
      {"fe80::1", false},
      {"::1", true},
      {"::2", false},
  };
  for (const auto& [address, expected] : cases) {
    EXPECT_EQ(trusted.Contains(make_address(address)), expected) << address;
  }
}

TEST(TrustedProxies, RefusesEntriesThatAreNeitherAddressNorBlock) {
  // The prefixes 33 and 129 are one beyond the widths of 32 and 128 bits.
  for (const char* list : {"10.0.0.1,nope", "10.0.0.0/33", "fd00::/129", "10.0.0.0/", "1.2.3"}) {
    auto [trusted, error] = TrustedProxies::Parse(list);
    EXPECT_TRUE(error) << list;
  }
  auto [nothing, error] = TrustedProxies::Parse("");
  EXPECT_FALSE(error);
  EXPECT_TRUE(nothing.Empty());
}

TEST(TrustedProxies, TakesTheRightMostUntrustedHopOfForwardedFor) {
  auto [trusted, error] = TrustedProxies::Parse("127.0.0.8,10.0.0.0/8");
  ASSERT_FALSE(error);
  struct Case {
    const char* peer;
    const char* forwardedFor;
    const char* client;
  } const cases[] = {
      {"127.0.0.9", "192.0.2.1", "127.0.0.9"},  // an untrusted peer names nobody
      {"127.0.0.8", "192.0.2.1", "192.0.2.1"},  // one trusted hop
      {"127.0.0.8", "198.51.100.7, 192.0.2.1, 10.1.1.1", "192.0.2.1"},  // spoofed left part
      {"127.0.0.8", "10.2.2.2, 10.1.1.1", "10.2.2.2"},   // all trusted: the left-most
      {"127.0.0.8", "192.0.2.1, garbage", "127.0.0.8"},  // the trusted hop's own word ends
      {"127.0.0.8", "", "127.0.0.8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trusted.ClientOf(make_address(c.peer), c.forwardedFor), make_address(c.client))
        << c.peer << " / " << c.forwardedFor;
  }
}

}  // namespace
}  // namespace quarl::proxy_protocol
