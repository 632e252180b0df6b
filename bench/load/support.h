// What the load tool's shapes share: failing loudly, waiting for groups of tasks, the checked
// byte pattern, CPU time and latency figures.
#pragma once

#include "options.h"
#include "pattern.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quarl::bench::load {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

inline Clock::duration SecondsToDuration(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}
inline double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Ends the process at once with `status` and the reason on standard error. A load run has no
// partial success: any wrong byte, refused connection or stall is the result.
[[noreturn]] void Fail(int status, std::string_view what);

// The completion of every spawned task: an exception escaping one leaves io_context::run, where
// main turns it into a failure, instead of vanishing.
inline void Rethrow(std::exception_ptr exception) {
  if (exception) std::rethrow_exception(exception);
}

// Status codes of Fail.
constexpr int IoFailure = 1;
constexpr int DataMismatch = 3;
constexpr int TimedOut = 4;

// Connection i's stream is the shared pattern's stream i + 1.
class ConnectionPattern {
 public:
  static constexpr std::size_t Period = Pattern::Period;

  const std::uint8_t* At(std::uint32_t index, std::uint64_t offset) const {
    return pattern_.At(index + 1, offset);
  }
  bool Matches(std::uint32_t index, std::uint64_t offset, const std::uint8_t* data,
               std::size_t size) const {
    return pattern_.Matches(index + 1, offset, data, size);
  }
  // Fails the run, naming the first wrong byte, unless `data` is connection `index`'s stream
  // from `offset` on.
  void Check(std::uint32_t index, std::uint64_t offset, const std::uint8_t* data,
             std::size_t size) const;

 private:
  Pattern pattern_;
};

// Waits until CountDown has been called `count` times. One thread only.
class Latch {
 public:
  Latch(asio::any_io_executor executor, std::size_t count);
  void CountDown();
  asio::awaitable<void> Wait();

 private:
  asio::steady_timer signal_;
  std::size_t remaining_;
};

// Runs body(0) .. body(count - 1) with at most `parallel` of them at a time; returns when all
// have finished.
asio::awaitable<void> ForEachBounded(std::size_t count, std::size_t parallel,
                                     std::function<asio::awaitable<void>(std::size_t)> body);

// The process's CPU time (user + system) since construction.
class CpuClock {
 public:
  CpuClock() : start_(Now()) {}
  double Seconds() const { return Now() - start_; }

 private:
  static double Now();
  double start_;
};

// Latency samples in nanoseconds, all kept so that the far percentiles are exact.
class Latencies {
 public:
  void Add(Clock::duration latency) {
    samples_.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(latency).count());
  }
  std::size_t Size() const { return samples_.size(); }
  // "p50_us=… p99_us=…" for the given percentiles (e.g. 50, 99, 99.9), nearest rank.
  std::string Format(std::initializer_list<double> percentiles);

 private:
  std::vector<std::int64_t> samples_;
};

// Everything a shape needs; lives as long as the io_context.
struct Context {
  asio::any_io_executor executor;
  Options options;
  ConnectionPattern pattern;
};

// A shape's result: its key=value line, and why the run failed after it was measured (the line
// is printed first, so the figures are not lost).
struct Outcome {
  std::string line;
  std::string failure;
};

}  // namespace quarl::bench::load
