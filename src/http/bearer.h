// Bearer credentials: the token a request presents, and secrets kept only as digests.
#pragma once

#include "http/message.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace quarl::http {

// SHA-256 of a secret: what is kept of it in memory.
using SecretDigest = std::array<unsigned char, 32>;
SecretDigest DigestOf(std::string_view secret);

// The token of "Authorization: Bearer <token>" (the scheme in any case), if the request has one.
std::optional<std::string_view> BearerToken(const Request& request);

// A fresh secret: 256 bits from OpenSSL's generator as base64url text without padding (43
// characters), safe in URLs, headers, file names and shell words. Nothing when the generator
// cannot be seeded.
std::optional<std::string> NewSecret();

// Compares digests, not the texts, so neither the secret's bytes nor its length show in timing.
bool MatchesDigest(std::string_view presented, const SecretDigest& expected);

}  // namespace quarl::http
