#include "utils/utf8/utf8.h"

namespace quarl::utf8 {

std::size_t ValidSequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto continuation = [&](std::size_t i) {
    return i < text.size() && (byte(i) & 0xC0) == 0x80;
  };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  // C0 and C1 could only lead overlong forms of values below 0x80, so the range starts at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) return continuation(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!continuation(1) || !continuation(2)) return 0;
    if (b0 == 0xE0 && byte(1) < 0xA0) return 0;  // overlong
    if (b0 == 0xED && byte(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (b0 == 0xF0 && byte(1) < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && byte(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

bool IsValid(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = ValidSequenceLength(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string ToValid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t n = ValidSequenceLength(text);
    out.append(n == 0 ? ReplacementChar : text.substr(0, n));
    // A bad byte costs one step: E2 82 41 gives two replacement characters, then "A".
    text.remove_prefix(n == 0 ? 1 : n);
  }
  return out;
}

std::string TruncateValid(std::string_view text, std::size_t most) {
  std::string valid = ToValid(text);
  std::size_t kept = 0;
  while (kept < valid.size()) {
    const std::size_t n = ValidSequenceLength(std::string_view(valid).substr(kept));
    if (kept + n > most) break;
    kept += n;
  }
  valid.resize(kept);
  return valid;
}

}  // namespace quarl::utf8
