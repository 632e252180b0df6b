#include "websocket/handshake.h"

#include "utils/base64/base64.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <openssl/sha.h>

namespace quarl::websocket {

std::string ComputeAcceptKey(std::string_view key) {
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input;
  input.reserve(key.size() + guid.size());
  input.append(key).append(guid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return utils::EncodeBase64(
      std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool HasToken(const boost::beast::http::fields& headers, boost::beast::http::field name,
              std::string_view token) {
  for (auto it = headers.find(name); it != headers.end() && it->name() == name; ++it) {
    for (auto item : boost::beast::http::token_list{it->value()}) {
      if (boost::beast::iequals(item, token)) return true;
    }
  }
  return false;
}

}  // namespace quarl::websocket
