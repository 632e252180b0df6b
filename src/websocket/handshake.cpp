#include "websocket/handshake.h"

#include "utils/base64/base64.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace quarl::websocket {

namespace {
// Fetched once, as the process starts: SHA1() looks the algorithm up in the provider tables at
// every call, and the first look-up loads the provider, a one-time cost that belongs to the
// start rather than to a peer's first handshake.
const EVP_MD* const sha1Digest = EVP_MD_fetch(nullptr, "SHA1", nullptr);
}  // namespace

std::string ComputeAcceptKey(std::string_view key) {
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input;
  input.reserve(key.size() + guid.size());
  input.append(key).append(guid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  EVP_Digest(input.data(), input.size(), digest, nullptr, sha1Digest, nullptr);
  return utils::EncodeBase64(
      std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

namespace {
template <typename Name>
bool AnyHasToken(const boost::beast::http::fields& headers, Name name, std::string_view token) {
  const auto [first, last] = headers.equal_range(name);
  for (auto it = first; it != last; ++it) {
    for (auto item : boost::beast::http::token_list{it->value()}) {
      if (boost::beast::iequals(item, token)) return true;
    }
  }
  return false;
}
}  // namespace

bool HasToken(const boost::beast::http::fields& headers, boost::beast::http::field name,
              std::string_view token) {
  return AnyHasToken(headers, name, token);
}

bool HasToken(const boost::beast::http::fields& headers, std::string_view name,
              std::string_view token) {
  return AnyHasToken(headers, name, token);
}

bool IsAgentSession(std::string_view text) {
  if (text.size() != AgentSessionLength) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<AgentRoleHeader> ParseAgentRole(std::string_view value) {
  if (value.empty()) return std::nullopt;
  AgentRoleHeader header;
  constexpr std::string_view data = "data ";
  if (value == "control") {
    header.valid = true;
  } else if (value.starts_with(data) && IsAgentSession(value.substr(data.size()))) {
    header.valid = true;
    header.role = AgentRole::Data;
    header.session = value.substr(data.size());
  }
  return header;
}

}  // namespace quarl::websocket
