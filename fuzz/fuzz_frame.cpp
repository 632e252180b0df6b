// WebSocket frame headers: ParseFrameHeader, CheckFrame, EncodeFrameHeader and ApplyMask on
// arbitrary bytes, read as a sequence of frames the way a reader walks a stream.
#include "websocket/frame.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace quarl::websocket;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool KnownOpcode(std::uint8_t opcode) {
  switch (opcode) {
    case 0x0:
    case 0x1:
    case 0x2:
    case 0x8:
    case 0x9:
    case 0xA:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t pos = 0;
  bool fragmented[2] = {false, false};
  while (pos < size) {
    FrameHeader header;
    const auto headerSize = ParseFrameHeader(data + pos, size - pos, header);
    if (!headerSize) {
      // Too short: so is every shorter prefix.
      for (std::size_t n = 0; n < size - pos; ++n) {
        FrameHeader other;
        Check(!ParseFrameHeader(data + pos, n, other));
      }
      break;
    }
    Check(*headerSize >= 2 && *headerSize <= MaxFrameHeaderSize && *headerSize <= size - pos);
    Check((header.rsv & ~0x70) == 0 && header.opcode <= 0xF);
    // One byte fewer is not enough; exactly the header is.
    {
      FrameHeader other;
      Check(!ParseFrameHeader(data + pos, *headerSize - 1, other));
      const auto again = ParseFrameHeader(data + pos, *headerSize, other);
      Check(again && *again == *headerSize && other.length == header.length &&
            other.opcode == header.opcode && other.masked == header.masked &&
            other.maskKey == header.maskKey);
    }
    for (int r = 0; r < 2; ++r) {
      const Role role = r == 0 ? Role::Server : Role::Client;
      const std::string_view reason = CheckFrame(header, role, fragmented[r]);
      if (reason.empty()) {
        // Accepted frames are well-formed for this role.
        Check(header.rsv == 0 && KnownOpcode(header.opcode));
        Check(header.masked == (role == Role::Server));
        if (header.IsControl()) Check(header.fin && header.length <= MaxControlPayload);
        if (!header.IsControl()) fragmented[r] = !header.fin;
      }
    }
    // Re-encoding an acceptable header gives one that parses to the same fields.
    if (header.rsv == 0 && KnownOpcode(header.opcode)) {
      std::uint8_t out[MaxFrameHeaderSize];
      const std::size_t n =
          EncodeFrameHeader(out, static_cast<Opcode>(header.opcode), header.fin, header.length,
                            header.masked ? &header.maskKey : nullptr);
      Check(n >= 2 && n <= *headerSize);
      FrameHeader back;
      const auto parsed = ParseFrameHeader(out, n, back);
      Check(parsed && *parsed == n && back.fin == header.fin && back.opcode == header.opcode &&
            back.masked == header.masked && back.length == header.length &&
            (!header.masked || back.maskKey == header.maskKey));
    }
    pos += *headerSize;
    // The payload: unmask it whole and in two pieces, which must agree, and unmask back.
    const std::size_t available = size - pos;
    const std::size_t payload =
        header.length < available ? static_cast<std::size_t>(header.length) : available;
    if (payload > 0) {
      std::vector<std::uint8_t> whole(data + pos, data + pos + payload);
      std::vector<std::uint8_t> split = whole;
      ApplyMask(whole.data(), whole.size(), header.maskKey, 0);
      const std::size_t cut = payload / 3;
      ApplyMask(split.data(), cut, header.maskKey, 0);
      ApplyMask(split.data() + cut, payload - cut, header.maskKey, cut);
      Check(whole == split);
      for (std::size_t i = 0; i < payload; ++i) {
        Check(whole[i] == (data[pos + i] ^ header.maskKey[i % 4]));
      }
      ApplyMask(whole.data() + 1, whole.size() - 1, header.maskKey, 1);
      ApplyMask(whole.data(), 1, header.maskKey, 0);
      Check(std::memcmp(whole.data(), data + pos, payload) == 0);
    }
    pos += payload;
  }
  return 0;
}
