// upload / download. Each connection opens with an 8-byte preamble naming its index, so the
// backend knows which byte pattern to expect or send. Upload: clients send --bytes each, the
// backend checks them. Download: the backend sends --bytes per connection, the clients check
// them. The run lasts until both sides of every connection are done. With the two ends in two
// processes (--role), the receiving end closes once it has checked every byte and the sending end
// waits for that close; a wrong byte ends the backend's process, which its starter checks.
#include "backend.h"
#include "link.h"
#include "shapes.h"

#include <boost/asio/co_spawn.hpp>

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <optional>

namespace quarl::bench::load {

namespace {

constexpr std::size_t ReceiveBufferSize = 64 * 1024;
constexpr std::size_t BackendWriteSize = 64 * 1024;
constexpr std::uint32_t PreambleMagic = 0x31424c51;  // "QLB1"

using Preamble = std::array<std::uint8_t, 8>;

Preamble MakePreamble(std::uint32_t index) {
  Preamble bytes;
  std::memcpy(bytes.data(), &PreambleMagic, 4);
  std::memcpy(bytes.data() + 4, &index, 4);
  return bytes;
}

class Streams {
 public:
  explicit Streams(Context& context)
      : context_(context),
        options_(context.options),
        upload_(options_.shape == Shape::Upload),
        bothEnds_(options_.role == Role::Both),
        finishedSides_(context.executor, (bothEnds_ ? 2 : 1) * options_.connections) {
    checked_.reserve(options_.connections);
    for (std::uint32_t i = 0; i < options_.connections; ++i) {
      checked_.emplace_back(context.executor, 1);
    }
  }

  void ServeBackend() {
    ServeTcpBackend(context_,
                    [this](std::unique_ptr<Link> link) { return BackendSession(std::move(link)); });
  }

  asio::awaitable<Outcome> Run() {
    const auto started = Clock::now();
    const CpuClock cpu;
    ServeBackend();
    for (std::uint32_t i = 0; i < options_.connections; ++i) {
      asio::co_spawn(context_.executor, Client(i), Rethrow);
    }
    co_await finishedSides_.Wait();
    const double seconds = SecondsSince(started);
    co_return Outcome{
        fmt::format("shape={} connections={} bytes={} seconds={:.4f} "
                    "bytes_per_second={:.0f} load_cpu_seconds={:.3f}",
                    ShapeName(options_.shape), options_.connections, checkedBytes_, seconds,
                    static_cast<double>(checkedBytes_) / seconds, cpu.Seconds()),
        {}};
  }

 private:
  asio::awaitable<void> BackendSession(std::unique_ptr<Link> link) {
    Preamble preamble;
    if (auto error = co_await ReadExactly(*link, asio::buffer(preamble))) {
      Fail(IoFailure, fmt::format("backend: preamble: {}", error.Message()));
    }
    std::uint32_t magic, index;
    std::memcpy(&magic, preamble.data(), 4);
    std::memcpy(&index, preamble.data() + 4, 4);
    if (magic != PreambleMagic || index >= options_.connections) {
      Fail(DataMismatch, "backend: bad preamble (bytes were lost or reordered)");
    }
    if (upload_) {
      co_await Receive(*link, index, "backend");
    } else {
      co_await Send(*link, index, BackendWriteSize, "backend");
    }
  }

  asio::awaitable<void> Client(std::uint32_t index) {
    auto link = co_await OpenLinkOrFail(options_, StreamOpening(options_), index);
    const Preamble preamble = MakePreamble(index);
    if (auto error = co_await link->Write(asio::buffer(preamble))) {
      Fail(IoFailure, fmt::format("client {}: write: {}", index, error.Message()));
    }
    if (upload_) {
      co_await Send(*link, index, options_.chunk, "client");
    } else {
      co_await Receive(*link, index, "client");
    }
  }

  // Writes connection `index`'s whole stream in pieces of `chunk` bytes and closes once the
  // other side has checked all of it: a WebSocket has no half-close, and a bridge may drop what
  // it still holds when the close comes (websockify does), which is not what is measured here.
  asio::awaitable<void> Send(Link& link, std::uint32_t index, std::size_t chunk,
                             std::string_view who) {
    for (std::uint64_t sent = 0; sent < options_.bytes;) {
      const auto size =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk, options_.bytes - sent));
      if (auto error = co_await link.Write(asio::buffer(context_.pattern.At(index, sent), size))) {
        Fail(IoFailure, fmt::format("{} {}: write: {}", who, index, error.Message()));
      }
      sent += size;
    }
    if (bothEnds_) {
      co_await checked_[index].Wait();
    } else {
      co_await ExpectEnd(link, index, who);
      checkedBytes_ += options_.bytes;  // the other end closes only once it has checked them
    }
    co_await link.Close();
    finishedSides_.CountDown();
  }

  // Reads and checks connection `index`'s whole stream, then waits for its end.
  asio::awaitable<void> Receive(Link& link, std::uint32_t index, std::string_view who) {
    std::vector<std::uint8_t> buffer(ReceiveBufferSize);
    for (std::uint64_t received = 0; received < options_.bytes;) {
      const auto room = static_cast<std::size_t>(
          std::min<std::uint64_t>(buffer.size(), options_.bytes - received));
      auto [got, error] = co_await link.Read(asio::buffer(buffer.data(), room));
      if (error == asio::error::eof) {
        Fail(DataMismatch, fmt::format("{} {}: stream ended after {} of {} bytes", who, index,
                                       received, options_.bytes));
      }
      if (error) Fail(IoFailure, fmt::format("{} {}: read: {}", who, index, error.Message()));
      context_.pattern.Check(index, received, buffer.data(), got);
      received += got;
    }
    checkedBytes_ += options_.bytes;
    if (bothEnds_) {
      checked_[index].CountDown();
      co_await ExpectEnd(link, index, who);
    }
    co_await link.Close();
    finishedSides_.CountDown();
  }

  // Waits for the end of the peer's stream; any byte before it is one too many.
  static asio::awaitable<void> ExpectEnd(Link& link, std::uint32_t index, std::string_view who) {
    std::array<std::uint8_t, 1> extra;
    auto [got, error] = co_await link.Read(asio::buffer(extra));
    if (got > 0) Fail(DataMismatch, fmt::format("{} {}: too many bytes", who, index));
    if (error != asio::error::eof) {
      Fail(IoFailure, fmt::format("{} {}: waiting for the end: {}", who, index, error.Message()));
    }
  }

  Context& context_;
  const Options& options_;
  const bool upload_;
  const bool bothEnds_;
  Latch finishedSides_;
  std::vector<Latch> checked_;  // by connection: the receiving side has every byte
  std::uint64_t checkedBytes_ = 0;
};

}  // namespace

void ServeStreamsBackend(Context& context) {
  // Serves until the process ends: its sessions hold on to it.
  static std::optional<Streams> streams;
  streams.emplace(context);
  streams->ServeBackend();
}

asio::awaitable<Outcome> RunStreams(Context& context) {
  Streams streams(context);
  co_return co_await streams.Run();
}

}  // namespace quarl::bench::load
