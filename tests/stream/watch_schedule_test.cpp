// One timer for a loop's watches: they run in the order they are due, a removed one never runs,
// and those still waiting when the loop ends are abandoned, not run.
#include "stream/watch_schedule.h"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace quarl::stream {
namespace {

using namespace std::chrono_literals;
using Clock = WatchSchedule::Clock;

// Writes its name into `log` when it runs, and `again` times more it waits once more.
class NamedWatch final : public WatchSchedule::Watch {
 public:
  NamedWatch(char name, std::string& log, WatchSchedule& schedule, boost::asio::io_context& io)
      : name_(name), log_(log), schedule_(schedule), io_(io) {}

  void WaitUntil(Clock::time_point due) { schedule_.Add(*this, due, io_.get_executor()); }
  int again = 0;
  bool abandoned = false;

 private:
  void Run() override {
    log_ += name_;
    if (again-- > 0) WaitUntil(Clock::now() + 5ms);
  }
  void Abandon() override { abandoned = true; }

  char name_;
  std::string& log_;
  WatchSchedule& schedule_;
  boost::asio::io_context& io_;
};

TEST(WatchSchedule, WatchesRunInTheOrderTheyAreDueAndARemovedOneNever) {
  boost::asio::io_context io;
  auto& schedule = WatchSchedule::Of(io.get_executor());
  std::string log;
  NamedWatch late('c', log, schedule, io), removed('x', log, schedule, io),
      middle('b', log, schedule, io), early('a', log, schedule, io);
  const auto now = Clock::now();
  late.WaitUntil(now + 60ms);
  removed.WaitUntil(now + 30ms);
  middle.WaitUntil(now + 40ms);
  // Earlier than the timer is set for: the timer is set again.
  early.WaitUntil(now + 10ms);
  early.again = 1;  // runs again 5 ms after its first run, before `middle`
  schedule.Remove(removed);
  EXPECT_FALSE(schedule.IsWaiting(removed));
  io.run_for(2s);
  EXPECT_EQ(log, "aabc");
  EXPECT_FALSE(schedule.IsWaiting(late));
}

TEST(WatchSchedule, WatchesStillWaitingWhenTheLoopEndsAreAbandoned) {
  std::string log;
  std::optional<boost::asio::io_context> io(std::in_place);
  auto& schedule = WatchSchedule::Of(io->get_executor());
  NamedWatch soon('s', log, schedule, *io), waiting('w', log, schedule, *io);
  soon.WaitUntil(Clock::now());
  waiting.WaitUntil(Clock::now() + 1h);
  io->run_for(200ms);
  io.reset();  // shuts the schedule down with `waiting` in it
  EXPECT_EQ(log, "s");
  EXPECT_TRUE(waiting.abandoned);
  EXPECT_FALSE(soon.abandoned);
}

}  // namespace
}  // namespace quarl::stream
