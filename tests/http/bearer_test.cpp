/*
 * Draws 100 secrets and checks that each decodes to 32 bytes and that no two are equal.
 */
#include "http/bearer.h"

#include "utils/base64/base64.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quarl::http {
namespace {

TEST(BearerTest, NewSecretsAreFreshBase64UrlOf256Bits) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const auto secret = NewSecret();
    ASSERT_TRUE(secret);
    // 256 bits at 6 per character, rounded up, without padding.
    EXPECT_EQ(secret->size(), 43u);
    const auto bytes = utils::DecodeBase64(*secret, utils::Base64Alphabet::Url);
    ASSERT_TRUE(bytes) << *secret;
    EXPECT_EQ(bytes->size(), 32u);
    seen.insert(*secret);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace quarl::http
