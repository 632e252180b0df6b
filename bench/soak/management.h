// The server's management API as the soak uses it: one connection per request.
#pragma once

#include "support.h"

#include <optional>
#include <string>
#include <string_view>

namespace quarl::bench::soak {

// A reply: its status and body; status 0 when none came, the body then says why.
struct ApiReply {
  int status = 0;
  std::string body;
};

// An entry of /server/list.
struct ListedServer {
  std::string id;
  unsigned short port = 0;
};

class ManagementApi {
 public:
  ManagementApi(asio::any_io_executor executor, std::string host, unsigned short port);

  const std::string& Host() const { return host_; }
  unsigned short Port() const { return port_; }

  // One request on its own connection (Connection: close), bounded by 10 s.
  asio::awaitable<ApiReply> Request(std::string method, std::string path,
                                    std::string body = "") const;
  // Adds a tunnel server on 127.0.0.1:`port`/`path` (port 0: the server picks one) relaying to
  // 127.0.0.1:`backendPort`.
  asio::awaitable<ApiReply> AddServer(unsigned short port, std::string path,
                                      unsigned short backendPort) const;
  asio::awaitable<ApiReply> DeleteServer(std::string id) const;
  // The id of the tunnel server listening on `port`; empty when it is not listed.
  asio::awaitable<std::string> FindId(unsigned short port) const;

 private:
  asio::any_io_executor executor_;
  std::string host_;
  unsigned short port_;
};

// The entry of a /server/list body whose path is `path`.
std::optional<ListedServer> FindByPath(const std::string& list, std::string_view path);

}  // namespace quarl::bench::soak
