#include "utils/base64/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quarl::utils {
namespace {

using Alphabet = Base64Alphabet;

struct Case {
  Alphabet alphabet;
  std::string text;
  std::optional<std::string> bytes;  // nothing: the text is refused
};

TEST(Base64, EncodesRfc4648VectorsInBothAlphabets) {
  // RFC 4648 section 10, and bytes whose encoding differs between the alphabets.
  const Case cases[] = {
      {Alphabet::Standard, "", ""},
      {Alphabet::Standard, "Zg==", "f"},
      {Alphabet::Standard, "Zm8=", "fo"},
      {Alphabet::Standard, "Zm9v", "foo"},
      {Alphabet::Standard, "Zm9vYg==", "foob"},
      {Alphabet::Standard, "Zm9vYmE=", "fooba"},
      {Alphabet::Standard, "Zm9vYmFy", "foobar"},
      {Alphabet::Standard, "+/+/", "\xfb\xff\xbf"},
      {Alphabet::Url, "", ""},
      {Alphabet::Url, "Zg", "f"},
      {Alphabet::Url, "Zm8", "fo"},
      {Alphabet::Url, "Zm9vYmFy", "foobar"},
      {Alphabet::Url, "-_-_", "\xfb\xff\xbf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(*c.bytes, c.alphabet), c.text) << c.text;
    EXPECT_EQ(DecodeBase64(c.text, c.alphabet), c.bytes) << c.text;
  }
}

TEST(Base64, DecodesOnlyTextOfItsAlphabet) {
  const Case cases[] = {
      // The standard alphabet: whole padded groups, canonical, nothing else.
      {Alphabet::Standard, "abc", std::nullopt},         // not whole groups
      {Alphabet::Standard, "Zg", std::nullopt},          // padding missing
      {Alphabet::Standard, "Zg=", std::nullopt},         // padding short
      {Alphabet::Standard, "Z===", std::nullopt},        // too much padding
      {Alphabet::Standard, "====", std::nullopt},        // padding alone
      {Alphabet::Standard, "Zg==Zg==", std::nullopt},    // padding inside
      {Alphabet::Standard, "Z=g=", std::nullopt},        // padding between characters
      {Alphabet::Standard, "Zh==", std::nullopt},        // bits after the last byte
      {Alphabet::Standard, "Zm9=", std::nullopt},        // bits after the last byte
      {Alphabet::Standard, "a#c=", std::nullopt},        // a character of no alphabet
      {Alphabet::Standard, "-_-_", std::nullopt},        // the Url alphabet's own characters
      {Alphabet::Standard, "Zm9v\n", std::nullopt},      // a line end
      {Alphabet::Standard, " Zm9v", std::nullopt},       // a leading blank
      {Alphabet::Standard, "Zm9v ", std::nullopt},       // a trailing blank
      {Alphabet::Standard, "Zm 9v", std::nullopt},       // a blank inside
      {Alphabet::Standard, "Zm9v\tYmFy", std::nullopt},  // a tab inside
      {Alphabet::Standard, std::string("Zm9\0", 4), std::nullopt},
      // The Url alphabet: no padding; stray bits after the last byte are let through.
      {Alphabet::Url, "YQ", "a"},
      {Alphabet::Url, "YR", "a"},
      {Alphabet::Url, "YWI", "ab"},
      {Alphabet::Url, "YWJj", "abc"},
      {Alphabet::Url, "AAA", std::string(2, '\0')},
      {Alphabet::Url, "YWJjZ", std::nullopt},  // one character past a group is no byte
      {Alphabet::Url, "YQ==", std::nullopt},   // this alphabet has no padding
      {Alphabet::Url, "YQ=", std::nullopt},
      {Alphabet::Url, "a+b/", std::nullopt},  // the standard alphabet's own characters
      {Alphabet::Url, "YW Jj", std::nullopt},
      {Alphabet::Url, "YWJj\n", std::nullopt},
      {Alphabet::Url, " YWJj", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBase64(c.text, c.alphabet), c.bytes) << c.text;
}

TEST(Base64, EveryByteStringRoundTrips) {
  std::string bytes;
  for (int length = 0; length < 70; ++length) {
    for (auto alphabet : {Alphabet::Standard, Alphabet::Url}) {
      const std::string text = EncodeBase64(bytes, alphabet);
      EXPECT_EQ(DecodeBase64(text, alphabet), bytes) << text;
    }
    bytes.push_back(static_cast<char>(length * 37 + 200));
  }
}

}  // namespace
}  // namespace quarl::utils
