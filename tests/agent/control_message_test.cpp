#include "agent/control_message.h"

#include <gtest/gtest.h>

#include <string>

namespace quarl::agent {
namespace {

TEST(ControlMessage, LinesParseToTheirMessagesOrSayWhatIsWrong) {
  const std::string session = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string line;
    bool ok;
    MessageType type;
  };
  const Case cases[] = {
      {R"({"type":"welcome","session":")" + session + R"("})", true, MessageType::Welcome},
      {R"({"type":"open","count":1})", true, MessageType::Open},
      {R"({"type":"open","count":64,"more":"ignored"})", true, MessageType::Open},
      {R"({"type":"check","id":"12"})", true, MessageType::Check},
      {R"({"type":"checked","id":"12","error":"connection refused"})", true, MessageType::Checked},
      {R"({"type":"news-from-a-later-version"})", true, MessageType::Unknown},
      {R"({"type":"welcome","session":"0123"})", false, {}},
      {R"({"type":"welcome","session":"0123456789ABCDEF0123456789ABCDEF"})", false, {}},
      {R"({"type":"open","count":0})", false, {}},
      {R"({"type":"open","count":65})", false, {}},
      {R"({"type":"open","count":"3"})", false, {}},
      {R"({"type":"check","id":""})", false, {}},
      {R"({"type":"check","id":")" + std::string(65, 'x') + R"("})", false, {}},
      {R"({"count":3})", false, {}},
      {R"(["open"])", false, {}},
      {R"({"type":"open")", false, {}},
  };
  for (const auto& c : cases) {
    auto [message, error] = ParseControlLine(c.line);
    EXPECT_EQ(!error, c.ok) << c.line << ": " << error.Message();
    if (c.ok) {
      EXPECT_EQ(message.type, c.type) << c.line;
    } else {
      EXPECT_NE(error.Message().find("agent control message"), std::string::npos) << c.line;
    }
  }
}

TEST(ControlMessage, WhatIsWrittenReadsBackTheSame) {
  const ControlMessage messages[] = {Welcome("0123456789abcdef0123456789abcdef"), OpenMore(5),
                                     CheckTarget("9"), Checked("9", std::nullopt),
                                     Checked("9", "no route to host \"x\"\n")};
  for (const auto& message : messages) {
    std::string line = EncodeControlLine(message);
    ASSERT_EQ(line.back(), '\n');
    line.pop_back();
    EXPECT_EQ(line.find('\n'), std::string::npos) << "one line each";
    auto [read, error] = ParseControlLine(line);
    ASSERT_FALSE(error) << line;
    EXPECT_EQ(read.type, message.type);
    EXPECT_EQ(read.session, message.session);
    EXPECT_EQ(read.count, message.count);
    EXPECT_EQ(read.id, message.id);
    EXPECT_EQ(read.error, message.error);
  }
}

}  // namespace
}  // namespace quarl::agent
