#include "utils/duration/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quarl::utils {
namespace {

using namespace std::chrono_literals;

TEST(Duration, ReadsSecondsMillisecondsAndMinutes) {
  const struct {
    std::string text;
    std::chrono::milliseconds expected;
  } cases[] = {
      {"0", 0ms},
      {"30", 30s},  // a bare number is seconds
      {"30s", 30s},
      {"500ms", 500ms},
      {"2m", 2min},
      {"007s", 7s},
      {"1000000000", 1'000'000'000s},  // the largest number taken
      {"1000000000m", 1'000'000'000min},
  };
  for (const auto& c : cases) {
    auto [duration, error] = ParseDuration(c.text);
    EXPECT_FALSE(error) << c.text << ": " << error.Message();
    EXPECT_EQ(duration, c.expected) << c.text;
  }
}

TEST(Duration, RefusesOtherTextNamingIt) {
  const std::string cases[] = {
      "",
      "s",
      "ms",
      "-5s",
      "+5s",
      " 5s",
      "5 s",
      "5s ",
      "5S",
      "5h",
      "5sec",
      "1.5s",
      "5ms5",
      "1000000001",            // beyond the largest number taken
      "99999999999999999999",  // beyond any 64-bit number
      "1e3",
  };
  for (const auto& text : cases) {
    auto [duration, error] = ParseDuration(text);
    EXPECT_TRUE(error) << text;
    EXPECT_EQ(error.Message(), "bad duration '" + text + "'");
    EXPECT_EQ(duration, 0ms) << text;
  }
}

}  // namespace
}  // namespace quarl::utils
