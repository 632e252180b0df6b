// The secret an endpoint asks of every handshake, kept only as its digest. It can change while
// the endpoint serves; connections already upgraded are not affected.
#pragma once

#include "http/bearer.h"
#include "http/message.h"

#include <atomic>
#include <memory>
#include <string_view>

namespace quarl::websocket {

class EndpointSecret {
 public:
  void Set(std::string_view secret);
  void Clear();
  // True when no secret is set or the request presents it: "Authorization: Bearer <secret>".
  bool Admits(const http::Request& request) const;

 private:
  std::atomic<std::shared_ptr<const http::SecretDigest>> digest_;
};

}  // namespace quarl::websocket
