#include "http/bearer.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

namespace quarl::http {
namespace {

TEST(BearerTest, Base64UrlDecodesEveryTailLengthAndRefusesOtherText) {
  const struct {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"YQ", "a"},
      {"YWI", "ab"},
      {"YWJj", "abc"},
      {"-_-_", "\xfb\xff\xbf"},
      {"AAA", std::string(2, '\0')},
      {"YWJjZ", std::nullopt},  // one character past a group is no byte
      {"YQ==", std::nullopt},   // padding is not part of base64url
      {"a+b/", std::nullopt},   // the standard alphabet's own characters
      {"YW Jj", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBase64Url(c.text), c.bytes) << c.text;
}

TEST(BearerTest, NewSecretsAreFreshBase64UrlOf256Bits) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const auto secret = NewSecret();
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->size(), 43u);
    const auto bytes = DecodeBase64Url(*secret);
    ASSERT_TRUE(bytes) << *secret;
    EXPECT_EQ(bytes->size(), 32u);
    seen.insert(*secret);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace quarl::http
