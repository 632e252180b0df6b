// Shared by the management API tests: the real engine behind the real HTTP server on loopback,
// and one-request-per-connection HTTP calls against it.
#pragma once

#include "management/endpoint_opener.h"
#include "management/router.h"
#include "management/service.h"
#include "support/io_runner.h"
#include "support/log_capture.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json/object.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace quarl::management {

struct Reply {
  unsigned status = 0;
  std::string contentType;  // "-" when the reply has none
  std::string location;
  std::string body;
};

// One request on a fresh connection, read back with Beast's parser.
Reply Send(unsigned short port, boost::beast::http::verb method, const std::string& target,
           const std::string& body = "", const std::map<std::string, std::string>& headers = {});

// A registry as quarl-tunnel makes one: its endpoints opened on `executor` with `endpoints`,
// kept in `store` (by default in memory, issuing identifiers of node 1).
std::shared_ptr<TunnelService> NewRegistry(boost::asio::any_io_executor executor,
                                           EndpointSettings endpoints = {},
                                           std::shared_ptr<TunnelStore> store = nullptr);

// The real engine behind the real HTTP server, on a loopback port of the system's choosing.
class ApiServer {
 public:
  explicit ApiServer(EngineOptions options = {}, EndpointSettings endpoints = {});
  ~ApiServer();

  unsigned short Port() const;

  // Adds a tunnel server on a free loopback port with path "/t"; returns its id and port.
  std::pair<std::string, unsigned short> AddTunnel(unsigned short backendPort);

  // The same for a tunnel whose backend is its agents ("remote":{"agent":true}).
  std::pair<std::string, unsigned short> AddAgentTunnel();

  boost::json::object Stats(const std::string& id);

  // Polls the stats (bounded) until `done` holds; the relays finish on their own tasks.
  boost::json::object StatsWhen(const std::string& id,
                                const std::function<bool(const boost::json::object&)>& done);

  testing::IoRunner io{2};
  testing::LogCapture requestLog;
  testing::LogCapture faults;
  ManagementApi api;

 private:
  std::shared_ptr<http::Server> server_;
};

// A TCP echo backend on a loopback port of the system's choosing, served on the API's threads.
std::shared_ptr<boost::asio::ip::tcp::acceptor> StartEcho(ApiServer& server);

}  // namespace quarl::management
