/*
 * Runs the management API in-process for tests and talks to it as an ordinary HTTP client would.
 * Constructing an ApiServer builds a registry, wraps it in the engine, binds a loopback port and
 * spawns the accept loop on the runner's executor, while each Send blocks the calling thread on a
 * connection of its own. Tunnels are added through HTTP, but their identifiers are read from the
 * registry behind it, so both sides must be the same instance. On destruction the tunnels are
 * deleted first and the HTTP server is shut down after them. The echo backend runs on the same
 * executor and lasts until its acceptor is closed.
 */
#include "api_server.h"

#include "management/handler.h"
#include "management/local_store.h"
#include "support/backends.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace quarl::management {

namespace bhttp = boost::beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The local io_context is never run, because every operation here is synchronous. A failed connect
// throws from Boost, and a reply that can't be read in full throws runtime_error, so a returned
// Reply is a complete one.
Reply Send(unsigned short port, bhttp::verb method, const std::string& target,
           const std::string& body, const std::map<std::string, std::string>& headers) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  timeval limit{10, 0};  // a hung server fails the test instead of blocking it
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  bhttp::request<bhttp::string_body> request{method, target, 11};
  request.set(bhttp::field::host, "127.0.0.1");
  // `set` replaces a field of the same name, so a test can pass its own Host and override the
  // default set just before.
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = body;
  // Adds the Content-Length. A POST without a body thus still says `Content-Length: 0`, while a
  // GET without one sends no length at all.
  if (method == bhttp::verb::post || !body.empty()) request.prepare_payload();
  boost::system::error_code ec;
  // A write error is not acted on: the server may refuse a large body and close before taking all
  // of it, and its reply can still be waiting. The read below overwrites `ec` and decides the
  // outcome.
  bhttp::write(socket, request, ec);
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // 16 << 20 is 16 MiB, above the parser's default limit for responses.
  parser.body_limit(16 << 20);
  // A reply to HEAD may announce a Content-Length and yet send no body. Without this the parser
  // would wait for bytes that don't come.
  parser.skip(method == bhttp::verb::head);
  bhttp::read(socket, buffer, parser, ec);
  if (ec) throw std::runtime_error("no reply: " + ec.message());
  const auto& response = parser.get();
  Reply reply;
  reply.status = response.result_int();
  auto type = response.find(bhttp::field::content_type);
  // The dash tells a missing header from an empty one. Location has no such mark: when it is
  // absent, it reads as an empty string.
  reply.contentType = type == response.end() ? "-" : std::string(type->value());
  reply.location = std::string(response[bhttp::field::location]);
  reply.body = response.body();
  return reply;
}

std::shared_ptr<TunnelService> NewRegistry(asio::any_io_executor executor,
                                           EndpointSettings endpoints,
                                           std::shared_ptr<TunnelStore> store) {
  if (!store) store = std::make_shared<LocalTunnelStore>(IDGenerator::NewIDGenerator(1).generator);
  auto events = std::make_shared<EventLog>();
  // The opener gets a copy of the executor because the service takes the original by move below.
  // Opener and service share one event log, so what either records ends up in the same place.
  auto opener = std::make_shared<EndpointOpener>(executor, std::move(endpoints), events);
  return TunnelService::NewTunnelService(std::move(executor), std::move(store), std::move(opener),
                                         std::move(events));
}

ApiServer::ApiServer(EngineOptions options, EndpointSettings endpoints) {
  // These sinks are members of this object, so the shared pointers get a deleter that does
  // nothing. They replace whatever sinks the caller put in `options`. Both are declared before
  // `api`, so they are destroyed after it.
  options.requestLog = std::shared_ptr<logx::LineSink>(&requestLog, [](logx::LineSink*) {});
  options.faultReports = std::shared_ptr<logx::LineSink>(&faults, [](logx::LineSink*) {});
  api = NewManagementApi(NewRegistry(io.Executor(), std::move(endpoints)), std::move(options));
  // Port 0 lets the system pick a free port, so several servers can run side by side; Port() reads
  // the choice back.
  auto [server, error] =
      ListenManagement(io.Executor(), {asio::ip::make_address("127.0.0.1"), 0}, api.engine);
  if (error) throw std::runtime_error(error.Message());
  server_ = server;
  // The lambda holds its own reference to the server, which keeps it alive until Serve ends,
  // whatever happens to `server_`.
  asio::co_spawn(
      io.Executor(), [server]() -> asio::awaitable<void> { co_await server->Serve(); },
      asio::detached);
}

// Tunnels go first, while the registry and the runner still work, and each deletion is expected to
// report no error. The HTTP server is shut down last, and `io` outlives both steps because it is
// the first member declared.
ApiServer::~ApiServer() {
  for (const auto& entry : api.controller->Service()->ListServer()) {
    EXPECT_FALSE(io.Run(api.controller->Service()->DeleteServer(entry->ID())));
  }
  io.Run(server_->Shutdown());
}

unsigned short ApiServer::Port() const {
  return server_->LocalEndpoint().port();
}

namespace {

// `remote` is a complete JSON value. The identifier is taken from the last entry of the registry's
// list, so additions must not run concurrently with this one. A refused addition throws, since
// there would be no identifier to return.
std::pair<std::string, unsigned short> Add(ApiServer& server, const std::string& remote) {
  const unsigned short port = testing::UnusedPort();
  const Reply added =
      Send(server.Port(), bhttp::verb::post, "/server/add",
           fmt::format(R"({{"local":{{"host":"127.0.0.1","port":{},"path":"t"}},"remote":{}}})",
                       port, remote));
  if (added.status != 200) throw std::runtime_error("add failed: " + added.body);
  return {server.api.controller->Service()->ListServer().back()->ID(), port};
}

}  // namespace

std::pair<std::string, unsigned short> ApiServer::AddTunnel(unsigned short backendPort) {
  return Add(*this, fmt::format(R"({{"host":"127.0.0.1","port":{}}})", backendPort));
}

std::pair<std::string, unsigned short> ApiServer::AddAgentTunnel() {
  return Add(*this, R"({"agent":true})");
}

namespace {

// Echoes every byte back on each accepted connection.
asio::awaitable<void> Echo(std::shared_ptr<tcp::acceptor> acceptor) {
  // The loop has no exit of its own: closing the acceptor makes the pending accept throw, which
  // ends the coroutine, and `detached` drops the exception.
  for (;;) {
    tcp::socket accepted = co_await acceptor->async_accept(asio::use_awaitable);
    // The session below outlives this iteration, so the socket moves into shared ownership and the
    // session's lambda keeps it open.
    auto socket = std::make_shared<tcp::socket>(std::move(accepted));
    asio::co_spawn(
        acceptor->get_executor(),
        [socket]() -> asio::awaitable<void> {
          char data[4096];
          // Reading the end of the stream throws, which ends this session and releases its socket;
          // other connections are unaffected.
          for (;;) {
            std::size_t n =
                co_await socket->async_read_some(asio::buffer(data), asio::use_awaitable);
            // Writes back just the `n` bytes read, as the rest of the buffer is stale or
            // uninitialised.
            co_await asio::async_write(*socket, asio::buffer(data, n), asio::use_awaitable);
          }
        },
        asio::detached);
  }
}

}  // namespace

// The coroutine shares the acceptor with the caller, so dropping the returned pointer does not
// stop the backend. Call close() on it for that.
std::shared_ptr<tcp::acceptor> StartEcho(ApiServer& server) {
  auto echo = std::make_shared<tcp::acceptor>(
      server.io.Executor(), tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(server.io.Executor(), Echo(echo), asio::detached);
  return echo;
}

// `at` throws for an identifier that the stats do not hold, so asking for a deleted tunnel fails
// loudly instead of returning an empty object.
json::object ApiServer::Stats(const std::string& id) {
  const Reply reply = Send(Port(), bhttp::verb::get, "/server/stats");
  return json::parse(reply.body).as_object().at(id).as_object();
}

// Makes up to 500 attempts with 10 ms between them, so about 5 seconds plus the requests. When
// time runs out it returns the last stats with `done` still unmet, so callers need to assert on
// the result.
json::object ApiServer::StatsWhen(const std::string& id,
                                  const std::function<bool(const json::object&)>& done) {
  json::object stats;
  for (int attempt = 0; attempt < 500; ++attempt) {
    stats = Stats(id);
    if (done(stats)) break;
    std::this_thread::sleep_for(10ms);
  }
  return stats;
}

}  // namespace quarl::management
