/*
 * Checks a table of settings as text, first the URL from ToUrl and then the address or error from
 * GetTCPAddr. The URL keeps port 0 and a doubled slash as given, while the address turns port 0
 * into 80, or 443 for wss.
 */
#include "websocket/ws_config.h"

#include "stream/stream_conn.h"
#include "support/io_runner.h"

#include <gtest/gtest.h>

namespace quarl::websocket {
namespace {

TEST(WSConfig, UrlAndAddressFollowTheSettings) {
  struct Case {
    WSConfig config;
    std::string url;
    std::string address;  // FormatEndpoint of the result, or the error's text
  };
  const Case cases[] = {
      {{false, "0.0.0.0", 8080, "tunnel"}, "ws://0.0.0.0:8080/tunnel", "0.0.0.0:8080"},
      {{false, "127.0.0.1", 0, "a/b"}, "ws://127.0.0.1:0/a/b", "127.0.0.1:80"},
      {{true, "[::1]", 0, ""}, "wss://[::1]:0/", "[::1]:443"},
      {{false, "", 8080, "x"}, "ws://:8080/x", "host 为空"},
      {{false, "h", 1, "/lead"}, "ws://h:1//lead", ""},
      {{false, "::1", 80, ""}, "ws://::1:80/", "address ::1:80: too many colons in address"},
      {{false, "127.0.0.1:81", 80, ""},
       "ws://127.0.0.1:81:80/",
       "address 127.0.0.1:81:80: too many colons in address"},
      {{false, "127.0.0.1", 65536, ""},
       "ws://127.0.0.1:65536/",
       "address 127.0.0.1:65536: invalid port"},
      {{false, "127.0.0.1", -1, ""}, "ws://127.0.0.1:-1/", "address 127.0.0.1:-1: invalid port"},
  };
  testing::IoRunner io{1};
  for (const auto& c : cases) {
    EXPECT_EQ(c.config.ToUrl(), c.url);
    // An empty address means only the URL is checked, as for host "h", so that row needs no name
    // lookup.
    if (c.address.empty()) continue;
    auto [endpoint, error] = io.Run(c.config.GetTCPAddr());
    // An unexpected error fails as a text mismatch, and the URL tells which row it was.
    EXPECT_EQ(error ? error.Message() : stream::FormatEndpoint(endpoint), c.address) << c.url;
  }
}

}  // namespace
}  // namespace quarl::websocket
