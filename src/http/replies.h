// Replies the web layer gives on its own: redirects and "not found".
#pragma once

#include "http/message.h"

#include <string_view>

namespace quarl::http {

// 404 with the body "404 page not found" and the content type "text/plain".
StringResponse NotFoundReply(const Request& request);
// A redirect to `location` (301 or 307) with a short HTML body for GET requests.
StringResponse RedirectReply(const Request& request, std::string_view location, unsigned status);
// 200 with `body`, labelled "text/plain; charset=utf-8".
StringResponse TextReply(const Request& request, std::string_view body);

}  // namespace quarl::http
