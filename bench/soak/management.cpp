/*
 * Drives the server's management API with hand-written HTTP/1.1. Request sends one request,
 * gathers the reply until the connection ends and splits it into status and body; AddServer,
 * DeleteServer and FindId only build its arguments and read its result. Network failures come back
 * as status 0 rather than as exceptions. FindId and FindByPath search the list as plain text
 * instead of parsing JSON, so they depend on its spelling, spacing and field order.
 */
#include "management.h"

#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <array>
#include <cstdlib>

namespace quarl::bench::soak {

using namespace std::chrono_literals;

ManagementApi::ManagementApi(asio::any_io_executor executor, std::string host, unsigned short port)
    : executor_(std::move(executor)), host_(std::move(host)), port_(port) {}

asio::awaitable<ApiReply> ManagementApi::Request(std::string method, std::string path,
                                                 std::string body) const {
  auto socket = std::make_shared<tcp::socket>(executor_);
  asio::steady_timer deadline = CloseAfter(socket, 10s);
  // make_address accepts only a numeric address and throws on a host name, so `host_` has to be
  // something like 127.0.0.1.
  auto [ec] =
      co_await socket->async_connect(tcp::endpoint(asio::ip::make_address(host_), port_), asTuple);
  if (ec) co_return ApiReply{0, ec.message()};
  std::string request = fmt::format(
      "{} {} HTTP/1.1\r\nHost: {}:{}\r\nContent-Type: application/json\r\nContent-Length: "
      "{}\r\nConnection: close\r\n\r\n{}",
      method, path, host_, port_, body.size(), body);
  auto [writeError, written] = co_await asio::async_write(*socket, asio::buffer(request), asTuple);
  if (writeError) co_return ApiReply{0, writeError.message()};
  std::string reply;
  std::array<char, 4096> buffer;
  // With Connection: close the end of the connection marks the end of the reply, so a read error
  // is the normal way out. The deadline closing the socket ends the loop the same way.
  for (;;) {
    auto [readError, got] = co_await socket->async_read_some(asio::buffer(buffer), asTuple);
    reply.append(buffer.data(), got);
    if (readError) break;
  }
  deadline.cancel();
  // "HTTP/1.1 " is 9 characters and the status takes the next 3, hence at least 12 bytes.
  // "HTTP/1.1 200 OK" gives 200, as atoi stops at the space.
  if (!reply.starts_with("HTTP/1.1 ") || reply.size() < 12) co_return ApiReply{0, reply};
  const int status = std::atoi(reply.c_str() + 9);
  const auto bodyAt = reply.find("\r\n\r\n");
  co_return ApiReply{status, bodyAt == std::string::npos ? "" : reply.substr(bodyAt + 4)};
}

asio::awaitable<ApiReply> ManagementApi::AddServer(unsigned short port, std::string path,
                                                   unsigned short backendPort) const {
  co_return co_await Request(
      "POST", "/server/add",
      fmt::format(
          R"({{"local":{{"host":"127.0.0.1","port":{},"path":"{}"}},"remote":{{"host":"127.0.0.1","port":{}}}}})",
          port, path, backendPort));
}

asio::awaitable<ApiReply> ManagementApi::DeleteServer(std::string id) const {
  co_return co_await Request("POST", "/server/del/" + id);
}

asio::awaitable<std::string> ManagementApi::FindId(unsigned short port) const {
  const std::string list = (co_await Request("GET", "/server/list")).body;
  // The comma keeps port 80 from matching 8080. It also passes over a port that is the last field
  // of its object.
  const std::string needle = fmt::format("\"port\":{},", port);
  for (std::size_t at = list.find("\"id\":\""); at != std::string::npos;
       at = list.find("\"id\":\"", at + 1)) {
    const std::size_t idStart = at + 6;
    const std::size_t idEnd = list.find('"', idStart);
    const std::size_t next = list.find("\"id\":\"", idEnd);
    const std::size_t portAt = list.find(needle, idEnd);
    // The port belongs to this id only if it comes before the next id; the last entry has no next
    // one to respect.
    if (portAt != std::string::npos && (next == std::string::npos || portAt < next)) {
      co_return list.substr(idStart, idEnd - idStart);
    }
  }
  co_return "";
}

std::optional<ListedServer> FindByPath(const std::string& list, std::string_view path) {
  const auto at = list.find(fmt::format("\"path\":\"{}\"", path));
  if (at == std::string::npos) return std::nullopt;
  // Searches backwards from the path, so the nearest port and id before it are taken; both must
  // precede the path in their entry. The offsets 6 and 7 are the lengths of the searched keys.
  const auto portAt = list.rfind("\"port\":", at);
  const auto idAt = list.rfind("\"id\":\"", at);
  if (portAt == std::string::npos || idAt == std::string::npos) return std::nullopt;
  return ListedServer{list.substr(idAt + 6, list.find('"', idAt + 6) - idAt - 6),
                      static_cast<unsigned short>(std::atoi(list.c_str() + portAt + 7))};
}

}  // namespace quarl::bench::soak
