#include "utils/utf8/utf8.h"

#include <gtest/gtest.h>

namespace quarl::utf8 {
namespace {

constexpr std::string_view Bad = ReplacementChar;

TEST(Utf8, TellsWellFormedTextFromEveryKindOfFault) {
  struct Case {
    std::string_view text;
    bool valid;
    std::string replaced;
  };
  const std::string bad(Bad);
  // Replacement goes byte by byte, not once per broken sequence: E4 B8 lacks its third byte and
  // gives two marks, and F5 80 80 80 x gives four and keeps the x.
  const Case cases[] = {
      {"", true, ""},
      {"ok é 中 😀", true, "ok é 中 😀"},
      {"\xE4\xB8", false, bad + bad},                             // truncated sequence
      {"\xC0\xAF", false, bad + bad},                             // overlong '/'
      {"\xE0\x80\xAF", false, bad + bad + bad},                   // overlong, three bytes
      {"\xED\xA0\x80", false, bad + bad + bad},                   // surrogate U+D800
      {"\xF5\x80\x80\x80x", false, bad + bad + bad + bad + "x"},  // above U+10FFFF
      {"\xF4\x90\x80\x80", false, bad + bad + bad + bad},         // U+110000
      {"\x80", false, bad},                                       // lone continuation byte
      {"a\xFF"
       "b",
       false, "a" + bad + "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValid(c.text), c.valid) << testing::PrintToString(c.text);
    EXPECT_EQ(ToValid(c.text), c.replaced) << testing::PrintToString(c.text);
  }
}

TEST(Utf8, TruncatesOnlyBetweenWholeCharacters) {
  struct Case {
    std::string_view text;
    std::size_t most;
    std::string kept;
  };
  const Case cases[] = {
      {"refused", 123, "refused"},
      {"refused", 3, "ref"},
      {"a\xC3\xA9", 2, "a"},  // é does not fit whole
      {"a\xC3\xA9", 3, "a\xC3\xA9"},
      {"\xF0\x9F\x98\x80x", 3, ""},  // 😀 is four bytes
      {"a\xFF", 3, "a"},             // the replacement for the bad byte is three bytes
      {"a\xFF", 4, std::string("a") + std::string(Bad)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TruncateValid(c.text, c.most), c.kept) << testing::PrintToString(c.text) << c.most;
  }
}

}  // namespace
}  // namespace quarl::utf8
