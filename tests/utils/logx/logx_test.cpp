/*
 * Checks the shape of a log line, from the prefix glued to the date through to the single closing
 * newline, and that lines keep it under load. FormatLine is called directly with fixed input; the
 * Logger tests print through NewGeneraLog and read the result from the log capture, which they
 * clear first because they count its lines.
 */
#include "utils/logx/logx.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <regex>

namespace quarl::logx {
namespace {

TEST(LogLine, LayoutGluesPrefixToDateAndNamesTheSourceLine) {
  // 2026-12-15 13:05:09 UTC, formatted in local time: check the shape, not the zone.
  const std::string line =
      FormatLine("websocket", 1797339909, "/a/b/listener.cpp", 42, "监听端口: 0");
  EXPECT_TRUE(std::regex_match(
      line, std::regex(
                R"(websocket\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} listener\.cpp:42: 监听端口: 0\n)")))
      << line;
}

TEST(LogLine, NewlineIsAddedOnlyWhenMissing) {
  EXPECT_EQ(FormatLine("p", 0, "f.cpp", 1, "done\n").back(), '\n');
  EXPECT_EQ(FormatLine("p", 0, "f.cpp", 1, "done\n").find("\n\n"), std::string::npos);
  const std::string empty = FormatLine("p", 0, "f.cpp", 7, "");
  EXPECT_TRUE(
      std::regex_match(empty, std::regex(R"(p\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} f\.cpp:7: \n)")))
      << empty;
}

TEST(Logger, PrintfFillsPlaceholdersAndReportsTheCallSite) {
  testing::Logs().Clear();
  auto logger = NewGeneraLog("WSServer");
  logger->Printf("未知头部协议: {}", -1);
  // Must stay directly below the Printf call, whose line number it works out.
  const int expectedLine = __LINE__ - 1;
  auto lines = testing::Logs().Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The 2 is the first digit of the year, so no space may follow the prefix.
  EXPECT_EQ(lines[0].rfind("WSServer2", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(fmt::format("logx_test.cpp:{}: 未知头部协议: -1\n", expectedLine)),
            std::string::npos)
      << lines[0];
}

TEST(Logger, ConcurrentLinesNeverMix) {
  testing::Logs().Clear();
  auto logger = NewGeneraLog("T");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        logger->Printf("{}", std::string(100, static_cast<char>('a' + t)));
    });
  }
  for (auto& th : threads) th.join();
  auto lines = testing::Logs().Lines();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) {
    // A line made of two threads' letters matches none of the four runs.
    EXPECT_TRUE(std::regex_search(l, std::regex(R"(: (a{100}|b{100}|c{100}|d{100})\n$)"))) << l;
  }
}

}  // namespace
}  // namespace quarl::logx
