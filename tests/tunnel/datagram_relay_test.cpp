// The UDP relay's two directions on scripted ends: what reaches the tunnel connection is, byte
// for byte, the frames of the datagrams one by one would give, in gathered writes of batches.
#include "tunnel/datagram_relay.h"

#include "support/io_runner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace quarl::tunnel {
namespace {

// The frame a datagram becomes on its own: its big-endian length, then its bytes.
std::string Frame(const std::string& datagram) {
  const auto size = datagram.size();
  return std::string{static_cast<char>(size >> 8), static_cast<char>(size & 0xff)} + datagram;
}

// A tunnel connection that records each WriteEach as one call and reads from a script.
class RecordingConn : public stream::StreamConn {
 public:
  explicit RecordingConn(asio::any_io_executor executor, std::string toRead = "")
      : executor_(std::move(executor)), toRead_(std::move(toRead)) {}

  asio::awaitable<stream::IoResult> Read(asio::mutable_buffer buffer) override {
    if (toRead_.empty()) co_return stream::IoResult{0, stream::Error(asio::error::eof)};
    const std::size_t n = std::min(buffer.size(), toRead_.size());
    if (n > 0) std::memcpy(buffer.data(), toRead_.data(), n);
    toRead_.erase(0, n);
    co_return stream::IoResult{n, {}};
  }
  asio::awaitable<stream::IoResult> Write(asio::const_buffer bytes) override {
    calls.emplace_back(static_cast<const char*>(bytes.data()), bytes.size());
    co_return stream::IoResult{bytes.size(), {}};
  }
  asio::awaitable<stream::IoResult> WriteEach(std::span<const asio::const_buffer> pieces) override {
    std::string call;
    for (const auto& piece : pieces)
      call.append(static_cast<const char*>(piece.data()), piece.size());
    calls.push_back(call);
    if (failWrites) co_return stream::IoResult{0, stream::Error(asio::error::broken_pipe)};
    co_return stream::IoResult{call.size(), {}};
  }
  asio::awaitable<void> Close() override { co_return; }
  stream::Endpoint LocalAddr() const override { return {}; }
  stream::Endpoint RemoteAddr() const override { return {}; }
  asio::any_io_executor GetExecutor() override { return executor_; }

  std::vector<std::string> calls;
  bool failWrites = false;

 private:
  asio::any_io_executor executor_;
  std::string toRead_;
};

// Datagrams that have all arrived at once, received into the batch's own room; then the end.
struct ScriptedDatagrams {
  asio::awaitable<stream::Error> Receive(DatagramBatch& batch) { co_return ReceiveReady(batch); }
  stream::Error ReceiveReady(DatagramBatch& batch) {
    if (script.empty()) return stream::Error(asio::error::eof);
    const std::string& next = script.front();
    const auto room = batch.Room();
    std::memcpy(room.data(), next.data(), std::min(room.size(), next.size()));
    if (!batch.Take(next.size())) ++dropped;
    script.pop_front();
    return {};
  }
  void Framed(std::size_t count, std::size_t bytes) {
    framed += count;
    framedBytes += bytes;
  }

  std::deque<std::string> script;
  std::size_t dropped = 0;
  std::size_t framed = 0;
  std::size_t framedBytes = 0;
};

struct RecordingDatagrams {
  asio::awaitable<stream::Error> Send(std::span<const std::uint8_t> datagram) {
    sent.emplace_back(reinterpret_cast<const char*>(datagram.data()), datagram.size());
    co_return stream::Error{};
  }
  std::vector<std::string> sent;
};

class DatagramRelayTest : public ::testing::Test {
 protected:
  testing::IoRunner io{1};
};

TEST_F(DatagramRelayTest, ABatchHoldsWhatOneGatheredWriteTakesAndDropsWhatNoFrameCan) {
  DatagramBatch batch;
  const std::string small = "datagram";
  for (std::size_t i = 0; i < MaxFramesPerWrite; ++i) {
    EXPECT_FALSE(batch.Full()) << i;
    batch.Add(std::vector<std::uint8_t>(small.begin(), small.end()));
  }
  EXPECT_TRUE(batch.Full());
  EXPECT_EQ(batch.Bytes(), MaxFramesPerWrite * small.size());
  batch.Clear();
  EXPECT_TRUE(batch.Empty());

  // Room for any datagram that fits a frame while not full; a longer one is dropped, not cut.
  EXPECT_GE(batch.Room().size(), MaxUDPPacketSize);
  EXPECT_FALSE(batch.Take(MaxUDPPacketSize + 1));
  EXPECT_TRUE(batch.Empty());
  EXPECT_TRUE(batch.Take(MaxUDPPacketSize));
  EXPECT_FALSE(batch.Full());
  EXPECT_GE(batch.Room().size(), MaxUDPPacketSize);
  EXPECT_TRUE(batch.Take(MaxUDPPacketSize));
  EXPECT_TRUE(batch.Full());
  EXPECT_EQ(batch.Count(), 2u);
}

TEST_F(DatagramRelayTest, DatagramsBecomeTheFramesOfEachInOneWritePerBatch) {
  auto source = std::make_shared<ScriptedDatagrams>();
  std::string firstWrite, secondWrite;
  std::size_t bytes = 0;
  for (int i = 0; i < 40; ++i) {
    std::string datagram(static_cast<std::size_t>(i * 7), static_cast<char>('a' + i % 26));
    source->script.push_back(datagram);
    (i < 32 ? firstWrite : secondWrite) += Frame(datagram);
    bytes += datagram.size();
  }
  source->script.insert(source->script.begin() + 5, std::string(MaxUDPPacketSize + 1, 'x'));
  auto conn = std::make_shared<RecordingConn>(io.Executor());

  const auto end = io.Run(DatagramsToFrames(source, conn));
  EXPECT_EQ(end.readError, asio::error::eof);
  EXPECT_FALSE(end.writeError);
  EXPECT_EQ(source->dropped, 1u);
  EXPECT_EQ(source->framed, 40u);
  EXPECT_EQ(source->framedBytes, bytes);
  // 41 datagrams arrived together: 32 leave in one write (the one too long is dropped on the
  // way), the other 8 in the next.
  EXPECT_EQ(conn->calls, (std::vector<std::string>{firstWrite, secondWrite}));
}

TEST_F(DatagramRelayTest, AFailedWriteEndsTheDirectionWithItsError) {
  auto source = std::make_shared<ScriptedDatagrams>();
  source->script = {"one", "two"};
  auto conn = std::make_shared<RecordingConn>(io.Executor());
  conn->failWrites = true;

  const auto end = io.Run(DatagramsToFrames(source, conn));
  EXPECT_FALSE(end.readError);
  EXPECT_EQ(end.writeError, asio::error::broken_pipe);
  EXPECT_EQ(source->framed, 0u);
  EXPECT_EQ(conn->calls, (std::vector<std::string>{Frame("one") + Frame("two")}));
}

TEST_F(DatagramRelayTest, FramesBecomeDatagramsOneByOneUntilTheStreamEnds) {
  const std::vector<std::string> datagrams = {"", "a", std::string(1000, 'b'), "end"};
  std::string stream;
  for (const auto& datagram : datagrams) stream += Frame(datagram);
  auto conn = std::make_shared<RecordingConn>(io.Executor(), stream);
  auto sink = std::make_shared<RecordingDatagrams>();

  const auto end = io.Run(FramesToDatagrams(conn, sink));
  EXPECT_EQ(end.readError, asio::error::eof);
  EXPECT_FALSE(end.writeError);
  EXPECT_EQ(sink->sent, datagrams);
  EXPECT_TRUE(conn->calls.empty());
}

}  // namespace
}  // namespace quarl::tunnel
