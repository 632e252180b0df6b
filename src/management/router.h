// The management engine: routing, the handlers' answers, the request logger and panic recovery,
// the table of the management API's routes and their guards, and serving it all over HTTP.
#pragma once

#include "http/message.h"
#include "http/router.h"
#include "http/server.h"
#include "stream/error.h"
#include "tunnel/ws_server.h"
#include "utils/logx/logx.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarl::management {

namespace asio = boost::asio;

class TunnelController;
class TunnelService;

// What a handler answers: its reply, and the status the request log shows for it.
struct Answer {
  // Logged as sent; implicit, since that is how almost every reply is logged.
  Answer(http::Reply reply) : reply(std::move(reply)), loggedStatus(this->reply.status) {}

  http::Reply reply;
  // Set by a handler that answers with a stream of its own: the engine logs the request with
  // the reply's status, lets the server take the connection over and hands it to this, which
  // writes everything (`reply` is not sent) and ends the connection.
  std::function<asio::awaitable<void>(http::TakenStream)> takeOver;
  // Set by a handler whose answer depends on who asks: the engine calls it with the client
  // (http::ClientGroup of the peer's address) and goes on with the answer it gives instead.
  std::function<Answer(const asio::ip::address& client)> forClient;
  // The status sent, unless the handler asked for another after the reply's head was committed:
  // that one reaches the request log but not the client, and debug mode notes it.
  unsigned loggedStatus;
};

// A handler gets the request and its route's match, with the path parameters.
using HandlerFunc =
    std::function<asio::awaitable<Answer>(const http::Request&, const http::Match&)>;

// `status` with `body`; a body without `contentType` is labelled from its first bytes.
http::Reply BodyReply(const http::Request& request, unsigned status, std::string body,
                      std::string_view contentType = {});
// `status`, "application/json; charset=utf-8" and the encoded value.
http::Reply JsonReply(const http::Request& request, unsigned status,
                      const boost::json::value& value);
// The same, with a Location header: where what the request made can be read.
http::Reply JsonReply(const http::Request& request, unsigned status,
                      const boost::json::value& value, std::string_view location);

// Why a request is refused before its handler runs: the status, the error record's message,
// and whether the client is asked for a bearer token.
struct Refusal {
  unsigned status = 403;
  std::string message;
  bool wantsToken = false;
};
// Decides from the request head alone, so that a refused request's body is never read.
using Guard = std::function<std::optional<Refusal>(const http::Request&)>;

struct EngineOptions {
  // Where route 5 serves files from; relative to the working directory.
  std::filesystem::path resourcesRoot = "./resources";
  // When set, the add, delete, list, stats and metrics routes want "Authorization: Bearer <token>".
  std::optional<std::string> apiToken;
  // Without a token, what a browser may name in Host besides IP literals and localhost: a page
  // whose name was rebound to this machine's address must not reach the API.
  std::vector<std::string> allowedHosts;
  // Request log lines; standard output by default, coloured when that is a terminal.
  std::shared_ptr<logx::LineSink> requestLog;
  // Panic reports; standard error by default.
  std::shared_ptr<logx::LineSink> faultReports;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // A router with the request logger and the panic recovery in front of every route.
  static std::shared_ptr<Engine> NewEngine(EngineOptions options = {});

  // Registers `handler` for `method` and `pattern` (":name" and a trailing "*name" segment),
  // behind `guards`, which are asked in order. Fails only for a pattern that clashes with an
  // earlier one.
  std::optional<std::string> Handle(http::beast_http::verb method, std::string pattern,
                                    std::string handlerName, HandlerFunc handler,
                                    std::vector<Guard> guards = {});
  // Guards every request, whether or not a route matches it, before the route's own.
  void GuardAll(Guard guard);

  // Answers a request from its head when a guard refuses it (and logs it); nothing otherwise.
  std::optional<http::beast_http::message_generator> CheckHead(http::Exchange& exchange);
  // Serves one request: the guards, then the route's handler, logged, faults recovered.
  asio::awaitable<std::optional<http::beast_http::message_generator>> Serve(
      http::Exchange& exchange);

  const EngineOptions& Options() const { return options_; }

  explicit Engine(EngineOptions options);

 private:
  struct Route {
    HandlerFunc handler;
    std::vector<Guard> guards;
  };

  void LogRequest(const http::Request& request, const stream::Endpoint& peer, unsigned status,
                  std::chrono::steady_clock::time_point started) const;

  EngineOptions options_;
  bool colour_ = false;
  http::Router router_;
  std::vector<Route> routes_;
  std::vector<Guard> guardsForAll_;
};

// The management engine: NewEngine, and the controller of the registry `tunnels` behind every route
// of the API (see NewManagementApi in router.cpp for the table of routes).
struct ManagementApi {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<TunnelController> controller;
};
ManagementApi NewManagementApi(std::shared_ptr<TunnelService> tunnels, EngineOptions options = {});

// "host:port", "[v6]:port" or ":port" (every local address) to an endpoint.
asio::awaitable<stream::Result<asio::ip::tcp::endpoint>> ResolveListenAddress(std::string address);

// The management server's settings: a first byte within 10 s of the connection, a head within
// 10 s of its first byte, a body within 60 s, an idle kept-alive connection closed after 60 s,
// bodies up to 1 MiB (larger ones get 413), at most 1024 connections at once and 256 of them
// from one client.
http::ServerOptions ManagementServerOptions();

// Listens on `address` with `options` (ManagementServerOptions, with the TLS certificates and
// the sessions' executors the process sets) and serves `engine`, whose guards see each request
// as soon as its head has arrived.
stream::Result<std::shared_ptr<http::Server>> ListenManagement(
    asio::any_io_executor executor, const asio::ip::tcp::endpoint& address,
    std::shared_ptr<Engine> engine, http::ServerOptions options = ManagementServerOptions());

struct StartResult {
  stream::Error listenError;  // the listener could not be opened; nothing was served
  stream::Error serveError;   // why serving ended
};

// Opens the management listener on `address` (with `options`, as ListenManagement) and serves
// `engine` until serving ends. `onListening` gets the server once it listens: what a stop shuts
// down.
asio::awaitable<StartResult> Start(
    asio::any_io_executor executor, std::shared_ptr<Engine> engine, std::string address,
    http::ServerOptions options = ManagementServerOptions(),
    std::function<void(std::shared_ptr<http::Server>)> onListening = nullptr);

}  // namespace quarl::management
