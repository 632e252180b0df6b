// Base64 as RFC 4648 defines it, in both its alphabets: the one encoder and the one decoder
// behind etcd's keys and values, WebSocket handshake keys and the secrets clients present.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarl::utils {

enum class Base64Alphabet {
  Standard,  // "+" and "/", padded with "=" to whole groups of four
  Url,       // "-" and "_", without padding: safe in URLs, headers and subprotocol names
};

std::string EncodeBase64(std::string_view bytes,
                         Base64Alphabet alphabet = Base64Alphabet::Standard);

// The bytes `text` encodes; nothing when it is not text of that alphabet: a character outside
// it (blanks and line breaks too), a length no encoding has, padding missing or misplaced (in
// the Url alphabet: present at all). Standard text must also be canonical, with zero bits after
// the last byte, as it is the one form etcd writes; Url text may carry stray bits there, which
// some clients' encoders leave.
std::optional<std::string> DecodeBase64(std::string_view text,
                                        Base64Alphabet alphabet = Base64Alphabet::Standard);

}  // namespace quarl::utils
