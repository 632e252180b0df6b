// Time-ordered 64-bit identifiers: milliseconds since the identifier epoch, node number, sequence.
#pragma once

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quarl::management {

// Where the generator reads time; the system clocks in production, a fake in tests.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point WallNow() = 0;
  virtual std::chrono::steady_clock::time_point MonotonicNow() = 0;
};

// The process's wall clock and monotonic clock.
std::shared_ptr<Clock> SystemClock();

class IDGenerator;

struct NewIDGeneratorResult {
  std::unique_ptr<IDGenerator> generator;
  boost::system::error_code error;
};

class IDGenerator {
 public:
  static constexpr std::int64_t Epoch = 1288834974657;  // ms after the Unix epoch
  static constexpr int NodeBits = 10;
  static constexpr int SequenceBits = 12;
  static constexpr std::int64_t MaxNode = (std::int64_t{1} << NodeBits) - 1;
  static constexpr std::int64_t SequenceMask = (std::int64_t{1} << SequenceBits) - 1;
  static constexpr int NodeShift = SequenceBits;
  static constexpr int TimeShift = NodeBits + SequenceBits;

  // Refuses a node number outside 0..MaxNode. Reads both clocks once, so later changes of the
  // wall clock do not move the identifiers.
  static NewIDGeneratorResult NewIDGenerator(std::int64_t node,
                                             std::shared_ptr<Clock> clock = SystemClock());

  // The next identifier; strictly greater than every earlier one of this generator and than
  // every one passed to IssueAbove.
  std::int64_t Next();
  // Later identifiers are greater than `id`, even when the clock is behind its time (identifiers
  // restored from a run whose wall clock was ahead).
  void IssueAbove(std::int64_t id);
  // Later identifiers carry `node` (0..MaxNode), and are still greater than every earlier one.
  void ChangeNode(std::int64_t node);

 private:
  IDGenerator(std::int64_t node, std::shared_ptr<Clock> clock);

  std::int64_t MillisSinceEpoch();

  std::mutex mutex_;
  std::shared_ptr<Clock> clock_;
  std::chrono::steady_clock::time_point epochReference_;
  std::int64_t lastTime_ = 0;
  std::int64_t node_;
  std::int64_t sequence_ = 0;
};

}  // namespace quarl::management
