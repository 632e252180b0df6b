/*
 * Turns the callbacks of Beast's basic_parser into one Request. The request line and the fields go
 * straight into message_; body bytes, chunked or not, pass through reader_, which appends them to
 * message_'s body. The message must therefore not be released before the body is finished.
 */
#include "http/request_parser.h"

#include <limits>

namespace quarl::http {

namespace {
// What a Beast field holds at most: its offsets are 16-bit and count two bytes of framing.
constexpr std::size_t FieldPartLimit = std::numeric_limits<std::uint16_t>::max() - 2;
}  // namespace

void RequestParser::on_request_impl(beast_http::verb method, boost::beast::string_view methodText,
                                    boost::beast::string_view target, int version,
                                    boost::beast::error_code& ec) {
  ec = {};
  message_.target(target);
  // Beast's method(verb) throws on unknown, so an unrecognised method is kept by its text.
  if (method != beast_http::verb::unknown) {
    message_.method(method);
  } else {
    message_.method_string(methodText);
  }
  message_.version(version);
}

void RequestParser::on_field_impl(beast_http::field name, boost::beast::string_view nameText,
                                  boost::beast::string_view value, boost::beast::error_code& ec) {
  ec = {};
  if (nameText.size() > FieldPartLimit) return;
  // Inserting keeps repeated fields as separate entries. A value of 65,533 bytes is stored whole,
  // one of 65,534 as empty.
  message_.insert(name, nameText,
                  value.size() > FieldPartLimit ? boost::beast::string_view{} : value);
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& contentLength,
                                      boost::beast::error_code& ec) {
  reader_.emplace(message_.base(), message_.body());
  reader_->init(contentLength, ec);
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view body,
                                        boost::beast::error_code& ec) {
  return reader_->put(boost::asio::buffer(body.data(), body.size()), ec);
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                              boost::beast::error_code& ec) {
  return on_body_impl(body, ec);
}

void RequestParser::on_finish_impl(boost::beast::error_code& ec) {
  // A request without a body never reaches on_body_init_impl, so there is no reader to finish.
  if (reader_) {
    reader_->finish(ec);
  } else {
    ec = {};
  }
}

}  // namespace quarl::http
