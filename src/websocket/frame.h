// RFC 6455 frame headers and masking, for both roles. No extensions are ever negotiated.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarl::websocket {

enum class Opcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

enum class Role { Server, Client };

using MaskKey = std::array<std::uint8_t, 4>;

// The largest header: 2 bytes, an 8-byte length and a 4-byte mask key.
constexpr std::size_t MaxFrameHeaderSize = 14;
constexpr std::size_t MaxControlPayload = 125;

struct FrameHeader {
  bool fin = false;
  std::uint8_t rsv = 0;     // the three reserved bits, in place (0x70)
  std::uint8_t opcode = 0;  // raw, may be unknown
  bool masked = false;
  std::uint64_t length = 0;
  MaskKey maskKey{};

  bool IsControl() const { return (opcode & 0x8) != 0; }
};

// Parses a header from the front of `bytes`. Returns the header's size, or nullopt while the
// bytes do not yet hold all of it.
std::optional<std::size_t> ParseFrameHeader(const std::uint8_t* bytes, std::size_t size,
                                            FrameHeader& header);

// The reason a frame breaks the protocol for a reader in `role`, or empty if it does not.
// `inFragmentedMessage`: a data message has begun and its final frame has not come yet.
std::string_view CheckFrame(const FrameHeader& header, Role role, bool inFragmentedMessage);

// Writes a header with the shortest length form; returns its size. `mask` only in the client role.
std::size_t EncodeFrameHeader(std::uint8_t* out, Opcode opcode, bool fin, std::uint64_t length,
                              const MaskKey* mask);

// Writes `size` bytes of `in` XORed with the key to `out`, starting `offset` bytes into the
// masked payload: a masked copy in one pass. `out` may be `in`. Word-wide.
void CopyMasked(std::uint8_t* out, const std::uint8_t* in, std::size_t size, const MaskKey& key,
                std::uint64_t offset);

// XORs `data` with the key in place, starting `offset` bytes into the masked payload.
inline void ApplyMask(std::uint8_t* data, std::size_t size, const MaskKey& key,
                      std::uint64_t offset) {
  CopyMasked(data, data, size, key, offset);
}

// A new unpredictable mask key for a client's frame. Keys come from the system's generator a
// batch at a time: one system call per frame would cost a busy client more than the masking.
MaskKey NewMaskKey();

}  // namespace quarl::websocket
