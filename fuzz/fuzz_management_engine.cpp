// The management API as quarl-tunnel serves it: NewManagementApi's engine (every route, the
// token guard, the same-origin check, the request logger and fault recovery) behind the real
// HTTP server with ManagementServerOptions, on a loopback port. The input is what one client
// sends on one connection; the client then half-closes and reads until the server closes.
// The engine has an API token, "fuzz-token", so that both the guard's refusals and the routes
// behind it are reached. After each input every tunnel server it added is deleted again.
//
// Inputs add tunnel servers with any address, port and backend, and ask for their backends to
// be dialled. The link wraps bind(), connect() and getaddrinfo() (see fuzz/CMakeLists.txt) so
// that every socket this process binds gets a loopback address and a port of the system's
// choosing, every connect goes to a loopback address, and no name is ever looked up: no input
// can take a port someone else on the machine uses, listen or send beyond loopback or send a
// DNS query. A backend check waits at most 100 ms.
#include "loopback_client.h"

#include "http/mode.h"
#include "management/handler.h"
#include "management/local_store.h"
#include "management/router.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <tuple>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace quarl;

extern "C" int __real_bind(int fd, const sockaddr* address, socklen_t length);
extern "C" int __real_connect(int fd, const sockaddr* address, socklen_t length);
extern "C" int __real_getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                                  addrinfo** result);

extern "C" int __wrap_bind(int fd, const sockaddr* address, socklen_t length) {
  sockaddr_storage local{};
  if (address == nullptr || length > sizeof local) return __real_bind(fd, address, length);
  std::memcpy(&local, address, length);
  if (local.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&local);
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4->sin_port = 0;
  } else if (local.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&local);
    v6->sin6_addr = in6addr_loopback;
    v6->sin6_port = 0;
  }
  return __real_bind(fd, reinterpret_cast<const sockaddr*>(&local), length);
}

// The port stays: a check of a loopback backend is what the route is for.
extern "C" int __wrap_connect(int fd, const sockaddr* address, socklen_t length) {
  sockaddr_storage remote{};
  if (address == nullptr || length > sizeof remote) return __real_connect(fd, address, length);
  std::memcpy(&remote, address, length);
  if (remote.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
    reinterpret_cast<sockaddr_in*>(&remote)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else if (remote.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    reinterpret_cast<sockaddr_in6*>(&remote)->sin6_addr = in6addr_loopback;
  }
  return __real_connect(fd, reinterpret_cast<const sockaddr*>(&remote), length);
}

extern "C" int __wrap_getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                                  addrinfo** result) {
  addrinfo numericOnly{};
  if (hints != nullptr) numericOnly = *hints;
  numericOnly.ai_flags |= AI_NUMERICHOST;
  return __real_getaddrinfo(node, service, &numericOnly, result);
}

namespace {

struct ManagementServer {
  asio::io_context io;
  management::ManagementApi api;
  unsigned short port = 0;
};

ManagementServer& Env() {
  static ManagementServer* env = [] {
    http::SetMode(http::Mode::Release);  // no set-up notices on standard output
    auto discard = std::make_shared<fuzz::DiscardSink>();
    logx::SetDefaultSink(discard);
    auto* server = new ManagementServer;

    // A wildcard bind that stays wildcard means the link lost its wrap: refuse to run.
    tcp::acceptor probe(server->io, tcp::endpoint(asio::ip::address_v6::any(), 0));
    if (!probe.local_endpoint().address().is_loopback()) {
      std::fprintf(stderr, "fuzz: bind() is not wrapped; link with -Wl,--wrap=bind\n");
      std::abort();
    }

    management::EngineOptions options;
    options.resourcesRoot = QUARL_FUZZ_RESOURCES;
    options.apiToken = "fuzz-token";
    options.requestLog = discard;
    options.faultReports = discard;
    management::EndpointSettings endpoints;
    endpoints.limits.connectTimeout = std::chrono::milliseconds(100);
    auto events = std::make_shared<management::EventLog>();
    auto registry = management::TunnelService::NewTunnelService(
        server->io.get_executor(),
        std::make_shared<management::LocalTunnelStore>(
            management::IDGenerator::NewIDGenerator(1).generator),
        std::make_shared<management::EndpointOpener>(server->io.get_executor(),
                                                     std::move(endpoints), events),
        events);
    server->api = management::NewManagementApi(std::move(registry), std::move(options));
    auto engine = server->api.engine;
    auto listened = management::ListenManagement(
        server->io.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0), engine);
    if (listened.error) {
      std::fprintf(stderr, "fuzz: cannot listen: %s\n", listened.error.Message().c_str());
      std::abort();
    }
    std::shared_ptr<http::Server> listening = listened.value;
    server->port = listening->LocalEndpoint().port();
    asio::co_spawn(
        server->io,
        [listening]() -> asio::awaitable<void> {
          std::ignore = co_await listening->Serve();  // serves until the process ends
        },
        asio::detached);
    return server;
  }();
  return *env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& env = Env();
  fuzz::SendAndReadUntilClosed(env.io, env.port, {data, size}, fuzz::Pace::AllAtOnce);

  // No input sees the tunnel servers of another.
  const auto service = env.api.controller->Service();
  bool deleted = false;
  asio::co_spawn(
      env.io,
      [service]() -> asio::awaitable<void> {
        for (const auto& entry : service->ListServer()) {
          // An input may have made the state that refuses a delete: the next input starts anew.
          std::ignore = co_await service->DeleteServer(entry->ID());
        }
      },
      [&deleted](std::exception_ptr fault) {
        if (fault) std::rethrow_exception(fault);
        deleted = true;
      });
  fuzz::RunUntil(
      env.io, [&deleted] { return deleted; }, "deleting the added tunnel servers did not finish");
  if (!service->ListServer().empty()) {
    std::fprintf(stderr, "fuzz: tunnel servers left after deleting every one\n");
    std::abort();
  }
  return 0;
}
