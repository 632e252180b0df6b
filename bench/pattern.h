// The byte streams the load tools send and check: cheap to produce, cheap to verify.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quarl::bench {

inline std::uint64_t SplitMix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A pseudo-random block of prime length, stored twice so that any window up to its length is
// contiguous. Stream `key` is the block read cyclically from an offset derived from the key:
// sending and checking are then plain memory reads and compares, cheap next to the relay.
class Pattern {
 public:
  static constexpr std::size_t Period = 1048573;

  Pattern() : bytes_(2 * Period) {
    for (std::size_t i = 0; i < Period; i += 8) {
      const std::uint64_t word = SplitMix64(i);
      std::memcpy(bytes_.data() + i, &word, std::min<std::size_t>(8, Period - i));
    }
    std::memcpy(bytes_.data() + Period, bytes_.data(), Period);
  }

  // At most Period bytes of stream `key` from `offset` on.
  const std::uint8_t* At(std::uint64_t key, std::uint64_t offset) const {
    return bytes_.data() + (SplitMix64(key) + offset) % Period;
  }
  bool Matches(std::uint64_t key, std::uint64_t offset, const std::uint8_t* data,
               std::size_t size) const {
    return std::memcmp(At(key, offset), data, size) == 0;
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace quarl::bench
