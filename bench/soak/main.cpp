// quarl-soak: a long run of mixed tunnel traffic against a running quarl-tunnel, with faults
// injected on the way, and checks on the server process afterwards.
//
//   quarl-soak --api 127.0.0.1:PORT --pid PID [--duration S] [--tunnels N] [--tcp N] [--udp N]
//              [--max-payload BYTES] [--ping-interval-ms MS]
//   quarl-soak --free-port          (prints a loopback port free for TCP and UDP, then exits)
//
// The tool is every party: it adds the tunnel servers through the management API, runs the TCP
// and UDP backends they relay to, and drives the tunnel clients. Each TCP tunnel connection opens
// with a header naming its id and the sizes to send each way; both directions carry a byte
// pattern keyed by the id and are checked in full. UDP tunnel connections send request datagrams
// that the backend checks and answers with a reply of the requested size, checked by the client.
//
// Faults: a TCP backend closed with all its connections and reopened; clients that vanish without
// a close frame; a tunnel server deleted while its relays run and added again on a new port; 129
// upgrades at once on one endpoint; a handshake sent one byte per second; garbage bytes on every
// port; peers that only a deadline of the server ends. Connections cut by a fault are counted
// apart; any other failure is a loss.
//
// Exit status: 0 when every check passed, 1 otherwise, 2 for bad arguments.
#include "context.h"
#include "options.h"
#include "report.h"
#include "run.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <string_view>

int main(int argc, char** argv) {
  using namespace quarl::bench::soak;
  using namespace std::chrono_literals;
  if (argc == 2 && std::string_view(argv[1]) == "--free-port") {
    asio::io_context io(1);
    fmt::print("{}\n", FreePort(io.get_executor()));
    return 0;
  }
  auto options = ParseOptions(argc, argv);
  if (!options) {
    fmt::print(stderr, "{}", Usage);
    return 2;
  }
  asio::io_context io(1);
  Context context(io, std::move(*options));
  // A hard stop: the run, the drain and the checks fit well inside it.
  asio::steady_timer limit(
      io, std::chrono::seconds(context.options.durationSeconds) + ConnectionDeadline + 90s);
  limit.async_wait([&io](const boost::system::error_code& ec) {
    if (!ec) io.stop();
  });
  asio::co_spawn(io, RunSoak(context), asio::detached);
  io.run();
  return Report(context);
}
