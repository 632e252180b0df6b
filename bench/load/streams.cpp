// upload / download. Each connection opens with an 8-byte preamble naming its index, so the
// backend knows which byte pattern to expect or send. Upload: clients send --bytes each, the
// backend checks them. Download: the backend sends --bytes per connection, the clients check
// them. The run lasts until both sides of every connection are done.
#include "backend.h"
#include "link.h"
#include "shapes.h"

#include <boost/asio/co_spawn.hpp>

#include <fmt/format.h>

#include <array>
#include <cstring>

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
        finishedSides_(context.executor, 2 * options_.connections) {}

  asio::awaitable<Outcome> Run() {
    const auto started = Clock::now();
    const CpuClock cpu;
    ServeTcpBackend(context_,
                    [this](std::unique_ptr<Link> link) { return BackendSession(std::move(link)); });
    for (std::uint32_t i = 0; i < options_.connections; ++i) {
      asio::co_spawn(context_.executor, Client(i), Rethrow);
    }
    co_await finishedSides_.Wait();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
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
      // Wait for the relay to finish with the connection, so no reset can cut the stream short.
      link->EndSending();
      std::array<std::uint8_t, 4096> scratch;
      while (!(co_await link->Read(asio::buffer(scratch))).error) {
      }
    }
    co_await link->Close();
    finishedSides_.CountDown();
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
    co_await link->Close();
    finishedSides_.CountDown();
  }

  // Writes connection `index`'s whole stream in pieces of `chunk` bytes.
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
  }

  // Reads and checks connection `index`'s whole stream, up to its end.
  asio::awaitable<void> Receive(Link& link, std::uint32_t index, std::string_view who) {
    std::vector<std::uint8_t> buffer(ReceiveBufferSize);
    std::uint64_t received = 0;
    for (;;) {
      auto [got, error] = co_await link.Read(asio::buffer(buffer));
      if (got > 0) {
        if (received + got > options_.bytes) {
          Fail(DataMismatch, fmt::format("{} {}: too many bytes", who, index));
        }
        context_.pattern.Check(index, received, buffer.data(), got);
        received += got;
      }
      if (error == asio::error::eof) break;
      if (error) Fail(IoFailure, fmt::format("{} {}: read: {}", who, index, error.Message()));
    }
    if (received != options_.bytes) {
      Fail(DataMismatch, fmt::format("{} {}: stream ended after {} of {} bytes", who, index,
                                     received, options_.bytes));
    }
    checkedBytes_ += received;
  }

  Context& context_;
  const Options& options_;
  const bool upload_;
  Latch finishedSides_;
  std::uint64_t checkedBytes_ = 0;
};

}  // namespace

asio::awaitable<Outcome> RunStreams(Context& context) {
  Streams streams(context);
  co_return co_await streams.Run();
}

}  // namespace quarl::bench::load
