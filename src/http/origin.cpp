/*
 * Compares an Origin's host and port with the Host field, ignoring its scheme; an Origin that does
 * not parse, such as "null", fails.
 */
#include "http/origin.h"

#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

namespace quarl::http {

bool OriginMatchesHost(const Request& request) {
  auto origin = request.find(beast_http::field::origin);
  if (origin == request.end()) return true;
  auto url = boost::urls::parse_uri(origin->value());
  return url &&
         boost::beast::iequals(url->encoded_host_and_port(), request[beast_http::field::host]);
}

}  // namespace quarl::http
