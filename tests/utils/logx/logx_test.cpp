#include "utils/logx/logx.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <regex>
#include <thread>
#include <utility>

namespace quarl::logx {
namespace {

using namespace std::chrono_literals;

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

// A pipe whose buffer is one page, so that a few lines fill it while nobody reads.
struct SmallPipe {
  SmallPipe() {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    readEnd = ends[0];
    writeEnd = ends[1];
    ::fcntl(writeEnd, F_SETPIPE_SZ, 4096);
  }
  ~SmallPipe() {
    ::close(readEnd);
    if (writeEnd >= 0) ::close(writeEnd);
  }
  // Fills the pipe, so that the next write blocks.
  void Fill() {
    const int size = ::fcntl(writeEnd, F_GETPIPE_SZ);
    const std::string filler = std::string(static_cast<std::size_t>(size) - 1, 'f') + "\n";
    EXPECT_EQ(::write(writeEnd, filler.data(), filler.size()), size);
  }
  // What arrives until `text` is in it (with no text: the end) or nothing came for `quiet`.
  std::string ReadUntil(const std::string& text, std::chrono::milliseconds quiet = 5s) {
    std::string got;
    char chunk[65536];
    while (text.empty() || got.find(text) == std::string::npos) {
      pollfd ready{readEnd, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(quiet.count())) != 1) break;
      const ssize_t n = ::read(readEnd, chunk, sizeof chunk);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  }
  int readEnd = -1;
  int writeEnd = -1;
};

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(QueuedSink, AppendsReturnWhileTheOutputIsStuckAndDropsAreCountedAndToldOnce) {
  SmallPipe pipe;
  pipe.Fill();
  QueuedSink sink(pipe.writeEnd, 16384);
  const std::uint64_t droppedBefore = LinesDropped();
  const std::string line = std::string(99, 'x') + "\n";
  constexpr int Lines = 2000;
  // Nobody reads: the writer is stuck from its first write on, the callers never are.
  std::promise<void> appended;
  auto done = appended.get_future();
  std::thread caller([&] {
    for (int i = 0; i < Lines; ++i) sink.WriteLine(line);
    appended.set_value();
  });
  const bool returned = done.wait_for(10s) == std::future_status::ready;
  if (!returned) caller.detach();
  ASSERT_TRUE(returned) << "an append waited for the descriptor";
  caller.join();
  const std::uint64_t dropped = sink.Dropped();
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, static_cast<std::uint64_t>(Lines));
  EXPECT_EQ(LinesDropped() - droppedBefore, dropped);

  // Read: each time the writer catches up it says how many it dropped since it last did, after
  // the lines it kept, so every drop is told once and the last line tells the last of them.
  std::thread reader;
  std::string out;
  reader = std::thread([&] { out = pipe.ReadUntil(""); });
  EXPECT_TRUE(sink.Close(10s));
  ::close(std::exchange(pipe.writeEnd, -1));
  reader.join();
  const std::regex report(R"(log: (\d+) lines dropped: the output could not keep up\n)");
  std::uint64_t told = 0;
  std::size_t reports = 0;
  std::smatch last;
  for (std::sregex_iterator it(out.begin(), out.end(), report), end; it != end; ++it) {
    told += std::stoull((*it)[1]);
    ++reports;
    last = *it;
  }
  EXPECT_EQ(told, dropped);
  EXPECT_GE(reports, 1u);
  EXPECT_EQ(Occurrences(out, line), Lines - dropped);
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.suffix().length(), 0) << "the last report comes after every line kept";
}

TEST(QueuedSink, CloseGivesUpOnAStuckOutputAndLaterLinesAreDropped) {
  SmallPipe pipe;
  pipe.Fill();
  QueuedSink sink(pipe.writeEnd);
  const std::string line = std::string(999, 'y') + "\n";
  for (int i = 0; i < 100; ++i) sink.WriteLine(line);
  EXPECT_FALSE(sink.Close(100ms)) << "nobody read, yet everything was written";
  const std::uint64_t dropped = sink.Dropped();
  sink.WriteLine(line);
  EXPECT_EQ(sink.Dropped(), dropped + 1);
  // The writer left behind ends when its writes fail once the reading end is closed (EPIPE);
  // its descriptor stays open until then, so that no other file can take its number.
  pipe.writeEnd = -1;
}

TEST(LimitedLines, EachKindGetsItsOwnSecondAndTheRestAreCountedInTheNextOne) {
  auto capture = std::make_shared<testing::LogCapture>();
  Logger logger("T", capture);
  const Event flood{"test.flood", Level::Warn, "flood"};
  const Event other{"test.other", Level::Warn, "other"};
  for (int i = 0; i < 50; ++i) logger.LogLimited(flood, {}, "flood {}", i);
  for (int i = 0; i < 5; ++i) logger.LogLimited(other, {}, "other {}", i);
  logger.Log(flood, {}, "not limited");
  EXPECT_EQ(capture->Count(": flood "), static_cast<std::size_t>(LimitedLinesPerSecond));
  EXPECT_EQ(capture->Count(": flood 19\n"), 1u);
  EXPECT_EQ(capture->Count(": flood 20\n"), 0u);
  EXPECT_EQ(capture->Count(": other "), 5u);
  EXPECT_EQ(capture->Count("not limited"), 1u);
  EXPECT_EQ(capture->Count("suppressed"), 0u) << "nothing to report within the second";

  // In a later second the first line of the kind comes after the count of what was left out:
  // the 30 above and the later ones that still fell in the first second.
  int laterCalls = 0;
  while (laterCalls < 40 && capture->Count("suppressed") == 0) {
    std::this_thread::sleep_for(50ms);
    logger.LogLimited(flood, {}, "later {}", laterCalls++);
  }
  const std::string summary = fmt::format(
      "log: {} \"test.flood\" lines suppressed: at most 20 a second of a kind are written\n",
      30 + laterCalls - 1);
  const auto lines = capture->Lines();
  auto at = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(summary) != std::string::npos;
  });
  ASSERT_NE(at, lines.end()) << lines.back();
  ASSERT_NE(at + 1, lines.end());
  EXPECT_NE((at + 1)->find(fmt::format(": later {}\n", laterCalls - 1)), std::string::npos)
      << *(at + 1);
  EXPECT_EQ(capture->Count("suppressed"), 1u);
  EXPECT_EQ(capture->Count("\"test.other\""), 0u) << "none of the other kind was left out";
}

}  // namespace
}  // namespace quarl::logx
