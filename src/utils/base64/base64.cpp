#include "utils/base64/base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace quarl::utils {

namespace {

std::size_t PaddingOf(std::string_view text) {
  return text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
}

bool IsAlphanumeric(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Url text as the standard alphabet writes it, padding included; nothing when it is not Url
// text. OpenSSL's decoder knows only the standard alphabet.
std::optional<std::string> StandardFromUrl(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;  // one character past a group is no byte
  std::string standard;
  standard.reserve(text.size() + 3);
  for (char c : text) {
    if (IsAlphanumeric(c)) {
      standard.push_back(c);
    } else if (c == '-') {
      standard.push_back('+');
    } else if (c == '_') {
      standard.push_back('/');
    } else {
      return std::nullopt;
    }
  }
  standard.append((4 - standard.size() % 4) % 4, '=');
  return standard;
}

// Whether `text` is standard text of whole padded groups. OpenSSL's decoder alone would let
// blanks, line ends and stray padding through.
bool IsPaddedStandard(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  return std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(PaddingOf(text)),
                     [](char c) { return IsAlphanumeric(c) || c == '+' || c == '/'; });
}

}  // namespace

std::string EncodeBase64(std::string_view bytes, Base64Alphabet alphabet) {
  // One byte more for the terminator the encoder writes.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  if (alphabet == Base64Alphabet::Url) {
    while (!text.empty() && text.back() == '=') text.pop_back();
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
  }
  return text;
}

std::optional<std::string> DecodeBase64(std::string_view text, Base64Alphabet alphabet) {
  std::string standard;
  if (alphabet == Base64Alphabet::Url) {
    auto converted = StandardFromUrl(text);
    if (!converted) return std::nullopt;
    standard = std::move(*converted);
  } else {
    if (!IsPaddedStandard(text)) return std::nullopt;
    standard = text;
  }
  std::string bytes(standard.size() / 4 * 3, '\0');
  const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                      reinterpret_cast<const unsigned char*>(standard.data()),
                                      static_cast<int>(standard.size()));
  if (decoded < 0) return std::nullopt;
  // The decoder counts the padding as bytes of zeros.
  bytes.resize(static_cast<std::size_t>(decoded) - PaddingOf(standard));
  if (alphabet == Base64Alphabet::Standard && EncodeBase64(bytes) != text) return std::nullopt;
  return bytes;
}

}  // namespace quarl::utils
