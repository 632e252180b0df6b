// The same-origin test browsers' requests are held to.
#pragma once

#include "http/message.h"

namespace quarl::http {

// True when the request carries no Origin (not sent by a browser page, or same-origin navigation)
// or when its Origin's host and port are the Host the request was sent to, ignoring ASCII case.
bool OriginMatchesHost(const Request& request);

}  // namespace quarl::http
