// quarl-bench-relay BACKEND_PORT [THREADS]: one tunnel server on 127.0.0.1 (system-chosen port,
// path "/bench") relaying to 127.0.0.1:BACKEND_PORT. Prints the port on one line, then serves
// until killed. Log lines are dropped so that logging does not weigh on the measurement.
#include "http/mode.h"
#include "tunnel/ws_server.h"
#include "utils/logx/logx.h"
#include "websocket/listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace quarl;

class DropSink : public logx::LineSink {
 public:
  void WriteLine(std::string_view) override {}
};

asio::awaitable<std::shared_ptr<tunnel::WSServer>> Start(asio::any_io_executor executor,
                                                         std::string backend) {
  auto config = std::make_unique<websocket::WSConfig>();
  config->Host = "127.0.0.1";
  config->Port = 0;
  config->Path = "bench";
  auto [server, error] =
      co_await tunnel::WSServer::NewWSServer(executor, std::move(config), std::move(backend));
  if (error) {
    fmt::print(stderr, "quarl-bench-relay: {}\n", error.Message());
    std::exit(1);
  }
  server->Run();
  co_return server;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: quarl-bench-relay BACKEND_PORT [THREADS]\n");
    return 2;
  }
  http::SetMode(http::Mode::Release);
  logx::SetDefaultSink(std::make_shared<DropSink>());
  const int backendPort = std::atoi(argv[1]);
  const int threads = argc > 2
                          ? std::max(1, std::atoi(argv[2]))
                          : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

  asio::io_context io(threads);
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) workers.emplace_back([&io] { io.run(); });

  auto server =
      asio::co_spawn(io, Start(io.get_executor(), fmt::format("127.0.0.1:{}", backendPort)),
                     asio::use_future)
          .get();
  const auto& listener = static_cast<const websocket::WSListener&>(*server->Listener());
  fmt::print("{}\n", listener.ListeningPort());
  std::fflush(stdout);
  // Whatever else would reach standard output is not wanted during a measurement.
  if (int devNull = ::open("/dev/null", O_WRONLY); devNull >= 0) ::dup2(devNull, STDOUT_FILENO);

  for (auto& worker : workers) worker.join();
  return 0;
}
