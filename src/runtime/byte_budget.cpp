#include "runtime/byte_budget.h"

namespace quarl::runtime {

bool ByteBudget::TryReserve(std::size_t bytes) {
  std::size_t reserved = reserved_.load(std::memory_order_relaxed);
  do {
    if (bytes > bytes_ - reserved) return false;
  } while (!reserved_.compare_exchange_weak(reserved, reserved + bytes, std::memory_order_relaxed));
  return true;
}

void ByteBudget::Release(std::size_t bytes) {
  reserved_.fetch_sub(bytes, std::memory_order_relaxed);
}

}  // namespace quarl::runtime
