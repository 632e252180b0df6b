/*
 * Checks that an identifier packs a millisecond count, a node number and a sequence into one
 * 64-bit integer, and that identifiers keep growing whatever the clocks do. A FakeClock holds time
 * still unless a test moves it, so a generator that waited for the clock at the wrong moment would
 * hang. AfterEpoch sets the wall clock to a chosen count and TimeOf, NodeOf and SequenceOf take
 * the result apart, which keeps expected values small. The wall clock has to be set before Make,
 * since later time comes from the monotonic clock alone. The last two tests run on the real
 * clocks.
 */
#include "management/snowflake.h"
#include "management/local_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace quarl::management {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t NodeMask = IDGenerator::MaxNode << IDGenerator::NodeShift;

std::int64_t TimeOf(std::int64_t id) {
  return id >> IDGenerator::TimeShift;
}
std::int64_t NodeOf(std::int64_t id) {
  return (id & NodeMask) >> IDGenerator::NodeShift;
}
std::int64_t SequenceOf(std::int64_t id) {
  return id & IDGenerator::SequenceMask;
}

// Hand-driven clocks; the monotonic one can also move forward by `step` on every reading.
class FakeClock : public Clock {
 public:
  std::chrono::system_clock::time_point WallNow() override { return wall; }
  std::chrono::steady_clock::time_point MonotonicNow() override {
    // The reading returned is the one from before the step, so with a step of 100 us the first
    // call still sees the old time.
    ++readings;
    const auto reading = monotonic;
    monotonic += step;
    return std::chrono::steady_clock::time_point(reading);
  }

  std::chrono::system_clock::time_point wall;
  // Starts away from zero, so a generator that added the raw reading instead of the time passed
  // since its creation would be an hour off.
  std::chrono::nanoseconds monotonic = 1h;
  std::chrono::nanoseconds step{0};
  int readings = 0;
};

// A wall clock `ms` milliseconds after the identifier epoch.
std::chrono::system_clock::time_point AfterEpoch(std::int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(IDGenerator::Epoch + ms));
}

std::unique_ptr<IDGenerator> Make(std::shared_ptr<Clock> clock, std::int64_t node = 1) {
  auto made = IDGenerator::NewIDGenerator(node, std::move(clock));
  // An ASSERT cannot be used in a function that returns a value, so a refused node is only
  // recorded here and the caller gets a null generator.
  EXPECT_FALSE(made.error) << made.error.message();
  return std::move(made.generator);
}

TEST(IDGenerator, FirstIdOfMillisecondThenSequence) {
  const std::int64_t t = 123456789;
  auto clock = std::make_shared<FakeClock>();
  clock->wall = AfterEpoch(t);
  auto generator = Make(clock);
  EXPECT_EQ(generator->Next(), (t << 22) | (1 << 12));
  EXPECT_EQ(generator->Next(), (t << 22) | (1 << 12) | 1);
  EXPECT_EQ(generator->Next(), (t << 22) | (1 << 12) | 2);
}

TEST(IDGenerator, MonotonicTimePassedSinceCreationCounts) {
  const std::int64_t t = 5000;
  auto clock = std::make_shared<FakeClock>();
  clock->wall = AfterEpoch(t) + 400us;  // sub-millisecond part carries into the count
  auto generator = Make(clock);
  // 5000.4 ms plus 7.7 ms is 5008.1 ms, which gives 5008; dropping the fractions before adding
  // would give 5007.
  clock->monotonic += 7ms + 700us;
  EXPECT_EQ(TimeOf(generator->Next()), t + 8);
}

TEST(IDGenerator, NodeNumberInBits12To21) {
  // 0 and 1023 are the ends of the range, and 513 sets both the lowest and the highest of the ten
  // node bits, so a field shifted or cut by one bit shows up.
  for (std::int64_t node : {0, 1, 2, 513, 1023}) {
    auto clock = std::make_shared<FakeClock>();
    clock->wall = AfterEpoch(42);
    auto generator = Make(clock, node);
    for (int i = 0; i < 3; ++i) {
      const auto id = generator->Next();
      EXPECT_EQ(NodeOf(id), node) << "node " << node;
      EXPECT_EQ(TimeOf(id), 42);
    }
  }
}

TEST(IDGenerator, AChangedNodeIssuesItsNumberAndStillLargerIdentifiers) {
  auto clock = std::make_shared<FakeClock>();
  clock->wall = AfterEpoch(42);
  auto generator = Make(clock, 900);
  const auto before = generator->Next();
  // A smaller node number within the same millisecond: the next one takes a later millisecond.
  generator->ChangeNode(3);
  // Node 3 at millisecond 42 would sort below node 900 at 42. The clock stands still, so the
  // generator has to move on to 43 by itself rather than wait.
  const auto after = generator->Next();
  EXPECT_EQ(NodeOf(after), 3);
  EXPECT_GT(after, before);
  EXPECT_GT(generator->Next(), after);
}

TEST(IDGenerator, RefusesNodeOutOfRange) {
  // -1 and 1024 lie just outside the range; the two extremes would wrap or spill into other fields
  // if the number were shifted before being checked.
  for (std::int64_t node : {std::int64_t{-1}, std::int64_t{1024}, INT64_MIN, INT64_MAX}) {
    auto made = IDGenerator::NewIDGenerator(node, std::make_shared<FakeClock>());
    EXPECT_TRUE(made.error) << "node " << node;
    EXPECT_EQ(made.generator, nullptr);
    EXPECT_NE(made.error.message().find("1023"), std::string::npos);
  }
}

TEST(IDGenerator, SequenceRestartsAtNewMillisecond) {
  auto clock = std::make_shared<FakeClock>();
  clock->wall = AfterEpoch(1000);
  auto generator = Make(clock);
  // These use up sequences 0 to 4 of millisecond 1000, so a sequence carried over would be 5
  // below.
  for (int i = 0; i < 5; ++i) generator->Next();
  clock->monotonic += 1ms;
  const auto id = generator->Next();
  EXPECT_EQ(TimeOf(id), 1001);
  EXPECT_EQ(SequenceOf(id), 0);
}

TEST(IDGenerator, SequenceOverflowWaitsForNextMillisecond) {
  auto clock = std::make_shared<FakeClock>();
  clock->wall = AfterEpoch(1000);
  auto generator = Make(clock);
  std::int64_t previous = -1;
  // With the clock frozen, 4096 calls take every sequence from 0 to 4095 of millisecond 1000 and
  // leave none for the next call.
  for (int i = 0; i < 4096; ++i) {
    const auto id = generator->Next();
    ASSERT_EQ(TimeOf(id), 1000);
    ASSERT_EQ(SequenceOf(id), i);
    ASSERT_GT(id, previous);
    previous = id;
  }
  // From now on every reading moves the clock 100 us, so the generator must poll until it moves.
  clock->step = 100us;
  clock->readings = 0;
  const auto id = generator->Next();
  EXPECT_EQ(TimeOf(id), 1001);
  EXPECT_EQ(SequenceOf(id), 0);
  EXPECT_GT(id, previous);
  // Readings return 0, 100, 200 us and so on, so the eleventh is the first to show a full
  // millisecond; the bound leaves one to spare.
  EXPECT_GE(clock->readings, 10);
}

TEST(IDGenerator, IdentifiersStayAboveRestoredOnesWhateverTheClock) {
  auto clock = std::make_shared<FakeClock>();
  clock->wall = AfterEpoch(1000);
  auto generator = Make(clock);
  const std::int64_t ahead = (std::int64_t{5000} << IDGenerator::TimeShift) |
                             (std::int64_t{1} << IDGenerator::NodeShift) |
                             IDGenerator::SequenceMask;
  const std::int64_t otherNode =
      (std::int64_t{7000} << IDGenerator::TimeShift) | (std::int64_t{9} << IDGenerator::NodeShift);
  struct Case {
    std::int64_t restored;
    std::int64_t firstTime;  // of the next identifier
  } cases[] = {
      {ahead, 5001},          // the last sequence of a millisecond far ahead of the clock: no wait
      {otherNode, 7001},      // a larger node in the same millisecond cannot be followed there
      {otherNode - 1, 7001},  // an older identifier changes nothing
  };
  std::int64_t previous = 0;
  // The cases share one generator and depend on their order: each restored value meets the state
  // left by the one before. The last is below what was already issued at 7001, so the next
  // identifier just takes another sequence there.
  for (const auto& c : cases) {
    generator->IssueAbove(c.restored);
    const auto id = generator->Next();
    EXPECT_EQ(TimeOf(id), c.firstTime);
    EXPECT_GT(id, std::max(c.restored, previous));
    previous = generator->Next();
    EXPECT_GT(previous, id);
  }
}

TEST(IDGenerator, WallClockSetBackChangesNothing) {
  auto clock = std::make_shared<FakeClock>();
  clock->wall = AfterEpoch(900000);
  auto generator = Make(clock);
  const auto before = generator->Next();
  clock->wall = AfterEpoch(1000);  // an hour-scale step back
  clock->monotonic += 2ms;
  const auto after = generator->Next();
  EXPECT_GT(after, before);
  // 900000 at creation plus 2 ms of monotonic time; the new wall time plays no part.
  EXPECT_EQ(TimeOf(after), 900002);
}

// FakeClock has plain fields without a lock, so it could not be shared between these threads.
TEST(IDGenerator, StrictlyIncreasingAcrossThreads) {
  auto made = IDGenerator::NewIDGenerator(1);  // the real clocks
  ASSERT_FALSE(made.error);
  IDGenerator& generator = *made.generator;
  constexpr int Threads = 4;
  constexpr int PerThread = 20000;  // more than 4096 per millisecond forces overflow waits too
  // Sized before the threads start, because each one keeps a reference to its own element and
  // growing the outer vector would invalidate it.
  std::vector<std::vector<std::int64_t>> ids(Threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < Threads; ++t) {
    workers.emplace_back([&generator, &mine = ids[t]] {
      mine.reserve(PerThread);
      for (int i = 0; i < PerThread; ++i) mine.push_back(generator.Next());
    });
  }
  for (auto& worker : workers) worker.join();

  std::vector<std::int64_t> all;
  for (const auto& mine : ids) {
    // Sorted order still allows equal neighbours, so the next check is needed to make each
    // thread's list strictly increasing.
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    EXPECT_EQ(std::adjacent_find(mine.begin(), mine.end()), mine.end());
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an identifier repeated";
  for (auto id : all) ASSERT_EQ(NodeOf(id), 1);
}

TEST(LocalTunnelStore, IssuesNineteenDecimalDigitsIncreasing) {
  LocalTunnelStore store(IDGenerator::NewIDGenerator(1).generator);
  const auto first = store.NextID().value;
  const auto second = store.NextID().value;
  for (const auto& text : {first, second}) {
    // With 22 bits below the time, a value reaches 10^18, the smallest number of 19 digits, about
    // 7.6 years after the epoch. The largest signed 64-bit value also has 19.
    EXPECT_EQ(text.size(), 19u) << text;
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        << text;
  }
  EXPECT_LT(std::stoll(first), std::stoll(second));
  EXPECT_EQ(NodeOf(std::stoll(first)), 1);
  // The time field tracks the wall clock of today.
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() -
                     IDGenerator::Epoch;
  EXPECT_LE(TimeOf(std::stoll(first)), nowMs + 1000);
  EXPECT_GT(TimeOf(std::stoll(first)), nowMs - 3600 * 1000);
}

}  // namespace
}  // namespace quarl::management
