/*
 * Turns the headers that clients and backends exchange into bytes and back, and fills and checks
 * the pattern bytes that follow a datagram's header. Each header starts with a magic number, which
 * Decode tests before it reads the other fields. Integers are copied in the host's byte order, so
 * both ends must share it.
 */
#include "wire.h"

#include <cstring>

namespace quarl::bench::soak {

namespace {

// The constants read backwards because a little-endian host stores the lowest byte first: 0x51 is
// the "Q".
constexpr std::uint32_t MagicChecked = 0x31534b51;    // "QKS1": a checked connection
constexpr std::uint32_t MagicVanishing = 0x32534b51;  // "QKS2": a client that will vanish
constexpr std::uint32_t MagicDatagram = 0x33534b51;   // "QKS3": a UDP datagram

// These helpers use memcpy because a field need not be aligned: a datagram's 64-bit id sits at
// offset 4.
void Put32(std::uint8_t* at, std::uint32_t v) {
  std::memcpy(at, &v, 4);
}
void Put64(std::uint8_t* at, std::uint64_t v) {
  std::memcpy(at, &v, 8);
}
std::uint32_t Get32(const std::uint8_t* at) {
  std::uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}
std::uint64_t Get64(const std::uint8_t* at) {
  std::uint64_t v;
  std::memcpy(&v, at, 8);
  return v;
}

}  // namespace

// Bytes 4..7 are unused.
StreamHeader::Bytes StreamHeader::Encode() const {
  Bytes bytes{};
  Put32(bytes.data(), vanishing ? MagicVanishing : MagicChecked);
  Put64(bytes.data() + 8, id);
  Put32(bytes.data() + 16, upload);
  Put32(bytes.data() + 20, download);
  return bytes;
}

std::optional<StreamHeader> StreamHeader::Decode(const Bytes& bytes) {
  const std::uint32_t magic = Get32(bytes.data());
  if (magic != MagicChecked && magic != MagicVanishing) return std::nullopt;
  return StreamHeader{magic == MagicVanishing, Get64(bytes.data() + 8), Get32(bytes.data() + 16),
                      Get32(bytes.data() + 20)};
}

void DatagramHeader::Encode(std::vector<std::uint8_t>& datagram, const Pattern& pattern,
                            std::uint64_t key, std::size_t bodySize) const {
  // Drops whatever a reused buffer held and leaves exactly the header's 20 bytes, so the insert
  // below puts the body right after them.
  datagram.assign(Size, 0);
  Put32(datagram.data(), MagicDatagram);
  Put64(datagram.data() + 4, id);
  Put32(datagram.data() + 12, sequence);
  Put32(datagram.data() + 16, size);
  // The place depends on the sequence: datagram 0 starts at 0, datagram 1 at 7919, datagram 2 at
  // 15838. Bodies of up to 4000 bytes from neighbouring datagrams therefore cover separate ranges.
  const std::uint8_t* body = pattern.At(key, PatternOffset());
  datagram.insert(datagram.end(), body, body + bodySize);
}

std::optional<DatagramHeader> DatagramHeader::Decode(std::span<const std::uint8_t> datagram) {
  // The length is tested first, so a short datagram is never read past its end.
  if (datagram.size() < Size || Get32(datagram.data()) != MagicDatagram) return std::nullopt;
  return DatagramHeader{Get64(datagram.data() + 4), Get32(datagram.data() + 12),
                        Get32(datagram.data() + 16)};
}

bool DatagramHeader::BodyMatches(std::span<const std::uint8_t> datagram, const Pattern& pattern,
                                 std::uint64_t key) const {
  // Call only on a datagram that Decode accepted: below 20 bytes the subtraction would wrap. The
  // offset comes from this header's own sequence.
  return pattern.Matches(key, PatternOffset(), datagram.data() + Size, datagram.size() - Size);
}

}  // namespace quarl::bench::soak
