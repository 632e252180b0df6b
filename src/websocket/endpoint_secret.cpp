/*
 * Decides whether a handshake request may pass by comparing the secret it carries with a stored
 * digest. Setting, replacing or clearing the secret swaps one atomic shared pointer, and a null
 * pointer means no secret is asked. The bearer token is tried first, then the offered
 * subprotocols.
 */
#include "websocket/endpoint_secret.h"

#include "utils/base64/base64.h"

#include <boost/beast/http/rfc7230.hpp>

namespace quarl::websocket {

namespace {

namespace beast_http = http::beast_http;

bool PresentsAsSubprotocol(const http::Request& request, const http::SecretDigest& digest) {
  const auto name = beast_http::field::sec_websocket_protocol;
  for (auto it = request.find(name); it != request.end() && it->name() == name; ++it) {
    for (auto offered : beast_http::token_list{it->value()}) {
      const std::string_view protocol(offered.data(), offered.size());
      if (!protocol.starts_with(BearerSubprotocolPrefix)) continue;
      // A malformed encoding rules out only this item; later items and repeated header fields are
      // still tried.
      const auto secret = utils::DecodeBase64(protocol.substr(BearerSubprotocolPrefix.size()),
                                              utils::Base64Alphabet::Url);
      if (secret && http::MatchesDigest(*secret, digest)) return true;
    }
  }
  return false;
}

}  // namespace

void EndpointSecret::Set(std::string_view secret) {
  SetDigest(http::DigestOf(secret));
}

void EndpointSecret::SetDigest(const http::SecretDigest& digest) {
  digest_.store(std::make_shared<const http::SecretDigest>(digest));
}

void EndpointSecret::Clear() {
  digest_.store(nullptr);
}

bool EndpointSecret::Admits(const http::Request& request) const {
  // Loaded once, so a concurrent Set or Clear cannot change the digest between the null test and
  // the comparisons.
  const auto digest = digest_.load();
  if (!digest) return true;
  const auto token = http::BearerToken(request);
  if (token && http::MatchesDigest(*token, *digest)) return true;
  return PresentsAsSubprotocol(request, *digest);
}

}  // namespace quarl::websocket
