// echo, setup and idle: the client sends pattern bytes, the backend sends them back, the client
// waits for every one of them and checks it before going on.
#include "backend.h"
#include "link.h"
#include "shapes.h"

#include <fmt/format.h>

#include <sys/resource.h>

#include <array>
#include <cstdio>
#include <span>

namespace quarl::bench::load {

namespace {

constexpr std::size_t LargestEchoBuffer = 64 * 1024;

}  // namespace

void ServeEchoBackend(const Context& context) {
  const std::size_t bufferSize = std::min(context.options.messageSize, LargestEchoBuffer);
  ServeTcpBackend(context, [bufferSize](std::unique_ptr<Link> link) {
    return EchoSession(std::move(link), bufferSize);
  });
}

namespace {

// Sends buffer.size() bytes of connection `index`'s stream from `offset` on, as one message or
// write, and waits for all of them to come back unchanged.
asio::awaitable<void> RoundTrip(const Context& context, Link& link, std::uint32_t index,
                                std::uint64_t offset, std::span<std::uint8_t> buffer) {
  if (auto error =
          co_await link.Write(asio::buffer(context.pattern.At(index, offset), buffer.size()))) {
    Fail(IoFailure, fmt::format("client {}: write: {}", index, error.Message()));
  }
  if (auto error = co_await ReadExactly(link, asio::buffer(buffer.data(), buffer.size()))) {
    Fail(IoFailure, fmt::format("client {}: waiting for the echo: {}", index, error.Message()));
  }
  context.pattern.Check(index, offset, buffer.data(), buffer.size());
}

// How long the timed loop of echo and setup lasts: --duration, and --count iterations in all
// when given.
class Budget {
 public:
  explicit Budget(const Options& options)
      : deadline_(Clock::now() + SecondsToDuration(options.durationSeconds)),
        count_(options.count) {}

  // Whether one more iteration may start; it is then counted as taken.
  bool Take() {
    if ((count_ && taken_ >= *count_) || Clock::now() >= deadline_) return false;
    ++taken_;
    return true;
  }

 private:
  Clock::time_point deadline_;
  std::optional<std::uint64_t> count_;
  std::uint64_t taken_ = 0;
};

// Opens --connections links, each proved by a 1-byte round trip (so the relay has reached the
// backend before any timing starts); pattern offset 0 is used up by it.
asio::awaitable<std::vector<std::unique_ptr<Link>>> OpenAll(const Context& context) {
  std::vector<std::unique_ptr<Link>> links(context.options.connections);
  co_await ForEachBounded(
      links.size(), context.options.connectParallel, [&](std::size_t i) -> asio::awaitable<void> {
        links[i] = co_await OpenLinkOrFail(context.options, StreamOpening(context.options), i);
        std::array<std::uint8_t, 1> probe;
        co_await RoundTrip(context, *links[i], i, 0, probe);
      });
  co_return links;
}

asio::awaitable<void> CloseAll(const Context& context, std::vector<std::unique_ptr<Link>>& links) {
  co_await ForEachBounded(
      links.size(), context.options.connectParallel,
      [&](std::size_t i) -> asio::awaitable<void> { co_await links[i]->Close(); });
}

}  // namespace

asio::awaitable<Outcome> RunEcho(Context& context) {
  const Options& options = context.options;
  ServeEchoBackend(context);
  auto links = co_await OpenAll(context);

  const auto started = Clock::now();
  const CpuClock cpu;
  Budget budget(options);
  Latencies latencies;
  co_await ForEachBounded(links.size(), links.size(), [&](std::size_t i) -> asio::awaitable<void> {
    std::vector<std::uint8_t> buffer(options.messageSize);
    for (std::uint64_t offset = 1; budget.Take(); offset += buffer.size()) {
      const auto sent = Clock::now();
      co_await RoundTrip(context, *links[i], i, offset, buffer);
      latencies.Add(Clock::now() - sent);
    }
  });
  const double seconds = SecondsSince(started);
  const double cpuSeconds = cpu.Seconds();
  co_await CloseAll(context, links);
  const auto roundTrips = latencies.Size();
  co_return Outcome{
      fmt::format("shape=echo connections={} message_size={} round_trips={} seconds={:.4f} "
                  "round_trips_per_second={:.0f} {} load_cpu_seconds={:.3f}",
                  options.connections, options.messageSize, roundTrips, seconds,
                  static_cast<double>(roundTrips) / seconds, latencies.Format({50, 99, 99.9}),
                  cpuSeconds),
      {}};
}

asio::awaitable<Outcome> RunSetup(Context& context) {
  const Options& options = context.options;
  ServeEchoBackend(context);

  const auto started = Clock::now();
  const CpuClock cpu;
  Budget budget(options);
  Latencies latencies;
  co_await ForEachBounded(
      options.connections, options.connections, [&](std::size_t worker) -> asio::awaitable<void> {
        std::array<std::uint8_t, 1> echoed;
        for (std::uint64_t round = 0; budget.Take(); ++round) {
          const auto begun = Clock::now();
          auto link = co_await OpenLinkOrFail(options, StreamOpening(options), worker);
          co_await RoundTrip(context, *link, worker, round, echoed);
          co_await link->Close();
          latencies.Add(Clock::now() - begun);
        }
      });
  const double seconds = SecondsSince(started);
  const auto setups = latencies.Size();
  co_return Outcome{
      fmt::format("shape=setup connections={} setups={} seconds={:.4f} setups_per_second={:.0f} "
                  "{} load_cpu_seconds={:.3f}",
                  options.connections, setups, seconds, static_cast<double>(setups) / seconds,
                  latencies.Format({50, 99}), cpu.Seconds()),
      {}};
}

asio::awaitable<Outcome> RunIdle(Context& context) {
  const Options& options = context.options;
  ServeEchoBackend(context);
  const CpuClock cpu;

  const auto started = Clock::now();
  auto links = co_await OpenAll(context);
  const double connectSeconds = SecondsSince(started);
  fmt::print("ready connections={}\n", links.size());
  std::fflush(stdout);

  asio::steady_timer hold(context.executor, SecondsToDuration(options.holdSeconds));
  co_await hold.async_wait(asTuple);

  // Every connection must still carry bytes after the quiet time.
  const auto verifyStarted = Clock::now();
  co_await ForEachBounded(links.size(), context.options.connectParallel,
                          [&](std::size_t i) -> asio::awaitable<void> {
                            std::array<std::uint8_t, 1> probe;
                            co_await RoundTrip(context, *links[i], i, 1, probe);
                          });
  const double verifySeconds = SecondsSince(verifyStarted);
  co_await CloseAll(context, links);

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  co_return Outcome{
      fmt::format(
          "shape=idle connections={} connect_seconds={:.3f} hold_seconds={:g} "
          "verify_seconds={:.3f} seconds={:.3f} load_max_rss_kib={} load_cpu_seconds={:.3f}",
          links.size(), connectSeconds, options.holdSeconds, verifySeconds, SecondsSince(started),
          usage.ru_maxrss, cpu.Seconds()),
      {}};
}

}  // namespace quarl::bench::load
