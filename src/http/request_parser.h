// Reads one request into an http::Request, as Beast's request_parser<string_body> does, except
// for a header field longer than Beast's fields can hold.
#pragma once

#include "http/message.h"

#include <boost/beast/http/basic_parser.hpp>

#include <optional>

namespace quarl::http {

// Beast keeps a field's name and value in at most 64 KiB each and throws past that, which
// would end the connection without a reply. Every head within the server's header limit is
// served instead: a longer value is kept as an empty value (so a check of that field fails
// closed), and a longer name, which no handler asks for, is dropped.
class RequestParser : public beast_http::basic_parser<true> {
 public:
  RequestParser() = default;

  // The request as read so far: the head once the header is done, the body as it comes.
  Request& Message() { return message_; }
  Request Release() { return std::move(message_); }

 private:
  using Reader = beast_http::string_body::reader;

  void on_request_impl(beast_http::verb method, boost::beast::string_view methodText,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(beast_http::field name, boost::beast::string_view nameText,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& contentLength,
                         boost::beast::error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code& ec) override {
    ec = {};
  }
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code& ec) override;

  Request message_;
  std::optional<Reader> reader_;
};

}  // namespace quarl::http
