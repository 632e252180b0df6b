// What the soak's tasks share: the clock and pauses, random sizes, the run's timeline, counted
// tasks and loopback sockets bounded in time.
#pragma once

#include "pattern.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>

namespace quarl::bench::soak {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// A tunnel connection still running this long after it opened has stalled: it is closed and
// counted as a loss.
constexpr auto ConnectionDeadline = std::chrono::seconds(90);

asio::awaitable<void> Sleep(Clock::duration duration);
asio::awaitable<void> SleepUntil(Clock::time_point when);

// The random sizes, counts and pauses of the run, from one fixed seed.
class Dice {
 public:
  // A number from `low` to `high`, both included.
  std::uint64_t Between(std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(rng_);
  }
  std::chrono::milliseconds Millis(std::uint64_t low, std::uint64_t high) {
    return std::chrono::milliseconds(Between(low, high));
  }

 private:
  std::mt19937_64 rng_{0x5eed};
};

// When the traffic starts and ends.
class Timeline {
 public:
  void Start(std::chrono::seconds duration) {
    start_ = Clock::now();
    end_ = start_ + duration;
  }
  Clock::time_point End() const { return end_; }
  bool Running() const { return Clock::now() < end_; }
  // The moment `seconds` after the start.
  Clock::time_point At(double seconds) const {
    return start_ + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  }
  double SecondsSinceStart() const {
    return std::chrono::duration<double>(Clock::now() - start_).count();
  }

 private:
  Clock::time_point start_ = Clock::now();
  Clock::time_point end_ = Clock::now();
};

// Runs `task` with `running` raised by one until it ends, so that the end of the run can wait
// for it. A task that throws leaves the count raised: the run reports it as unfinished.
asio::awaitable<void> Counted(int& running, asio::awaitable<void> task);

// Closes `socket` once `limit` has passed, unless the returned timer is cancelled or destroyed
// first.
asio::steady_timer CloseAfter(std::shared_ptr<tcp::socket> socket, Clock::duration limit);

// Sends `size` bytes of pattern stream `key` through `write`, in pieces of 1 to 16 KiB with a
// pause of up to 20 ms after one piece in four, as an application would; the failure `write`
// returns for a piece (given the bytes sent before it), or an empty string.
using PieceWriter =
    std::function<asio::awaitable<std::string>(asio::const_buffer piece, std::uint64_t sent)>;
asio::awaitable<std::string> SendInPieces(Dice& dice, const Pattern& pattern, std::uint64_t key,
                                          std::uint64_t size, PieceWriter write);

// A loopback port free for TCP and UDP right now; 0 when none was found.
unsigned short FreePort(asio::any_io_executor executor);

}  // namespace quarl::bench::soak
