#include "management/request_log.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <regex>

namespace quarl::management {
namespace {

using namespace std::chrono_literals;
using http::Request;
namespace beast_http = http::beast_http;

// Only status and latency vary between tests. The time is the current one, so a test can check its
// shape but not its value.
RequestLogEntry Entry(unsigned status, std::chrono::nanoseconds latency) {
  return RequestLogEntry{
      std::chrono::system_clock::now(), status, latency, "127.0.0.1", "GET", "/server/list?x=1"};
}

TEST(RequestLogLine, PlainLineHoldsEveryField) {
  const std::string line = FormatRequestLogLine(Entry(200, 1234567ns), false);
  // The latency is rounded, not cut: 1.234567 ms becomes 1.235. It is right-aligned in 13 columns
  // and the address in 15, and the method is padded to 7.
  EXPECT_TRUE(std::regex_match(
      line,
      std::regex(
          R"(\[QUARL\] \d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \| 200 \|       1\.235ms \|       127\.0\.0\.1 \| GET     "/server/list\?x=1"\n)")))
      << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

TEST(RequestLogLine, LatencyUnitsScale) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {512ns, "512ns"}, {1500ns, "1.500µs"}, {2ms, "2.000ms"}, {3s + 250ms, "3.250s"}};
  for (const auto& [latency, text] : cases) {
    // The micro sign takes two bytes in UTF-8, so size() counts one too many. "1.500µs" has 8
    // bytes but 7 characters, and therefore needs 13 - 7 = 6 spaces.
    EXPECT_NE(FormatRequestLogLine(Entry(200, latency), false)
                  .find("| " +
                        std::string(13 - (text.find("µ") != std::string::npos ? text.size() - 1
                                                                              : text.size()),
                                    ' ') +
                        text + " |"),
              std::string::npos)
        << text;
  }
}

TEST(RequestLogLine, ColourMarksStatusAndMethod) {
  const std::string ok = FormatRequestLogLine(Entry(200, 1ms), true);
  const std::string failed = FormatRequestLogLine(Entry(500, 1ms), true);
  // Each coloured part ends with a reset, so the colour does not run on: green behind 200, red
  // behind 500 and blue behind GET.
  EXPECT_NE(ok.find("\x1b[97;42m 200 \x1b[0m"), std::string::npos) << ok;
  EXPECT_NE(failed.find("\x1b[97;41m 500 \x1b[0m"), std::string::npos) << failed;
  EXPECT_NE(ok.find("\x1b[97;44m GET     \x1b[0m"), std::string::npos) << ok;
  EXPECT_EQ(ok.back(), '\n');
}

TEST(RequestLogLine, JsonObjectHoldsEveryFieldOnOneLine) {
  const std::string line = FormatRequestLogJson(Entry(404, 1500us));
  ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
  const auto object = boost::json::parse(line).as_object();
  EXPECT_EQ(object.at("method").as_string(), "GET");
  EXPECT_EQ(object.at("path").as_string(), "/server/list?x=1");
  EXPECT_EQ(object.at("status").to_number<int>(), 404);
  EXPECT_DOUBLE_EQ(object.at("duration_ms").as_double(), 1.5);
  EXPECT_EQ(object.at("client").as_string(), "127.0.0.1");
  EXPECT_TRUE(object.contains("time"));
}

TEST(ClientAddress, PrefersForwardingHeadersThenPeer) {
  struct Case {
    std::string forwardedFor;
    std::string realIp;
    std::string peer;
    std::string expected;
  };
  // The first address of the forwarding list wins, without its spaces. An IPv4 peer seen through
  // an IPv6 socket is shown in its plain IPv4 form.
  const Case cases[] = {
      {" 10.0.0.1 , 10.0.0.2", "10.9.9.9", "127.0.0.1", "10.0.0.1"},
      {"", " 10.9.9.9 ", "127.0.0.1", "10.9.9.9"},
      {"", "", "127.0.0.1", "127.0.0.1"},
      {"", "", "::1", "::1"},
      {"", "", "::ffff:127.0.0.1", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    Request req{beast_http::verb::get, "/", 11};
    if (!c.forwardedFor.empty()) req.set("X-Forwarded-For", c.forwardedFor);
    if (!c.realIp.empty()) req.set("X-Real-IP", c.realIp);
    const stream::Endpoint peer(boost::asio::ip::make_address(c.peer), 5000);
    EXPECT_EQ(ClientAddress(req, peer), c.expected) << c.peer;
  }
}

TEST(RedactedRequestText, HidesAuthorizationOnly) {
  Request req{beast_http::verb::post, "/server/add?x=1", 11};
  req.set(beast_http::field::host, "localhost:8081");
  // The name is in lower case on purpose: header names ignore case, and hiding the value must do
  // so too.
  req.set("authorization", "Bearer secret-token");
  const std::string text = RedactedRequestText(req);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(text.rfind("POST /server/add?x=1 HTTP/1.1\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("Host: localhost:8081\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find(": *\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret-token"), std::string::npos) << text;
}

TEST(FaultReports, CarryWhatTheyAreGiven) {
  const auto now = std::chrono::system_clock::now();
  // One stack trace ends with a newline and the other does not; both reports must still end that
  // line.
  const std::string full = FormatPanicReport(now, "GET / HTTP/1.1\r\n", "boom", "#0 main\n");
  const std::string bare = FormatPanicReport(now, std::nullopt, "boom", "#0 main");
  for (const auto& report : {full, bare}) {
    EXPECT_NE(report.find("boom\n"), std::string::npos) << report;
    EXPECT_NE(report.find("#0 main\n"), std::string::npos) << report;
  }
  EXPECT_NE(full.find("GET / HTTP/1.1"), std::string::npos);
  EXPECT_EQ(bare.find("GET"), std::string::npos);

  // The phrase is found inside a longer message, while an ordinary end of file does not count as
  // broken.
  EXPECT_TRUE(IsBrokenConnection("write: Broken pipe"));
  EXPECT_TRUE(IsBrokenConnection("Connection reset by peer"));
  EXPECT_FALSE(IsBrokenConnection("End of file"));
  EXPECT_NE(FormatBrokenConnectionReport("Broken pipe", "GET / HTTP/1.1\r\n").find("Broken pipe"),
            std::string::npos);
}

}  // namespace
}  // namespace quarl::management
