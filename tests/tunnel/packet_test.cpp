#include "tunnel/packet.h"

#include "support/io_runner.h"

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

namespace quarl::tunnel {
namespace {

// Hands out scripted deliveries: each Read takes from the front one, at most the buffer's size.
class ScriptedSource : public stream::ByteSource {
 public:
  struct Delivery {
    Delivery(std::string b, stream::Error e = {}, std::size_t c = 0)
        : bytes(std::move(b)), error(std::move(e)), claim(c) {}
    std::string bytes;
    stream::Error error;
    std::size_t claim;  // reports this many bytes instead of the real count when set
  };
  explicit ScriptedSource(std::deque<Delivery> script) : script_(std::move(script)) {}

  asio::awaitable<stream::IoResult> Read(asio::mutable_buffer buffer) override {
    ++reads;
    if (script_.empty()) co_return stream::IoResult{0, stream::Error(asio::error::eof)};
    auto& front = script_.front();
    const std::size_t n = std::min(buffer.size(), front.bytes.size());
    if (n > 0) std::memcpy(buffer.data(), front.bytes.data(), n);
    front.bytes.erase(0, n);
    // A claim of 0 counts as unset and lets the real count through; a claim of 3 beside "ab"
    // reports one byte more than was copied.
    stream::IoResult result{front.claim ? front.claim : n, {}};
    // The error travels with the last bytes of its delivery, so one call can return both data and
    // an error. A delivery without bytes reports its error at once, with a count of 0.
    if (front.bytes.empty()) {
      result.error = front.error;
      script_.pop_front();
    }
    co_return result;
  }

  int reads = 0;

 private:
  std::deque<Delivery> script_;
};

class RecordingSink : public stream::ByteSink {
 public:
  asio::awaitable<stream::IoResult> Write(asio::const_buffer bytes) override {
    writes.emplace_back(static_cast<const char*>(bytes.data()), bytes.size());
    // The current write is already recorded, so failAt counts from 1 and the failing write is kept
    // too; 0 never matches.
    if (failAt == static_cast<int>(writes.size())) {
      co_return stream::IoResult{0, stream::Error(asio::error::broken_pipe)};
    }
    co_return stream::IoResult{bytes.size(), {}};
  }
  std::vector<std::string> writes;
  int failAt = 0;
};

class PacketTest : public ::testing::Test {
 protected:
  testing::IoRunner io{1};
};

TEST_F(PacketTest, HeaderIsASignedBigEndianShortFromAnyDelivery) {
  struct Case {
    std::deque<ScriptedSource::Delivery> script;
    int type;
  };
  // The lengths are spelled out because a zero byte would end a C string early. In the last case
  // the two bytes need two reads.
  std::vector<Case> cases = {
      {{{std::string("\x00\x01", 2)}}, 1},       {{{std::string("\x00\x00", 2)}}, 0},
      {{{std::string("\x01\x00", 2)}}, 256},     {{{std::string("\xFF\xFF", 2)}}, -1},
      {{{std::string("\x00", 1)}, {"\x01"}}, 1},
  };
  for (auto& c : cases) {
    ScriptedSource source(c.script);
    auto [header, error] = io.Run(ReadToConnectionHeader(source));
    EXPECT_FALSE(error);
    EXPECT_EQ(header.ConnectionType, c.type);
  }
}

TEST_F(PacketTest, HeaderReadFailuresPassUnchangedExceptAnEndAfterOneByte) {
  ScriptedSource oneByte({{std::string("\x00", 1), stream::Error(asio::error::eof)}});
  EXPECT_EQ(io.Run(ReadToConnectionHeader(oneByte)).error.Message(), "unexpected EOF");
  ScriptedSource empty({});
  EXPECT_EQ(io.Run(ReadToConnectionHeader(empty)).error, asio::error::eof);
  ScriptedSource reset({{"", stream::Error(asio::error::connection_reset)}});
  EXPECT_EQ(io.Run(ReadToConnectionHeader(reset)).error, asio::error::connection_reset);
}

TEST_F(PacketTest, FramesAreReadWholeFromPiecesAndInOrder) {
  const std::string data(1000, 'd');
  std::string wire = std::string("\x03\xE8", 2) + data + std::string("\x00\x00\x00\x02zz", 6);
  ScriptedSource source({{wire.substr(0, 300)}, {wire.substr(300, 300)}, {wire.substr(600)}});
  auto [first, e1] = io.Run(ReadToUDPPacket(source));
  ASSERT_FALSE(e1);
  EXPECT_EQ(first.Len, 1000);
  EXPECT_EQ(std::string(first.Data.begin(), first.Data.end()), data);
  EXPECT_TRUE(first.OwnsData()) << "a frame that was read holds a buffer of its own";
  const int readsBefore = source.reads;
  auto [empty, e2] = io.Run(ReadToUDPPacket(source));
  ASSERT_FALSE(e2);
  EXPECT_EQ(empty.Len, 0);
  EXPECT_TRUE(empty.Data.empty());
  EXPECT_EQ(source.reads - readsBefore, 2) << "length, then one read with an empty buffer";
  auto [last, e3] = io.Run(ReadToUDPPacket(source));
  EXPECT_EQ(std::string(last.Data.begin(), last.Data.end()), "zz");
}

TEST_F(PacketTest, BrokenFramesFail) {
  ScriptedSource truncated({{std::string("\x00\x05"
                                         "abc",
                                         5),
                             stream::Error(asio::error::eof)}});
  EXPECT_EQ(io.Run(ReadToUDPPacket(truncated)).error, asio::error::eof);
  ScriptedSource negative(std::deque<ScriptedSource::Delivery>{{std::string("\x80\x00", 2)}});
  EXPECT_EQ(io.Run(ReadToUDPPacket(negative)).error.Message(), "UDP包长度无效: -32768");
  ScriptedSource liar({{std::string("\x00\x02", 2)}, {"ab", {}, 3}});
  EXPECT_EQ(io.Run(ReadToUDPPacket(liar)).error.Message(), "读取UDP包超出长度");
}

TEST_F(PacketTest, WritersPutLengthThenDataInSeparateWrites) {
  RecordingSink sink;
  const std::string data = "hello";
  auto packet =
      NewUDPPacket(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  auto [n, error] = io.Run(packet.Write(sink));
  EXPECT_EQ(n, 7);
  EXPECT_FALSE(error);
  EXPECT_EQ(sink.writes, (std::vector<std::string>{std::string("\x00\x05", 2), "hello"}));

  RecordingSink failing;
  failing.failAt = 2;
  EXPECT_EQ(io.Run(packet.Write(failing)).value, 2);

  RecordingSink headerSink;
  auto [written, headerError] = io.Run(ConnectionHeader{1}.Write(headerSink));
  EXPECT_EQ(written, 2);
  EXPECT_EQ(headerSink.writes, (std::vector<std::string>{std::string("\x00\x01", 2)}));
}

}  // namespace
}  // namespace quarl::tunnel
