/*
 * Gives the load shapes their failure exit, byte check, task waiting and timing figures.
 * ForEachBounded starts a few workers that draw indexes from one counter, and a Latch resumes its
 * caller when the last worker ends. A failed byte check leaves through Fail, so nothing after it
 * runs.
 */
#include "support.h"

#include <boost/asio/co_spawn.hpp>

#include <fmt/format.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quarl::bench::load {

// _Exit runs no destructors and need not flush stdio, so both streams are flushed by hand.
void Fail(int status, std::string_view what) {
  std::fflush(stdout);
  fmt::print(stderr, "quarl-bench-load: FAILED: {}\n", what);
  std::fflush(stderr);
  std::_Exit(status);
}

void ConnectionPattern::Check(std::uint32_t index, std::uint64_t offset, const std::uint8_t* data,
                              std::size_t size) const {
  while (size > 0) {
    const std::size_t piece = std::min(size, Period);
    const std::uint8_t* expected = At(index, offset);
    if (std::memcmp(expected, data, piece) != 0) {
      // memcmp found a difference within this piece, so the scan stops before its end.
      std::size_t at = 0;
      while (expected[at] == data[at]) ++at;
      Fail(DataMismatch,
           fmt::format("DATA MISMATCH on connection {} at byte {}: expected 0x{:02x}, got 0x{:02x}",
                       index, offset + at, expected[at], data[at]));
    }
    offset += piece;
    data += piece;
    size -= piece;
  }
}

// The timer never expires by itself; only cancel wakes a waiter.
Latch::Latch(asio::any_io_executor executor, std::size_t count)
    : signal_(std::move(executor), Clock::time_point::max()), remaining_(count) {}

void Latch::CountDown() {
  // A Wait that starts after this cancel sees zero and returns without suspending.
  if (--remaining_ == 0) signal_.cancel();
}

asio::awaitable<void> Latch::Wait() {
  if (remaining_ > 0) co_await signal_.async_wait(asTuple);
}

asio::awaitable<void> ForEachBounded(std::size_t count, std::size_t parallel,
                                     std::function<asio::awaitable<void>(std::size_t)> body) {
  auto executor = co_await asio::this_coro::executor;
  const std::size_t workers = std::min(count, parallel);
  Latch done(executor, workers);
  // Shared by the workers; next++ runs before body can suspend, so each index is taken once.
  std::size_t next = 0;
  for (std::size_t w = 0; w < workers; ++w) {
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          while (next < count) co_await body(next++);
          done.CountDown();
        },
        Rethrow);
  }
  // The workers hold references to this frame's locals, which must outlive them.
  co_await done.Wait();
}

double CpuClock::Now() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string Latencies::Format(std::initializer_list<double> percentiles) {
  std::string text;
  std::sort(samples_.begin(), samples_.end());
  for (double percentile : percentiles) {
    std::string key = fmt::format("p{:g}", percentile);
    // 99.9 gives the key p999.
    std::erase(key, '.');
    double micros = 0;
    if (!samples_.empty()) {
      // Nearest rank: the smallest sample with at least `percentile` % of them at or below it.
      const auto rank = static_cast<std::size_t>(
          std::ceil(percentile / 100 * static_cast<double>(samples_.size())));
      // With 10 samples, p99 gives ceil(9.9) = 10, so index 9; the clamp lifts rank 0 to 1.
      micros =
          static_cast<double>(samples_[std::clamp<std::size_t>(rank, 1, samples_.size()) - 1]) /
          1e3;
    }
    fmt::format_to(std::back_inserter(text), "{}{}_us={:.1f}", text.empty() ? "" : " ", key,
                   micros);
  }
  return text;
}

}  // namespace quarl::bench::load
