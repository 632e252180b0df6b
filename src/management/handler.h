// The management API's request handlers and what they share.
#pragma once

#include "management/router.h"
#include "management/service.h"
#include "utils/logx/logx.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace quarl::management {

class TunnelController {
 public:
  // A controller with the logger "TunnelController" and a new, empty registry whose tunnel
  // servers run on `executor` with `limits`.
  static std::shared_ptr<TunnelController> NewTunnelController(asio::any_io_executor executor,
                                                               tunnel::TunnelLimits limits = {});

  // GET /ping: "pong".
  asio::awaitable<void> Pong(Context& ctx);
  // POST /server/add: binds the body and adds a tunnel server.
  asio::awaitable<void> AddServer(Context& ctx);
  // POST /server/del/:id: deletes by identifier; the same reply whether or not it was listed.
  asio::awaitable<void> DelServer(Context& ctx);
  // GET /server/list: the registry's entries as a bare JSON array.
  asio::awaitable<void> ListServer(Context& ctx);
  // GET /metrics: every tunnel server's figures and the process's, as Prometheus text.
  asio::awaitable<void> Metrics(Context& ctx);
  // GET /server/stats: every tunnel server's figures as JSON, keyed by identifier.
  asio::awaitable<void> Stats(Context& ctx);

  const std::shared_ptr<TunnelService>& Service() const { return service; }

  TunnelController(std::shared_ptr<logx::Logger> logger, std::shared_ptr<TunnelService> service);

 private:
  std::shared_ptr<logx::Logger> logger;
  std::shared_ptr<TunnelService> service;
};

}  // namespace quarl::management
