/*
 * Runs SplitHostPort over a table of address texts, each paired with the host and port it must
 * yield or with the exact message it must fail with. One loop checks the whole table, and an empty
 * expected message is what marks a row as a success.
 */
#include "stream/resolve.h"

#include <gtest/gtest.h>

#include <string>

namespace quarl::stream {
namespace {

// In a row that expects an error, host and port are never compared; their "" and 0 are only
// fillers.
struct SplitCase {
  std::string text;
  std::string host;
  unsigned short port;
  std::string error;  // the whole message; empty for a success
};

TEST(SplitHostPortTest, SplitsOrSaysWhatIsWrong) {
  const SplitCase cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080, ""},
      {"example.com:0", "example.com", 0, ""},
      {"[::1]:443", "::1", 443, ""},
      {"[fe80::1%eth0]:65535", "fe80::1%eth0", 65535, ""},
      {":9000", "", 9000, ""},
      {"[]:1", "", 1, ""},
      {"example.com", "", 0, "address example.com: missing port in address"},
      {"[::1]", "", 0, "address [::1]: missing port in address"},
      {"[::1]8080", "", 0, "address [::1]8080: missing port in address"},
      {"[::1:8080", "", 0, "address [::1:8080: missing ']' in address"},
      {"::1:8080", "", 0, "address ::1:8080: too many colons in address"},
      {"host:", "", 0, "address host:: invalid port"},
      {"host:65536", "", 0, "address host:65536: invalid port"},
      {"host:-1", "", 0, "address host:-1: invalid port"},
      {"host:80x", "", 0, "address host:80x: invalid port"},
      {"", "", 0, "address : missing port in address"},
  };
  for (const auto& c : cases) {
    auto [parts, error] = SplitHostPort(c.text);
    if (c.error.empty()) {
      // A failed ASSERT leaves the test at once, so the rows after it go unchecked.
      ASSERT_FALSE(error) << c.text << ": " << error.Message();
      EXPECT_EQ(parts.host, c.host) << c.text;
      EXPECT_EQ(parts.port, c.port) << c.text;
    } else {
      ASSERT_TRUE(error) << c.text;
      EXPECT_EQ(error.Message(), c.error);
      // Every failure shares this code; only the message tells them apart.
      EXPECT_EQ(error.Code(), boost::system::errc::invalid_argument) << c.text;
    }
  }
}

}  // namespace
}  // namespace quarl::stream
