// One event loop's long-lived periodic watches (a connection's keep-alive, say) on one timer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/set.hpp>

#include <chrono>
#include <mutex>
#include <optional>

namespace quarl::stream {

// The watches of one event loop, ordered by when each is next due, and one timer for the
// earliest. A watch waiting here is an entry of its owner's (no timer, no pending operation of
// its own), so thousands of idle connections each pay a few pointers for their watch. A loop run
// by several threads runs watches on any of them: a small lock, never contended where a loop has
// one thread, keeps the schedule whole.
class WatchSchedule : public boost::asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;
  static inline boost::asio::execution_context::id id;  // Asio's key for the service

  // What is to run when due. Its owner keeps it (a member, usually); it is linked while it waits.
  class Watch : public boost::intrusive::set_base_hook<> {
   public:
    Watch() = default;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   protected:
    ~Watch() = default;

   private:
    friend class WatchSchedule;
    // Due: it is no longer waiting, and may wait again from here.
    virtual void Run() = 0;
    // The loop is ending and nothing will run: let go of what it holds.
    virtual void Abandon() = 0;

    Clock::time_point due_;
  };

  explicit WatchSchedule(boost::asio::execution_context& context) : service(context) {}
  // The schedule of the loop that runs `executor`.
  static WatchSchedule& Of(const boost::asio::any_io_executor& executor);

  // `watch`, not waiting, runs at `due` (on `executor`'s loop, this schedule's).
  void Add(Watch& watch, Clock::time_point due, const boost::asio::any_io_executor& executor);
  // `watch` no longer runs: true if it was waiting; false if it was not (it may be running now).
  bool Remove(Watch& watch);
  bool IsWaiting(const Watch& watch) const;

 private:
  struct ByDue {
    bool operator()(const Watch& a, const Watch& b) const { return a.due_ < b.due_; }
  };

  // The loop is ending: the watches still waiting are abandoned.
  void shutdown() override;
  // Runs what is due and sets the timer for what comes next.
  void RunDue();
  // Under the lock.
  void SetTimer();

  mutable std::mutex mutex_;
  boost::intrusive::multiset<Watch, boost::intrusive::compare<ByDue>> waiting_;
  std::optional<boost::asio::steady_timer> timer_;  // made with the first watch's executor
  std::optional<Clock::time_point> timerSetFor_;
};

}  // namespace quarl::stream
