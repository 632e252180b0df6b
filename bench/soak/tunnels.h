// The tunnel servers of the run: added through the management API, each with its backends, and
// dialed by the tool's clients.
#pragma once

#include "backends.h"
#include "support.h"

#include "stream/stream_conn.h"

#include <memory>
#include <string>

namespace quarl::bench::soak {

struct Context;

struct Tunnel {
  Tunnel(int index, unsigned short backendPort)
      : index(index), path("soak" + std::to_string(index)), tcp(backendPort, index) {}

  int index;
  unsigned short port = 0;  // the endpoint's, which changes when the server is added again
  std::string path;
  std::uint64_t generation = 0;  // changes when the tunnel server is deleted and added again
  bool deleted = false;
  int open = 0;  // its TCP tunnel connections open now
  TcpBackend tcp;
};

std::string Url(const Tunnel& tunnel);

// Opens every tunnel's backends and adds its server; false (with the failure counted) when one
// could not be set up.
asio::awaitable<bool> SetUpTunnels(Context& context);

// Adds `tunnel`'s server on a free port, trying up to five; false when none was taken.
asio::awaitable<bool> AddTunnel(Context& context, Tunnel& tunnel);

// A tunnel at random, one not deleted if there is one.
Tunnel& PickTunnel(Context& context);

// Dials `tunnel`; nothing when that failed. A refusal after the tunnel was deleted (its
// generation moved on from `generation`) is the fault's effect, any other failure a failed
// check named by `what`.
asio::awaitable<std::shared_ptr<stream::StreamConn>> Dial(Context& context, Tunnel& tunnel,
                                                          std::uint64_t generation,
                                                          std::string what);

// Closes a connection still running when `limit` passes: a stall.
class Watchdog {
 public:
  Watchdog(asio::any_io_executor executor, std::shared_ptr<stream::StreamConn> conn,
           Clock::duration limit);
  void Stop() { timer_.cancel(); }
  bool Fired() const { return *fired_; }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> fired_ = std::make_shared<bool>(false);
};

}  // namespace quarl::bench::soak
