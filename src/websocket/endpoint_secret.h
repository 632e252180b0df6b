// The secret an endpoint asks of every handshake, kept only as its digest. It can change while
// the endpoint serves; connections already upgraded are not affected.
#pragma once

#include "http/bearer.h"
#include "http/message.h"

#include <atomic>
#include <memory>
#include <string_view>

namespace quarl::websocket {

// A browser cannot set headers on a WebSocket, so it presents the secret as a subprotocol
// instead, beside the tunnel's own, which the endpoint then selects:
//   new WebSocket(url, ["quarl.tunnel", "base64url.bearer.quarl." + base64url(secret)])
inline constexpr std::string_view TunnelSubprotocol = "quarl.tunnel";
inline constexpr std::string_view BearerSubprotocolPrefix = "base64url.bearer.quarl.";

class EndpointSecret {
 public:
  void Set(std::string_view secret);
  // What Set keeps of a secret: for one restored from where only its digest was saved.
  void SetDigest(const http::SecretDigest& digest);
  void Clear();
  bool IsSet() const { return digest_.load() != nullptr; }
  // The digest of the secret set, or null.
  std::shared_ptr<const http::SecretDigest> Digest() const { return digest_.load(); }
  // True when no secret is set or the request presents it, as "Authorization: Bearer <secret>"
  // or as the bearer subprotocol.
  bool Admits(const http::Request& request) const;

 private:
  std::atomic<std::shared_ptr<const http::SecretDigest>> digest_;
};

}  // namespace quarl::websocket
