/*
 * Translates between frame headers and their bytes on the wire, judges whether a parsed header is
 * legal, and masks payloads. A reader first parses, retrying with more bytes while the header is
 * incomplete, and then passes the result to CheckFrame, because parsing itself rejects nothing. A
 * client takes a key from NewMaskKey, writes it with the header and applies the same key to the
 * payload. Only the key generator keeps state, separately for each thread.
 */
#include "websocket/frame.h"

#include <cstdlib>
#include <cstring>

namespace quarl::websocket {

// The header may be partly filled when this returns nullopt, so its fields count only after a size
// is returned. Nothing is consumed: the next attempt must again start at the frame's first byte.
std::optional<std::size_t> ParseFrameHeader(const std::uint8_t* bytes, std::size_t size,
                                            FrameHeader& header) {
  if (size < 2) return std::nullopt;
  header.fin = (bytes[0] & 0x80) != 0;
  header.rsv = bytes[0] & 0x70;
  header.opcode = bytes[0] & 0x0F;
  header.masked = (bytes[1] & 0x80) != 0;
  // The first two bytes settle the full size. With a second byte of 0xFE the frame is masked and
  // has a 16-bit length, so need is 2 + 2 + 4 = 8.
  std::size_t need = 2;
  std::uint8_t shortLength = bytes[1] & 0x7F;
  if (shortLength == 126) need += 2;
  if (shortLength == 127) need += 8;
  if (header.masked) need += 4;
  if (size < need) return std::nullopt;

  std::size_t at = 2;
  if (shortLength < 126) {
    header.length = shortLength;
  } else {
    std::size_t width = shortLength == 126 ? 2 : 8;
    header.length = 0;
    // The length is big-endian: bytes 0x01 0x2C give (1 << 8) | 0x2C = 300.
    for (std::size_t i = 0; i < width; ++i) header.length = (header.length << 8) | bytes[at + i];
    at += width;
  }
  // An unmasked frame leaves maskKey untouched, so it means something only when masked is set.
  if (header.masked) std::memcpy(header.maskKey.data(), bytes + at, 4);
  return need;
}

// The first broken rule wins: reserved bits, then opcode, length and fragmentation, and the mask
// flag last. The returned views refer to static text and stay valid after the call.
std::string_view CheckFrame(const FrameHeader& header, Role role, bool inFragmentedMessage) {
  if (header.rsv != 0) {
    static constexpr std::string_view reasons[] = {"",
                                                   "unexpected reserved bits 0x10",
                                                   "unexpected reserved bits 0x20",
                                                   "unexpected reserved bits 0x30",
                                                   "unexpected reserved bits 0x40",
                                                   "unexpected reserved bits 0x50",
                                                   "unexpected reserved bits 0x60",
                                                   "unexpected reserved bits 0x70"};
    // rsv keeps its bits in place, so 0x40 >> 4 picks entry 4; entry 0 is excluded by the test
    // above.
    return reasons[header.rsv >> 4];
  }
  switch (static_cast<Opcode>(header.opcode)) {
    case Opcode::Close:
    case Opcode::Ping:
    case Opcode::Pong:
      // Control frames may arrive between the fragments of a data message, so inFragmentedMessage
      // is not consulted for them.
      if (header.length > MaxControlPayload) return "control frame length > 125";
      if (!header.fin) return "control frame not final";
      break;
    case Opcode::Text:
    case Opcode::Binary:
      if (inFragmentedMessage) return "message start before final message frame";
      break;
    case Opcode::Continuation:
      if (!inFragmentedMessage) return "continuation after final message frame";
      break;
    default: {
      static constexpr std::string_view unknown[] = {"",
                                                     "",
                                                     "",
                                                     "unknown opcode 3",
                                                     "unknown opcode 4",
                                                     "unknown opcode 5",
                                                     "unknown opcode 6",
                                                     "unknown opcode 7",
                                                     "",
                                                     "",
                                                     "",
                                                     "unknown opcode 11",
                                                     "unknown opcode 12",
                                                     "unknown opcode 13",
                                                     "unknown opcode 14",
                                                     "unknown opcode 15"};
      // The index stays within the 16 entries because ParseFrameHeader keeps only the low four
      // bits. The blank entries are the known opcodes, handled by the cases above.
      return unknown[header.opcode];
    }
  }
  // A client masks every frame it sends; a server masks none.
  if (header.masked != (role == Role::Server)) return "incorrect mask flag";
  return {};
}

// The caller provides room for the largest form, MaxFrameHeaderSize bytes. A masked frame of 300
// bytes gets 0xFE, 0x01, 0x2C after the first byte, then the key, 8 bytes in all.
std::size_t EncodeFrameHeader(std::uint8_t* out, Opcode opcode, bool fin, std::uint64_t length,
                              const MaskKey* mask) {
  out[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode));
  const std::uint8_t maskBit = mask ? 0x80 : 0x00;
  std::size_t at = 2;
  if (length < 126) {
    out[1] = maskBit | static_cast<std::uint8_t>(length);
  } else if (length <= 0xFFFF) {
    out[1] = maskBit | 126;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    at = 4;
  } else {
    out[1] = maskBit | 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
    at = 10;
  }
  if (mask) {
    std::memcpy(out + at, mask->data(), 4);
    at += 4;
  }
  return at;
}

void CopyMasked(std::uint8_t* out, const std::uint8_t* in, std::size_t size, const MaskKey& key,
                std::uint64_t offset) {
  // Rotate the key so that in[0] lines up with key[offset % 4], then XOR a block of 64 bytes at
  // a time (through a copy, since `out` may be `in`), which the compiler does in vector
  // registers.
  constexpr std::size_t Block = 64;
  std::uint8_t rotated[Block];
  // With offset 5, rotated[0] is key[1]. As 64 is a multiple of the key's four bytes, the same
  // rotated block fits every later block unchanged.
  for (std::size_t i = 0; i < Block; ++i) rotated[i] = key[(offset + i) & 3];
  std::size_t i = 0;
  for (; i + Block <= size; i += Block) {
    std::uint8_t block[Block];
    std::memcpy(block, in + i, Block);
    for (std::size_t j = 0; j < Block; ++j) block[j] ^= rotated[j];
    std::memcpy(out + i, block, Block);
  }
  // The tail continues at a multiple of 64: for size 70, bytes 64 to 69 use rotated[0] to
  // rotated[5].
  for (; i < size; ++i) out[i] = in[i] ^ rotated[i % Block];
}

MaskKey NewMaskKey() {
  thread_local std::array<std::uint8_t, 256> batch;
  // Starting at the full size marks the batch as spent, so a thread's first call fills it.
  thread_local std::size_t used = batch.size();
  // The equality test works because 256 is a multiple of the key size: used reaches the end
  // exactly after 64 keys. A key size that did not divide the batch would step past it and read
  // beyond the array.
  if (used == batch.size()) {
    arc4random_buf(batch.data(), batch.size());
    used = 0;
  }
  MaskKey key;
  std::memcpy(key.data(), batch.data() + used, key.size());
  used += key.size();
  return key;
}

}  // namespace quarl::websocket
