// quarl-bench-load: drives a relay with N connections and checks every byte it carries.
//
// The tool is both ends: the client side connects to --target, and the backend the relay
// forwards to is this process on 127.0.0.1:--backend-port; with --role, two processes are one
// end each, so that each can have cores of its own. It prints one key=value line (idle
// prints "ready connections=N" first); a wrong byte, a refused or broken connection or the time
// limit ends the process with a non-zero status. See bench/README.md for the shapes.
#include "options.h"
#include "shapes.h"
#include "support.h"

#include "runtime/fd_limit.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <sys/resource.h>

#include <cstdio>
#include <exception>

namespace {

using namespace quarl::bench::load;

// Descriptors beyond the connections: standard streams, listeners, the resolver's.
constexpr rlim_t SpareDescriptors = 16;

// Raises the open-file soft limit to the hard one; fails the run when even that cannot hold a
// client and a backend descriptor per connection.
void EnsureDescriptors(std::uint32_t connections) {
  quarl::runtime::RaiseOpenFileLimit();
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t needed = 2 * rlim_t{connections} + SpareDescriptors;
  if (limit.rlim_cur < needed) {
    Fail(IoFailure, fmt::format("{} connections need {} descriptors, the limit is {} (ulimit -Hn)",
                                connections, needed, limit.rlim_cur));
  }
}

asio::awaitable<Outcome> RunShape(Context& context) {
  switch (context.options.shape) {
    case Shape::Upload:
    case Shape::Download:
      return RunStreams(context);
    case Shape::Echo:
      return RunEcho(context);
    case Shape::Setup:
      return RunSetup(context);
    case Shape::Idle:
      return RunIdle(context);
    case Shape::Udp:
      return RunUdp(context);
  }
  Fail(IoFailure, "unknown shape");
}

// --role backend: the shape's backend alone, until the process is stopped or times out.
void ServeBackend(Context& context) {
  switch (context.options.shape) {
    case Shape::Upload:
    case Shape::Download:
      ServeStreamsBackend(context);
      break;
    case Shape::Echo:
    case Shape::Setup:
    case Shape::Idle:
      ServeEchoBackend(context);
      break;
    case Shape::Udp:
      Fail(IoFailure, "the udp shape has no backend role");
  }
  fmt::print("ready backend\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = ParseOptions(argc, argv);
  if (!parsed.error.empty()) {
    fmt::print(stderr, "quarl-bench-load: {}\n{}", parsed.error, Usage);
    return 2;
  }
  EnsureDescriptors(parsed.options.connections);

  asio::io_context io(1);
  Context context{io.get_executor(), std::move(parsed.options), {}};
  const int timeoutSeconds = context.options.timeoutSeconds;
  asio::steady_timer limit(io, std::chrono::seconds(timeoutSeconds));
  limit.async_wait([timeoutSeconds](const boost::system::error_code& ec) {
    if (!ec) Fail(TimedOut, fmt::format("TIMEOUT after {} s", timeoutSeconds));
  });
  if (context.options.role == Role::Backend) {
    ServeBackend(context);
  } else {
    asio::co_spawn(io, RunShape(context), [&](std::exception_ptr exception, Outcome outcome) {
      Rethrow(exception);
      fmt::print("{}\n", outcome.line);
      std::fflush(stdout);
      if (!outcome.failure.empty()) Fail(DataMismatch, outcome.failure);
      io.stop();
    });
  }
  try {
    io.run();
  } catch (const std::exception& e) {
    Fail(IoFailure, fmt::format("unexpected: {}", e.what()));
  }
  return 0;
}
