#include "http/bearer.h"

#include "utils/base64/base64.h"

#include <boost/beast/core/string.hpp>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace quarl::http {

// SHA256 writes this many bytes through a bare pointer, so a digest type of another size must not
// compile.
static_assert(std::tuple_size_v<SecretDigest> == SHA256_DIGEST_LENGTH);

SecretDigest DigestOf(std::string_view secret) {
  SecretDigest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), digest.data());
  return digest;
}

std::optional<std::string_view> BearerToken(const Request& request) {
  const std::string_view value = request[beast_http::field::authorization];
  constexpr std::string_view Scheme = "Bearer ";
  if (value.size() <= Scheme.size() ||
      !boost::beast::iequals(value.substr(0, Scheme.size()), Scheme)) {
    return std::nullopt;
  }
  return value.substr(Scheme.size());
}

std::optional<std::string> NewSecret() {
  std::array<char, 32> bits{};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bits.data()), static_cast<int>(bits.size())) !=
      1) {
    return std::nullopt;
  }
  return utils::EncodeBase64(std::string_view(bits.data(), bits.size()),
                             utils::Base64Alphabet::Url);
}

bool MatchesDigest(std::string_view presented, const SecretDigest& expected) {
  const SecretDigest digest = DigestOf(presented);
  return CRYPTO_memcmp(digest.data(), expected.data(), expected.size()) == 0;
}

}  // namespace quarl::http
