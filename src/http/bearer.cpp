/*
 * Takes bearer tokens from requests, makes new secrets and checks presented ones against stored
 * digests. NewSecret and DecodeBase64Url are the two directions of one text form, and
 * MatchesDigest hashes with DigestOf, so a stored digest must come from the same function.
 */
#include "http/bearer.h"

#include <boost/beast/core/string.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>

namespace quarl::http {

// SHA256 writes this many bytes through a bare pointer, so a digest type of another size must not
// compile.
static_assert(std::tuple_size_v<SecretDigest> == SHA256_DIGEST_LENGTH);

SecretDigest DigestOf(std::string_view secret) {
  SecretDigest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), digest.data());
  return digest;
}

// The result points into the request's own header text, so it is valid only while the request
// lives unchanged.
std::optional<std::string_view> BearerToken(const Request& request) {
  const std::string_view value = request[beast_http::field::authorization];
  constexpr std::string_view scheme = "Bearer ";
  // With `<=` a header that holds the scheme and no token counts as having none.
  if (value.size() <= scheme.size() ||
      !boost::beast::iequals(value.substr(0, scheme.size()), scheme)) {
    return std::nullopt;
  }
  return value.substr(scheme.size());
}

std::optional<std::string> NewSecret() {
  std::array<unsigned char, 32> bits{};
  if (RAND_bytes(bits.data(), static_cast<int>(bits.size())) != 1) return std::nullopt;
  // 32 bytes make 4 * 11 = 44 characters, and one more is for the null byte EVP_EncodeBlock
  // appends. Cutting to `written` drops that byte, and removing one '=' leaves 43.
  std::string text(4 * ((bits.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bits.data(),
                                      static_cast<int>(bits.size()));
  text.resize(static_cast<std::size_t>(written));
  while (!text.empty() && text.back() == '=') text.pop_back();
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

std::optional<std::string> DecodeBase64Url(std::string_view text) {
  // One character over a multiple of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string standard;
  standard.reserve(text.size() + 3);
  for (char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (plain) {
      standard.push_back(c);
    } else if (c == '-') {
      standard.push_back('+');
    } else if (c == '_') {
      standard.push_back('/');
    } else {
      return std::nullopt;
    }
  }
  // Restores the '=' signs the decoder needs: 43 characters get 1, decode to 33 bytes and are cut
  // to 32.
  const std::size_t padding = (4 - standard.size() % 4) % 4;
  standard.append(padding, '=');
  std::string bytes(standard.size() / 4 * 3, '\0');
  const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                      reinterpret_cast<const unsigned char*>(standard.data()),
                                      static_cast<int>(standard.size()));
  if (decoded < 0) return std::nullopt;
  // The decoder counts the padding as bytes of zeros.
  bytes.resize(static_cast<std::size_t>(decoded) - padding);
  return bytes;
}

bool MatchesDigest(std::string_view presented, const SecretDigest& expected) {
  const SecretDigest digest = DigestOf(presented);
  return CRYPTO_memcmp(digest.data(), expected.data(), expected.size()) == 0;
}

}  // namespace quarl::http
