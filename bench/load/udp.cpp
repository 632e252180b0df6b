// udp: WebSocket connections opened with our "00 00", the backend a UDP echo socket. Datagrams
// are paced by a timer to --rate in all, spread round-robin over the connections; each carries
// its connection index and sequence number, then pattern bytes, so that every one coming back
// can be matched and checked.
#include "backend.h"
#include "link.h"
#include "shapes.h"

#include <boost/asio/co_spawn.hpp>

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <span>

namespace quarl::bench::load {

namespace {

using namespace std::chrono_literals;

constexpr auto PaceTick = 1ms;
// A datagram not back this long after the sending stopped counts as lost.
constexpr auto LossWait = 1s;
constexpr auto DrainPoll = 5ms;
constexpr std::size_t FrameLengthSize = 2;
constexpr std::size_t DatagramHeaderSize = 8;  // connection index, sequence number
constexpr std::size_t LargestFrame = 32767;

class UdpRun {
 public:
  explicit UdpRun(Context& context)
      : context_(context),
        options_(context.options),
        tunnels_(options_.connections),
        readersDone_(context.executor, options_.connections) {}

  asio::awaitable<Outcome> Run() {
    ServeUdpEcho(context_);
    co_await ForEachBounded(
        tunnels_.size(), options_.connectParallel, [this](std::size_t i) -> asio::awaitable<void> {
          tunnels_[i].link = co_await OpenLinkOrFail(options_, Opening::UdpHeader, i);
          tunnels_[i].frame.resize(FrameLengthSize + options_.messageSize);
        });
    for (std::uint32_t i = 0; i < tunnels_.size(); ++i) {
      asio::co_spawn(context_.executor, Reader(i), Rethrow);
    }

    const auto started = Clock::now();
    const CpuClock cpu;
    const std::uint64_t offered = co_await Pace(started);
    const auto stopped = Clock::now();
    sendingStopped_ = true;
    asio::steady_timer poll(context_.executor);
    while ((activeSenders_ > 0 || Lost() > 0) && Clock::now() < stopped + LossWait) {
      poll.expires_after(DrainPoll);
      co_await poll.async_wait(asTuple);
    }
    const double cpuSeconds = cpu.Seconds();

    closing_ = true;
    co_await ForEachBounded(
        tunnels_.size(), options_.connectParallel,
        [this](std::size_t i) -> asio::awaitable<void> { co_await tunnels_[i].link->Close(); });
    co_await readersDone_.Wait();

    const double seconds = std::chrono::duration<double>(stopped - started).count();
    Outcome outcome{
        fmt::format(
            "shape=udp connections={} size={} rate={:g} offered={} sent={} received={} lost={} "
            "altered={} duplicated={} reordered={} seconds={:.4f} "
            "datagrams_per_second={:.0f} load_cpu_seconds={:.3f}",
            options_.connections, options_.messageSize, options_.rate, offered, sent_, received_,
            Lost(), altered_, duplicated_, reordered_, seconds,
            static_cast<double>(received_) / seconds, cpuSeconds),
        {}};
    if (altered_ > 0) outcome.failure = fmt::format("{} datagrams came back altered", altered_);
    co_return outcome;
  }

 private:
  struct Tunnel {
    std::unique_ptr<Link> link;
    std::vector<std::uint8_t> frame;  // the datagram being written, behind its length
    std::uint32_t owed = 0;           // datagrams the pacer has given it and it has not sent
    bool sending = false;
    std::uint32_t sent = 0;
    std::vector<bool> seen;  // by sequence number
    std::int64_t highestSeen = -1;
  };

  // Hands out datagrams every tick so that --rate is kept on average, until --duration is over.
  // Returns how many it handed out.
  asio::awaitable<std::uint64_t> Pace(Clock::time_point started) {
    const auto end = started + SecondsToDuration(options_.durationSeconds);
    asio::steady_timer tick(context_.executor);
    std::uint64_t handedOut = 0;
    std::size_t next = 0;
    for (auto at = started + PaceTick;; at += PaceTick) {
      tick.expires_at(std::min(at, end));
      co_await tick.async_wait(asTuple);
      const auto now = std::min(Clock::now(), end);
      const auto due = static_cast<std::uint64_t>(
          options_.rate * std::chrono::duration<double>(now - started).count());
      for (; handedOut < due; ++handedOut, next = (next + 1) % tunnels_.size()) {
        Tunnel& tunnel = tunnels_[next];
        ++tunnel.owed;
        if (!tunnel.sending) {
          tunnel.sending = true;
          ++activeSenders_;
          asio::co_spawn(context_.executor, SendOwed(static_cast<std::uint32_t>(next)), Rethrow);
        }
      }
      if (now >= end) break;
    }
    // One more tick lets the senders write what the last one handed out; whatever is still
    // owed after that is left unsent, and shows as offered above sent.
    tick.expires_after(PaceTick);
    co_await tick.async_wait(asTuple);
    co_return handedOut;
  }

  asio::awaitable<void> SendOwed(std::uint32_t index) {
    Tunnel& tunnel = tunnels_[index];
    const std::size_t size = options_.messageSize;
    for (; tunnel.owed > 0 && !sendingStopped_; --tunnel.owed) {
      const std::uint32_t sequence = tunnel.sent++;
      tunnel.seen.push_back(false);
      ++sent_;
      std::uint8_t* frame = tunnel.frame.data();
      frame[0] = static_cast<std::uint8_t>(size >> 8);
      frame[1] = static_cast<std::uint8_t>(size);
      std::memcpy(frame + 2, &index, 4);
      std::memcpy(frame + 6, &sequence, 4);
      std::memcpy(frame + 2 + DatagramHeaderSize,
                  context_.pattern.At(index, PatternOffset(sequence)), size - DatagramHeaderSize);
      if (auto error = co_await tunnel.link->Write(asio::buffer(tunnel.frame))) {
        Fail(IoFailure, fmt::format("tunnel {}: write: {}", index, error.Message()));
      }
    }
    tunnel.owed = 0;
    tunnel.sending = false;
    --activeSenders_;
  }

  asio::awaitable<void> Reader(std::uint32_t index) {
    Tunnel& tunnel = tunnels_[index];
    std::vector<std::uint8_t> datagram(LargestFrame);
    for (;;) {
      std::array<std::uint8_t, FrameLengthSize> length;
      auto error = co_await ReadExactly(*tunnel.link, asio::buffer(length));
      const std::size_t size = (length[0] << 8) | length[1];
      if (!error && size > LargestFrame) {
        Fail(DataMismatch, fmt::format("tunnel {}: bad frame length {}", index, size));
      }
      if (!error) error = co_await ReadExactly(*tunnel.link, asio::buffer(datagram.data(), size));
      if (error && closing_) break;
      if (error) Fail(IoFailure, fmt::format("tunnel {}: read: {}", index, error.Message()));
      Inspect(index, std::span(datagram.data(), size));
    }
    readersDone_.CountDown();
  }

  // Counts one datagram that came back on connection `index`.
  void Inspect(std::uint32_t index, std::span<const std::uint8_t> datagram) {
    Tunnel& tunnel = tunnels_[index];
    std::uint32_t from = 0, sequence = 0;
    if (datagram.size() == options_.messageSize) {
      std::memcpy(&from, datagram.data(), 4);
      std::memcpy(&sequence, datagram.data() + 4, 4);
    }
    if (datagram.size() != options_.messageSize || from != index || sequence >= tunnel.sent ||
        !context_.pattern.Matches(index, PatternOffset(sequence),
                                  datagram.data() + DatagramHeaderSize,
                                  datagram.size() - DatagramHeaderSize)) {
      ++altered_;
      return;
    }
    if (tunnel.seen[sequence]) {
      ++duplicated_;
      return;
    }
    tunnel.seen[sequence] = true;
    ++received_;
    if (sequence < tunnel.highestSeen) {
      ++reordered_;
    } else {
      tunnel.highestSeen = sequence;
    }
  }

  // Sent and neither back intact nor back altered.
  std::uint64_t Lost() const {
    const std::uint64_t back = received_ + altered_;
    return sent_ > back ? sent_ - back : 0;
  }

  std::uint64_t PatternOffset(std::uint32_t sequence) const {
    return std::uint64_t{sequence} * options_.messageSize;
  }

  Context& context_;
  const Options& options_;
  std::vector<Tunnel> tunnels_;
  Latch readersDone_;
  std::size_t activeSenders_ = 0;
  bool sendingStopped_ = false;
  bool closing_ = false;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t altered_ = 0;
  std::uint64_t duplicated_ = 0;
  std::uint64_t reordered_ = 0;
};

}  // namespace

asio::awaitable<Outcome> RunUdp(Context& context) {
  UdpRun run(context);
  co_return co_await run.Run();
}

}  // namespace quarl::bench::load
