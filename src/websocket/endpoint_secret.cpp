#include "websocket/endpoint_secret.h"

namespace quarl::websocket {

void EndpointSecret::Set(std::string_view secret) {
  digest_.store(std::make_shared<const http::SecretDigest>(http::DigestOf(secret)));
}

void EndpointSecret::Clear() {
  digest_.store(nullptr);
}

bool EndpointSecret::Admits(const http::Request& request) const {
  const auto digest = digest_.load();
  if (!digest) return true;
  const auto token = http::BearerToken(request);
  return token && http::MatchesDigest(*token, *digest);
}

}  // namespace quarl::websocket
