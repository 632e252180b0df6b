// What every forward shares: the settings, the logger, the live tunnel connections that a
// shutdown must close and the sessions it waits for; and how a forward opens a tunnel
// connection and relays a local stream through it.
#pragma once

#include "client/options.h"
#include "runtime/io_pool.h"
#include "runtime/signal.h"
#include "stream/stream_conn.h"
#include "utils/logx/logx.h"
#include "websocket/dial.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quarl::client {

namespace asio = boost::asio;

class Context {
 public:
  Context(Options options, runtime::IoPool& pool)
      : options(std::move(options)), pool(pool), lastSessionEnded(pool.Main().get_executor()) {}

  bool Normal() const { return options.verbosity != Verbosity::Quiet; }
  bool Verbose() const { return options.verbosity == Verbosity::Verbose; }

  // False once stopping: the caller closes the connection itself.
  bool Track(const std::shared_ptr<stream::StreamConn>& conn);
  void Untrack(const std::shared_ptr<stream::StreamConn>& conn);
  // Runs `stop` at shutdown (at once if the shutdown has begun).
  void OnStop(std::function<void()> stop);
  bool Stopping() const;

  // Stops listening, closes every tunnel connection with status 1000, waits (bounded) for the
  // sessions to end, then stops the pool.
  asio::awaitable<void> Shutdown(int status);

  const Options options;
  // Runs every forward: listeners on its main context, each connection or UDP forward on the
  // context Next hands it, for its whole life. It outlives them all.
  runtime::IoPool& pool;
  websocket::DialOptions dial;
  // An agent's connections: the same settings with the agent secret and subprotocol instead.
  websocket::DialOptions agentDial;
  std::shared_ptr<logx::Logger> log;
  std::atomic<int> sessions{0};
  runtime::Signal lastSessionEnded;  // raised when `sessions` drops to 0
  std::atomic<int> exitStatus{0};

 private:
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::set<std::shared_ptr<stream::StreamConn>> live_;
  std::vector<std::function<void()>> stoppers_;
};

// Counts a session for the shutdown's wait while it lives.
class SessionGuard {
 public:
  explicit SessionGuard(std::shared_ptr<Context> context);
  ~SessionGuard();
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;

 private:
  std::shared_ptr<Context> context_;
};

// Dials the endpoint and sends the connection header (1: TCP, 0: UDP); the connection is
// tracked for shutdown until the caller untracks it.
asio::awaitable<stream::Result<std::shared_ptr<stream::StreamConn>>> OpenTunnel(
    std::shared_ptr<Context> context, asio::any_io_executor executor, std::string url,
    std::int16_t connectionType);

// Relays one local stream through a tunnel connection of its own and logs how it ended, as
// `what`. False when the tunnel connection could not be opened (the local one is closed).
asio::awaitable<bool> RelayStream(std::shared_ptr<Context> context, std::string what,
                                  std::shared_ptr<stream::StreamConn> local, std::string url);

}  // namespace quarl::client
