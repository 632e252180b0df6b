// The management API's request handlers and what they share.
#pragma once

#include "management/router.h"
#include "management/service.h"
#include "tunnel/backend_check.h"
#include "utils/logx/logx.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>

#include <memory>
#include <optional>
#include <utility>

namespace quarl::management {

class TunnelController {
 public:
  // A controller of `registry` with the logger "TunnelController".
  static std::shared_ptr<TunnelController> NewTunnelController(
      std::shared_ptr<TunnelService> registry);

  // GET /ping: "pong".
  asio::awaitable<Answer> Pong(const http::Request& request, const http::Match& match);
  // POST /server/add: binds the body and adds a tunnel server; the reply's Location names it,
  // and with ?reply=record its data is the entry as the list shows it. With ?dry_run=1 (or
  // true) it checks everything the add would and replies with what it would make, making nothing.
  asio::awaitable<Answer> AddServer(const http::Request& request, const http::Match& match);
  // POST /server/del/:id: deletes by identifier; the same reply whether or not it was listed.
  asio::awaitable<Answer> DelServer(const http::Request& request, const http::Match& match);
  // POST /server/auth/mint/:id: gives the tunnel a fresh secret and returns it, once, with the
  // endpoint's URL and quarl-client command lines that use it. The three secret routes take
  // ?for=agent for an agent tunnel's agent secret (?for=client, or none: the client secret).
  asio::awaitable<Answer> MintSecret(const http::Request& request, const http::Match& match);
  // POST /server/auth/set/:id with {"token":"<secret>"}: replaces the tunnel's secret.
  asio::awaitable<Answer> SetSecret(const http::Request& request, const http::Match& match);
  // POST /server/auth/del/:id: opens the tunnel's endpoint to every client again.
  asio::awaitable<Answer> RemoveSecret(const http::Request& request, const http::Match& match);
  // POST /server/check/:id[?proto=udp]: dials the tunnel's backend now and reports whether it
  // answered, how fast, or why not (a failed dial is a check that worked: 200, "ok":false). For
  // UDP the body may give {"send":"<text>","expect":"<text>"}.
  asio::awaitable<Answer> CheckBackend(const http::Request& request, const http::Match& match);
  // GET /server/agents/:id: an agent tunnel's connected agents, oldest first; in a fleet, then
  // those of the other instances, each with its "instance".
  asio::awaitable<Answer> ListAgents(const http::Request& request, const http::Match& match);
  // GET /server/conns/:id: the tunnel's live relays, oldest first.
  asio::awaitable<Answer> ListConns(const http::Request& request, const http::Match& match);
  // POST /server/conns/close/:id/:conn: ends one relay of the tunnel (close 1001, its backend
  // with it).
  asio::awaitable<Answer> CloseConn(const http::Request& request, const http::Match& match);
  // GET /events: what happens to the tunnels and their relays, as Server-Sent Events; resumes
  // after the event a Last-Event-ID header names while the log still holds what came next.
  asio::awaitable<Answer> Events(const http::Request& request, const http::Match& match);
  // GET /server/list: the registry's entries as a bare JSON array.
  asio::awaitable<Answer> ListServer(const http::Request& request, const http::Match& match);
  // GET /server/get/:id: one entry as the list shows it (what an add's Location names).
  asio::awaitable<Answer> GetServer(const http::Request& request, const http::Match& match);
  // GET /metrics: every tunnel server's figures and the process's, as Prometheus text.
  asio::awaitable<Answer> Metrics(const http::Request& request, const http::Match& match);
  // GET /server/stats: every tunnel server's figures as JSON, keyed by identifier.
  asio::awaitable<Answer> Stats(const http::Request& request, const http::Match& match);

  const std::shared_ptr<TunnelService>& Service() const { return service_; }

  TunnelController(std::shared_ptr<logx::Logger> logger, std::shared_ptr<TunnelService> service);

 private:
  std::shared_ptr<logx::Logger> logger_;
  // The dry run of an add whose body has been bound and checked.
  asio::awaitable<Answer> DryRunAdd(const http::Request& request, BindResult bound);
  // The backend check of an agent tunnel: one of its agents dials its target.
  static asio::awaitable<tunnel::BackendCheck> CheckAgents(
      const WSServerStorage& entry, std::chrono::steady_clock::duration timeout);
  // The entry named by the route's id, or the error reply when there is none.
  std::pair<std::shared_ptr<const WSServerStorage>, std::optional<Answer>> Lookup(
      const http::Request& request, const http::Match& match) const;

  std::shared_ptr<TunnelService> service_;
};

}  // namespace quarl::management
