// A number of bytes that many holders share, each reserving its part while it holds it: what
// bounds memory that every client may claim a piece of (unfinished request heads, large socket
// buffers). Safe across threads; a reservation never waits.
#pragma once

#include <atomic>
#include <cstddef>

namespace quarl::runtime {

class ByteBudget {
 public:
  explicit ByteBudget(std::size_t bytes) : bytes_(bytes) {}
  [[nodiscard]] bool TryReserve(std::size_t bytes);
  void Release(std::size_t bytes);
  std::size_t Reserved() const { return reserved_.load(std::memory_order_relaxed); }

 private:
  const std::size_t bytes_;
  std::atomic<std::size_t> reserved_ = 0;
};

// A holder's part of a budget, reserved at construction when it fits and released with it.
class ByteReservation {
 public:
  ByteReservation(ByteBudget& budget, std::size_t bytes)
      : budget_(budget), bytes_(bytes), held_(budget.TryReserve(bytes)) {}
  ~ByteReservation() {
    if (held_) budget_.Release(bytes_);
  }
  ByteReservation(const ByteReservation&) = delete;
  ByteReservation& operator=(const ByteReservation&) = delete;
  bool Held() const { return held_; }

 private:
  ByteBudget& budget_;
  const std::size_t bytes_;
  const bool held_;
};

}  // namespace quarl::runtime
