// UTF-8 as RFC 3629 defines it: the one decoder behind the WebSocket close reason check and the
// JSON the management API writes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarl::utf8 {

// Length of the well-formed sequence at the start of `text`, or 0 if there is none (overlong
// forms, surrogates and code points above U+10FFFF are not well-formed).
std::size_t ValidSequenceLength(std::string_view text);

bool IsValid(std::string_view text);

// `text` with every byte that does not start a well-formed sequence replaced by U+FFFD.
std::string ToValid(std::string_view text);

// ToValid(text) cut after its last whole character within `most` bytes: a close reason that
// must fit in a control frame.
std::string TruncateValid(std::string_view text, std::size_t most);

inline constexpr std::string_view ReplacementChar = "\xEF\xBF\xBD";

}  // namespace quarl::utf8
