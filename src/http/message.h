// The request and reply types the web layer passes around.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include <utility>

namespace quarl::http {

namespace beast_http = boost::beast::http;

using Request = beast_http::request<beast_http::string_body>;
using StringResponse = beast_http::response<beast_http::string_body>;

// A reply ready for the wire, any body type, with its status: the message no longer shows it.
struct Reply {
  template <class Body>
  Reply(beast_http::response<Body>&& response)
      : status(response.result_int()), message(std::move(response)) {}

  unsigned status;
  beast_http::message_generator message;
};

}  // namespace quarl::http
