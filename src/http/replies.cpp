/*
 * Builds complete string responses that take their HTTP version and keep-alive choice from the
 * request. The body has to be in place before prepare_payload, which derives Content-Length from
 * it.
 */
#include "http/replies.h"

#include <fmt/format.h>

namespace quarl::http {

StringResponse NotFoundReply(const Request& request) {
  StringResponse reply{beast_http::status::not_found, request.version()};
  reply.set(beast_http::field::content_type, "text/plain");
  reply.body() = "404 page not found";
  reply.keep_alive(request.keep_alive());
  reply.prepare_payload();
  return reply;
}

StringResponse RedirectReply(const Request& request, std::string_view location, unsigned status) {
  StringResponse reply{static_cast<beast_http::status>(status), request.version()};
  reply.set(beast_http::field::location, location);
  // Other methods get neither a body nor a Content-Type; prepare_payload then announces a length
  // of 0, so the client does not wait for one.
  if (request.method() == beast_http::verb::get) {
    reply.set(beast_http::field::content_type, "text/html; charset=utf-8");
    // The link text is the standard reason phrase, "Moved Permanently" for 301.
    reply.body() = fmt::format("<a href=\"{}\">{}</a>.\n\n", location,
                               beast_http::obsolete_reason(reply.result()));
  }
  reply.keep_alive(request.keep_alive());
  reply.prepare_payload();
  return reply;
}

StringResponse TextReply(const Request& request, std::string_view body) {
  StringResponse reply{beast_http::status::ok, request.version()};
  reply.set(beast_http::field::content_type, "text/plain; charset=utf-8");
  reply.body() = body;
  reply.keep_alive(request.keep_alive());
  reply.prepare_payload();
  return reply;
}

}  // namespace quarl::http
