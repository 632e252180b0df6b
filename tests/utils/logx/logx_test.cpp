#include "utils/logx/logx.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <regex>
#include <thread>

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
  const int expectedLine = __LINE__ - 1;
  auto lines = testing::Logs().Lines();
  ASSERT_EQ(lines.size(), 1u);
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
    EXPECT_TRUE(std::regex_search(l, std::regex(R"(: (a{100}|b{100}|c{100}|d{100})\n$)"))) << l;
  }
}

// Restores the text format however a test ends.
struct JsonFormat {
  JsonFormat() { SetFormat(Format::Json); }
  ~JsonFormat() { SetFormat(Format::Text); }
};

const Event RelayClosed{"relay.closed", Level::Info, "relay closed"};

TEST(EventLine, OneCallWritesTheTextLineOrAnObjectWithTheEventAndItsFields) {
  testing::Logs().Clear();
  auto logger = NewGeneraLog("quarl-client ");
  logger->Log(RelayClosed, {{"conn", 7}, {"bytes", 1024}}, "复制完成: {}byte", 1024);
  const int textLine = __LINE__ - 1;
  {
    JsonFormat json;
    logger->Log(RelayClosed, {{"conn", 7}, {"bytes", 1024}, {"message", "not this"}},
                "复制完成: {}byte", 1024);
  }
  const int jsonLine = __LINE__ - 3;
  auto lines = testing::Logs().Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(fmt::format("logx_test.cpp:{}: 复制完成: 1024byte\n", textLine)),
            std::string::npos)
      << lines[0];
  ASSERT_EQ(lines[1].back(), '\n');
  EXPECT_EQ(lines[1].find('\n'), lines[1].size() - 1) << "one object per line";
  const auto object = boost::json::parse(lines[1]).as_object();
  EXPECT_EQ(object.at("level"), "info");
  EXPECT_EQ(object.at("logger"), "quarl-client");
  EXPECT_EQ(object.at("source").as_string(), fmt::format("logx_test.cpp:{}", jsonLine));
  EXPECT_EQ(object.at("event"), "relay.closed");
  EXPECT_EQ(object.at("message"), "relay closed");
  EXPECT_EQ(object.at("conn"), 7);
  EXPECT_EQ(object.at("bytes"), 1024);
  EXPECT_TRUE(std::regex_match(std::string(object.at("time").as_string()),
                               std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)")))
      << object.at("time");
}

TEST(EventLine, PlainLinesBecomeInfoObjectsWithTheTextAsMessage) {
  testing::Logs().Clear();
  auto logger = NewGeneraLog("websocket");
  {
    JsonFormat json;
    logger->Printf("监听端口: {}\n", 8080);
  }
  auto lines = testing::Logs().Lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto object = boost::json::parse(lines[0]).as_object();
  EXPECT_EQ(object.at("message"), "监听端口: 8080");
  EXPECT_EQ(object.at("level"), "info");
  EXPECT_FALSE(object.contains("event"));
}

TEST(EventLine, TimeIsUtcWithMilliseconds) {
  const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797339909042));
  const auto object =
      boost::json::parse(FormatJsonLine("p", when, "/x/f.cpp", 3, Level::Error, "", "m", {}))
          .as_object();
  EXPECT_EQ(object.at("time"), "2026-12-15T13:05:09.042Z");
  EXPECT_EQ(object.at("level"), "error");
  EXPECT_EQ(object.at("source"), "f.cpp:3");
}

TEST(EventLine, FormatNamesAreTextAndJsonOnly) {
  EXPECT_EQ(ParseFormat("text"), Format::Text);
  EXPECT_EQ(ParseFormat("json"), Format::Json);
  for (const char* name : {"", "JSON", "logfmt", "json "}) EXPECT_FALSE(ParseFormat(name)) << name;
}

}  // namespace
}  // namespace quarl::logx
