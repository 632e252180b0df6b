// quarlctl's side of the management API: one HTTP/1.1 request per call, over plain TCP or TLS
// (the server's certificate checked as quarl-client checks an endpoint's), each within a bound.
#pragma once

#include "stream/error.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quarl::ctl {

struct ApiOptions {
  std::string server = "http://127.0.0.1:8081";  // http:// or https://, a path prefix allowed
  std::string token;                             // sent as a bearer token when not empty
  std::string caFile;                            // trusted beside the system's store
  bool insecure = false;                         // https without checking the certificate
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
};

struct ApiReply {
  unsigned status = 0;
  std::string body;
  std::string location;  // the Location header, if any
};

class ApiClient {
 public:
  static stream::Result<std::unique_ptr<ApiClient>> Open(ApiOptions options);

  // `target` (path and query) under the server's URL; the reply whatever its status, or why
  // none came within the bound.
  stream::Result<ApiReply> Call(boost::beast::http::verb method, const std::string& target,
                                std::string body = {});
  // A GET whose reply body is a stream: each piece that arrives goes to `onData` until the server
  // ends it or `onData` returns false. A reply other than 200 is an error with its body's text.
  stream::Error Stream(const std::string& target, std::function<bool(std::string_view)> onData);

  // The server's URL as given.
  const std::string& Server() const { return options_.server; }

  struct Endpoint {
    bool tls = false;
    std::string host;  // an IPv6 address without brackets
    unsigned short port = 0;
    std::string hostHeader;
    std::string basePath;  // without a trailing slash
  };

 private:
  ApiClient(ApiOptions options, Endpoint endpoint, std::shared_ptr<boost::asio::ssl::context> tls)
      : options_(std::move(options)), endpoint_(std::move(endpoint)), tls_(std::move(tls)) {}

  // Runs one exchange on this client's context until it is done.
  stream::Result<ApiReply> Run(boost::beast::http::verb method, const std::string& target,
                               std::string body,
                               const std::function<bool(std::string_view)>* onData);

  ApiOptions options_;
  Endpoint endpoint_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  boost::asio::io_context io_;
};

}  // namespace quarl::ctl
