/*
 * Pins down the exact text EncodeJson writes for a Boost.JSON value. One table pairs values with
 * their expected output, covering escapes, repair of bad UTF-8 and the spelling of numbers; a
 * second test parses written doubles back to see that no precision is lost.
 */
#include "http/json.h"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quarl::http {
namespace {

namespace json = boost::json;

struct EncodeCase {
  const char* name;
  json::value value;
  std::string expected;
};

TEST(EncodeJson, WritesCompactSafeText) {
  // The expected strings leave out the closing newline, which the loop adds. Repair works per bad
  // byte: the five bytes C0 AF ED A0 80 become five U+FFFD characters, not two.
  const EncodeCase cases[] = {
      {"key order kept", json::object{{"status", "error"}, {"message", "x"}, {"data", nullptr}},
       R"({"status":"error","message":"x","data":null})"},
      {"html characters", json::value("<a href='x'>&</a>"),
       R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"line separators",
       json::value("a\xE2\x80\xA8"
                   "b\xE2\x80\xA9"),
       R"("a\u2028b\u2029")"},
      {"controls", json::value(std::string("\n\r\t\x01\x1f\x7f", 6)),
       "\"\\n\\r\\t\\u0001\\u001f\x7f\""},
      {"quote and backslash", json::value("\"\\/"), R"("\"\\/")"},
      {"valid multibyte kept", json::value("删除成功 😀"), "\"删除成功 😀\""},
      {"invalid bytes replaced",
       json::value("a\xFF"
                   "b\xC3"),
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\""},
      {"overlong and surrogate", json::value("\xC0\xAF\xED\xA0\x80"),
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"numbers",
       json::array{std::int64_t{-9223372036854775807LL - 1}, std::uint64_t{18446744073709551615ULL},
                   0.1, 1.5e300, 1e-7, 100.0, -0.0},
       "[-9223372036854775808,18446744073709551615,0.1,1.5e+300,1e-7,100,-0]"},
      {"empty array and object", json::object{{"a", json::array{}}, {"b", json::object{}}},
       R"({"a":[],"b":{}})"},
      {"escaped keys", json::object{{"<k>", true}}, R"({"\u003ck\u003e":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeJson(c.value), c.expected + "\n") << c.name;
  }
}

TEST(EncodeJson, DoublesRoundTrip) {
  for (const double d :
       {0.1, 1.0 / 3, 2.5e-8, 123456789.125, 1e21, 5e-324, 1.7976931348623157e308}) {
    const std::string text = EncodeJson(json::value(d));
    // as_double throws if the text parsed as an integer, so a value like 100.0, written as 100 in
    // the table above, could not be used here.
    EXPECT_EQ(json::parse(text).as_double(), d) << text;
  }
  // JSON has no spelling for NaN, so it is written as null.
  EXPECT_EQ(EncodeJson(json::value(std::numeric_limits<double>::quiet_NaN())), "null\n");
}

}  // namespace
}  // namespace quarl::http
