/*
 * Checks the SOCKS5 messages byte by byte, in the order of a handshake: greeting, method choice,
 * optional authentication, connect request and reply. Builders return the bytes to send and
 * parsers take the bytes received, so no connection is needed. The s suffix keeps zero bytes
 * inside the literals.
 */
#include "forward_proxy/socks5.h"

#include <gtest/gtest.h>

namespace quarl::forward_proxy::socks5 {
namespace {

using namespace std::string_literals;

TEST(Socks5Test, RequestsAreTheBytesTheRfcsGive) {
  EXPECT_EQ(Greeting(false), "\x05\x01\x00"s);
  EXPECT_EQ(Greeting(true), "\x05\x02\x00\x02"s);
  // The literal is split because a hex escape takes in every hex digit after it: \x03 followed
  // directly by "ann" would swallow the a.
  EXPECT_EQ(AuthenticationRequest("ann", "pw").value,
            "\x01\x03"
            "ann"
            "\x02"
            "pw"s);
  EXPECT_TRUE(AuthenticationRequest("", "pw").error);
  // Lengths travel in one byte, so 255 is the longest user name or host.
  EXPECT_TRUE(AuthenticationRequest(std::string(256, 'u'), "pw").error);
  // The port goes high byte first: 443 is 1 * 256 + 187, or 01 bb.
  EXPECT_EQ(ConnectRequest("10.1.2.3", 443).value, "\x05\x01\x00\x01\x0a\x01\x02\x03\x01\xbb"s);
  EXPECT_EQ(ConnectRequest("::1", 80).value,
            "\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x00\x50"s);
  EXPECT_EQ(ConnectRequest("h.example", 8080).value, "\x05\x01\x00\x03\x09h.example\x1f\x90"s);
  EXPECT_TRUE(ConnectRequest(std::string(256, 'h'), 80).error);
}

TEST(Socks5Test, MethodChoiceAndAuthenticationReplies) {
  const struct {
    std::string reply;
    bool withCredentials;
    int method;  // -1: refused
  } cases[] = {
      {"\x05\x00"s, false, 0},  {"\x05\x00"s, true, 0},   {"\x05\x02"s, true, 2},
      {"\x05\x02"s, false, -1},  // not offered
      {"\x05\xff"s, true, -1},  {"\x04\x00"s, false, -1}, {"\x05"s, false, -1},
  };
  for (const auto& c : cases) {
    auto [method, error] = ParseMethodChoice(c.reply, c.withCredentials);
    EXPECT_EQ(error ? -1 : method, c.method);
  }
  EXPECT_FALSE(ParseAuthenticationReply("\x01\x00"s));
  EXPECT_TRUE(ParseAuthenticationReply("\x01\x01"s));
  EXPECT_TRUE(ParseAuthenticationReply("\x01"s));
}

TEST(Socks5Test, RepliesAreSizedFromTheirHeadThenParsed) {
  const struct {
    std::string reply;
    std::size_t size;  // 0: malformed
    int code;
  } cases[] = {
      {"\x05\x00\x00\x01\x7f\x00\x00\x02\x9a\xfe"s, 10, 0},
      {"\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"s, 10, 5},
      {"\x05\x00\x00\x04"s + std::string(16, '\0') + "\x00\x01"s, 22, 0},
      {"\x05\x02\x00\x03\x03"
       "abc"
       "\x00\x01"s,
       10, 2},
      {"\x05\x00\x00\x03\x00\x00\x01"s, 7, 0},
      {"\x04\x00\x00\x01\x00\x00\x00\x00\x00\x00"s, 0, 0},  // version
      {"\x05\x00\x01\x01\x00\x00\x00\x00\x00\x00"s, 0, 0},  // reserved byte
      {"\x05\x00\x00\x02\x00\x00\x00\x00\x00\x00"s, 0, 0},  // address type
  };
  for (const auto& c : cases) {
    // Five bytes are needed before the size is known, because a name's length is the fifth.
    EXPECT_EQ(ReplySize(c.reply.substr(0, 3)).value, 5u);
    auto [size, sizeError] = ReplySize(c.reply.substr(0, 5));
    // For a name of three letters: 4 + 1 + 3 + 2 = 10 bytes.
    EXPECT_EQ(sizeError ? 0 : size, c.size);
    auto [code, error] = ParseReply(c.reply);
    EXPECT_EQ(static_cast<bool>(error), c.size == 0);
    if (!error) {
      EXPECT_EQ(code, c.code);
      // One byte short must be refused.
      EXPECT_TRUE(ParseReply(c.reply.substr(0, c.size - 1)).error);
    }
  }
  EXPECT_EQ(ReplyName(2), "connection not allowed by ruleset");
  EXPECT_EQ(ReplyName(8), "address type not supported");
  EXPECT_EQ(ReplyName(9), "reply code 9");
}

}  // namespace
}  // namespace quarl::forward_proxy::socks5
