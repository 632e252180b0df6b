// What the tool's clients and backends say to each other through the tunnels: a header naming
// the connection, then bytes of the shared pattern, each direction its own stream of it.
#pragma once

#include "pattern.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quarl::bench::soak {

// The pattern streams of connection `id`, one per direction.
inline std::uint64_t UploadKey(std::uint64_t id) {
  return id * 2 + 1;
}
inline std::uint64_t DownloadKey(std::uint64_t id) {
  return id * 2 + 2;
}

// The first bytes of a TCP tunnel connection: who it is and how many bytes go each way. A
// vanishing client leaves mid-way, so its bytes are not checked.
struct StreamHeader {
  static constexpr std::size_t Size = 24;
  using Bytes = std::array<std::uint8_t, Size>;

  bool vanishing = false;
  std::uint64_t id = 0;
  std::uint32_t upload = 0;
  std::uint32_t download = 0;

  Bytes Encode() const;
  // Nothing when the bytes are not a header (bytes lost or reordered on the way).
  static std::optional<StreamHeader> Decode(const Bytes& bytes);
};

// The head of a UDP datagram, followed by pattern bytes. `size` is, in a request, the size of
// the reply's pattern bytes asked for; in a reply, the size of the whole request it answers.
struct DatagramHeader {
  static constexpr std::size_t Size = 20;

  std::uint64_t id = 0;
  std::uint32_t sequence = 0;
  std::uint32_t size = 0;

  // The header, then `bodySize` bytes of stream `key` from this datagram's place in it.
  void Encode(std::vector<std::uint8_t>& datagram, const Pattern& pattern, std::uint64_t key,
              std::size_t bodySize) const;
  // Nothing when the datagram does not start with a header.
  static std::optional<DatagramHeader> Decode(std::span<const std::uint8_t> datagram);
  // Whether the bytes after the header are stream `key` from this datagram's place in it.
  bool BodyMatches(std::span<const std::uint8_t> datagram, const Pattern& pattern,
                   std::uint64_t key) const;

 private:
  std::uint64_t PatternOffset() const { return sequence * 7919ULL; }
};

}  // namespace quarl::bench::soak
