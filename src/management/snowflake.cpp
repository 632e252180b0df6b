#include "management/snowflake.h"

#include "stream/error.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace quarl::management {

namespace {

class SystemClockImpl : public Clock {
 public:
  std::chrono::system_clock::time_point WallNow() override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point MonotonicNow() override {
    return std::chrono::steady_clock::now();
  }
};

const boost::system::error_category& SnowflakeErrors() {
  static const stream::Category category("quarl.snowflake", [](int) {
    return "node number must be between 0 and " + std::to_string(IDGenerator::MaxNode);
  });
  return category;
}

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const auto clock = std::make_shared<SystemClockImpl>();
  return clock;
}

NewIDGeneratorResult IDGenerator::NewIDGenerator(std::int64_t node, std::shared_ptr<Clock> clock) {
  if (node < 0 || node > MaxNode) return {nullptr, {1, SnowflakeErrors()}};
  return {std::unique_ptr<IDGenerator>(new IDGenerator(node, std::move(clock))), {}};
}

IDGenerator::IDGenerator(std::int64_t node, std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), node_(node) {
  // Anchor the epoch on the monotonic clock: the wall clock is read only here.
  const auto wall = clock_->WallNow();
  const auto monotonic = clock_->MonotonicNow();
  const std::chrono::system_clock::time_point epoch{std::chrono::milliseconds(Epoch)};
  epochReference_ =
      monotonic - std::chrono::duration_cast<std::chrono::steady_clock::duration>(wall - epoch);
}

std::int64_t IDGenerator::MillisSinceEpoch() {
  // duration_cast truncates toward zero.
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->MonotonicNow() -
                                                               epochReference_)
      .count();
}

std::int64_t IDGenerator::Next() {
  std::lock_guard lock(mutex_);
  const std::int64_t clock = MillisSinceEpoch();
  // Never behind the last identifier, even one restored from a run with a later clock.
  std::int64_t now = std::max(clock, lastTime_);
  if (now == lastTime_) {
    sequence_ = (sequence_ + 1) & SequenceMask;
    if (sequence_ == 0) {
      // This millisecond's sequence is used up: take the next one, waiting (lock held) for it
      // when it has not come yet. Ahead of the clock there is nothing to wait for.
      ++now;
      if (clock >= lastTime_) {
        while (MillisSinceEpoch() < now) {
        }
      }
    }
  } else {
    sequence_ = 0;
  }
  lastTime_ = now;
  return (now << TimeShift) | (node_ << NodeShift) | sequence_;
}

void IDGenerator::IssueAbove(std::int64_t id) {
  std::lock_guard lock(mutex_);
  const std::int64_t time = id >> TimeShift;
  const std::int64_t node = (id >> NodeShift) & MaxNode;
  // Within the same millisecond, only a larger sequence of a node not above ours comes after.
  const std::int64_t sequence = node <= node_ ? id & SequenceMask : SequenceMask;
  if (time > lastTime_ || (time == lastTime_ && sequence > sequence_)) {
    lastTime_ = time;
    sequence_ = sequence;
  }
}

void IDGenerator::ChangeNode(std::int64_t node) {
  std::lock_guard lock(mutex_);
  // A smaller node number in the same millisecond would issue smaller identifiers: the next
  // one takes a later millisecond.
  lastTime_ = std::max(lastTime_, MillisSinceEpoch()) + 1;
  sequence_ = 0;
  node_ = node;
}

}  // namespace quarl::management
