#include "stream/watch_schedule.h"

#include "stream/long_wait.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace quarl::stream {

namespace asio = boost::asio;

WatchSchedule& WatchSchedule::Of(const asio::any_io_executor& executor) {
  return asio::use_service<WatchSchedule>(asio::query(executor, asio::execution::context));
}

void WatchSchedule::Add(Watch& watch, Clock::time_point due,
                        const asio::any_io_executor& executor) {
  std::lock_guard lock(mutex_);
  watch.due_ = due;
  waiting_.insert(watch);
  if (!timer_) timer_.emplace(executor);
  if (!timerSetFor_ || due < *timerSetFor_) SetTimer();
}

bool WatchSchedule::Remove(Watch& watch) {
  std::lock_guard lock(mutex_);
  if (!watch.is_linked()) return false;
  // The timer may still go off for it: a look at the schedule that finds nothing due.
  waiting_.erase(waiting_.iterator_to(watch));
  return true;
}

bool WatchSchedule::IsWaiting(const Watch& watch) const {
  std::lock_guard lock(mutex_);
  return watch.is_linked();
}

void WatchSchedule::RunDue() {
  std::unique_lock lock(mutex_);
  timerSetFor_.reset();
  const auto now = Clock::now();
  // A watch that runs sets its next time after `now`, so this ends.
  while (!waiting_.empty() && waiting_.begin()->due_ <= now) {
    Watch& watch = *waiting_.begin();
    waiting_.erase(waiting_.begin());
    lock.unlock();
    watch.Run();
    lock.lock();
  }
  // Watches that ran and wait again have set the timer already, unless an earlier one waits.
  if (!waiting_.empty() && timerSetFor_ != waiting_.begin()->due_) SetTimer();
}

void WatchSchedule::SetTimer() {
  const auto due = waiting_.begin()->due_;
  timerSetFor_ = due;
  // Setting the time cancels the wait before (its handler sees operation_aborted).
  timer_->expires_at(due);
  timer_->async_wait(LongWait([this](const boost::system::error_code& ec) {
    if (!ec) RunDue();
  }));
}

void WatchSchedule::shutdown() {
  std::unique_lock lock(mutex_);
  while (!waiting_.empty()) {
    Watch& watch = *waiting_.begin();
    waiting_.erase(waiting_.begin());
    lock.unlock();
    watch.Abandon();
    lock.lock();
  }
  timer_.reset();
  timerSetFor_.reset();
}

}  // namespace quarl::stream
