#include "client/agent.h"

#include "agent/control_message.h"
#include "stream/deadline.h"
#include "tunnel/relay.h"
#include "tunnel/ws_server.h"
#include "websocket/handshake.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace quarl::client {

namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

constexpr auto WelcomeTimeout = std::chrono::seconds(10);
constexpr Duration FirstBackOff = 500ms;
constexpr Duration LongestBackOff = 30s;
// Data connections one agent dials at once; more asked for wait for one of them to finish.
constexpr int MostDialling = 64;
// A data connection waits for the server's client (its connection header) for as long as the
// agent is connected: the server closes its spares when it loses the agent, and the keep-alive
// ends one whose server has gone silent. This only bounds the wait in time.
constexpr Duration SpareLifetime = std::chrono::hours(24);

// The wait before the next control connection: doubling from FirstBackOff to LongestBackOff,
// each drawn uniformly between half of it and all of it, so that agents cut off together do
// not all come back at the same instant.
class BackOff {
 public:
  Duration Next() {
    const auto ceiling = std::chrono::duration_cast<std::chrono::milliseconds>(ceiling_);
    const auto half = ceiling.count() / 2;
    ceiling_ = std::min(ceiling_ * 2, LongestBackOff);
    return std::chrono::milliseconds(
        half + arc4random_uniform(static_cast<std::uint32_t>(ceiling.count() - half + 1)));
  }
  void Reset() { ceiling_ = FirstBackOff; }

 private:
  Duration ceiling_ = FirstBackOff;
};

// Lines of the relays in quiet mode: the client logs errors only, and a relay's lines are its
// routine.
class DroppedLines : public logx::LineSink {
 public:
  void WriteLine(std::string_view) override {}
};

// The data connections the server has asked one control connection's session for.
struct DataDemand {
  explicit DataDemand(std::string id) : session(std::move(id)) {}
  const std::string session;
  std::mutex mutex;
  int wanted = 0;      // asked for, not yet being dialled
  int dialling = 0;    // at most MostDialling
  bool ended = false;  // the control connection is gone: nothing more is dialled for it
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  Agent(std::shared_ptr<Context> context, Reverse reverse)
      : context_(std::move(context)),
        reverse_(std::move(reverse)),
        name_("agent " + reverse_.url),
        executor_(context_->pool.Next()),
        backOffTimer_(executor_) {}

  void Start() {
    context_->OnStop([self = shared_from_this()] {
      // On the agent's own thread: a wait that has begun is cut short, one about to begin sees
      // the context stopping first.
      asio::post(self->executor_, [self] { self->backOffTimer_.cancel(); });
    });
    asio::co_spawn(executor_, Run(shared_from_this()), asio::detached);
  }

 private:
  // Each of the agent's tasks counts as a session, so that the shutdown waits for it to end:
  // one left to the pool's destruction would let go of the context there, after the loop its
  // signal lives on is gone.
  static asio::awaitable<void> Run(std::shared_ptr<Agent> self) {
    SessionGuard guard(self->context_);
    try {
      co_await self->Loop();
    } catch (const std::exception& fault) {
      self->context_->log->Printf("{}: stopped: {}", self->name_, fault.what());
    }
  }

  asio::awaitable<void> Loop() {
    BackOff backOff;
    bool wait = false;
    while (!context_->Stopping()) {
      if (wait) {
        backOffTimer_.expires_after(backOff.Next());
        co_await backOffTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (context_->Stopping()) break;
      }
      wait = true;
      if (!relay_ && !co_await ResolveTarget()) continue;
      auto [dialled, dialError] = co_await Dial("control");
      if (dialError) {
        context_->log->LogLimited({"agent.dial_failed", logx::Level::Warn, "agent cannot connect"},
                                  {{"agent", reverse_.url}, {"error", dialError.Message()}},
                                  "{}: cannot connect: {}", name_, dialError.Message());
        continue;
      }
      auto control = std::move(dialled.conn);
      if (dialled.subprotocol != websocket::AgentSubprotocol) {
        context_->log->Printf("{}: not an agent tunnel (the endpoint did not select {})", name_,
                              websocket::AgentSubprotocol);
        co_await control->Close();
        continue;
      }
      if (!context_->Track(control)) {
        co_await control->Close();
        break;
      }
      const std::string why = co_await Serve(control, backOff);
      context_->Untrack(control);
      co_await control->Close();
      if (!context_->Stopping()) context_->log->Printf("{}: lost: {}", name_, why);
    }
  }

  // The target's addresses, as a tunnel server resolves its backend, once; false (logged) when
  // they cannot be had now.
  asio::awaitable<bool> ResolveTarget() {
    auto logger = context_->Normal()
                      ? context_->log
                      : std::make_shared<logx::Logger>("", std::make_shared<DroppedLines>());
    auto [backend, error] = co_await tunnel::ResolveBackend(reverse_.target, logger);
    if (error) {
      context_->log->Printf("{}: cannot resolve {}: {}", name_, reverse_.target, error.Message());
      co_return false;
    }
    auto relay = std::make_shared<tunnel::RelayContext>();
    relay->logger = std::move(logger);
    relay->tcpAddr = backend.tcp;
    relay->udpAddr = backend.udp;
    relay->unixAddr = backend.unixSocket;
    relay->limits.headerTimeout = SpareLifetime;
    relay->relays = std::make_shared<tunnel::RelaySet>();
    relay_ = std::move(relay);
    co_return true;
  }

  // A connection to the endpoint in `role` ("control" or "data SESSION").
  asio::awaitable<stream::Result<websocket::Dialled>> Dial(std::string role,
                                                           asio::any_io_executor executor = {}) {
    websocket::DialOptions options = context_->agentDial;
    options.headers.emplace_back(std::string(websocket::AgentRoleField), std::move(role));
    auto dialling =
        websocket::DialSelecting(executor ? executor : executor_, reverse_.url, std::move(options));
    co_return co_await std::move(dialling);
  }

  // Serves one control connection: its welcome, then what the server asks, until it ends.
  // Returns why it ended.
  asio::awaitable<std::string> Serve(std::shared_ptr<stream::StreamConn> control,
                                     BackOff& backOff) {
    agent::LineReader reader;
    auto reading = reader.NextMessage(*control);
    auto [first, timeoutError] = co_await stream::WithTimeout(std::move(reading), WelcomeTimeout);
    if (timeoutError) co_return "no welcome in time";
    auto [welcome, readError] = std::move(first);
    if (readError && !agent::LineReader::IsMalformed(readError)) co_return readError.Message();
    if (readError || welcome.type != agent::MessageType::Welcome) {
      // A named local: GCC 12 destroys a temporary inside co_await twice.
      const stream::CloseReason expected{1008, "expected a welcome"};
      co_await control->CloseWithReason(expected);
      co_return readError ? readError.Message() : "the first message was not a welcome";
    }
    if (context_->Normal()) {
      context_->log->Printf("{}: connected, session {}", name_, welcome.session);
    }
    backOff.Reset();

    auto demand = std::make_shared<DataDemand>(welcome.session);
    std::string why;
    for (;;) {
      auto [message, error] = co_await reader.NextMessage(*control);
      if (error) {
        why = error.Message();
        // The server's stream is not what it should be.
        if (agent::LineReader::IsMalformed(error)) {
          co_await control->CloseWithReason(agent::MalformedLineClose);
        }
        break;
      }
      if (message.type == agent::MessageType::Open) {
        Want(demand, message.count);
      } else if (message.type == agent::MessageType::Check) {
        asio::co_spawn(executor_, Check(shared_from_this(), control, std::move(message.id)),
                       asio::detached);
      }
    }
    std::lock_guard lock(demand->mutex);
    demand->ended = true;
    demand->wanted = 0;
    co_return why;
  }

  // Takes `count` more data connections on: dialled at once as far as MostDialling allows, the
  // rest as dials finish.
  void Want(const std::shared_ptr<DataDemand>& demand, int count) {
    int starting = 0;
    {
      std::lock_guard lock(demand->mutex);
      if (demand->ended) return;
      demand->wanted += count;
      starting = std::min(demand->wanted, MostDialling - demand->dialling);
      demand->wanted -= starting;
      demand->dialling += starting;
    }
    for (int i = 0; i < starting; ++i) StartDataConnection(demand);
  }

  void DialFinished(const std::shared_ptr<DataDemand>& demand) {
    bool another = false;
    {
      std::lock_guard lock(demand->mutex);
      another = !demand->ended && demand->wanted > 0;
      if (another) {
        --demand->wanted;
      } else {
        --demand->dialling;
      }
    }
    if (another) StartDataConnection(demand);
  }

  void StartDataConnection(std::shared_ptr<DataDemand> demand) {
    // Each on a context of its own for its whole life, as a forward's connection.
    auto executor = context_->pool.Next();
    asio::co_spawn(executor, DataConnection(shared_from_this(), std::move(demand), executor),
                   asio::detached);
  }

  // One data connection: dialled, then relayed as a tunnel server relays its connections (the
  // server sends the client's connection header and bytes) until it ends.
  static asio::awaitable<void> DataConnection(std::shared_ptr<Agent> self,
                                              std::shared_ptr<DataDemand> demand,
                                              asio::any_io_executor executor) {
    const auto& context = self->context_;
    SessionGuard guard(context);
    try {
      auto [dialled, error] = co_await self->Dial("data " + demand->session, executor);
      self->DialFinished(demand);
      if (error) {
        context->log->LogLimited(
            {"agent.data_dial_failed", logx::Level::Warn, "agent data connection failed"},
            {{"agent", self->reverse_.url}, {"error", error.Message()}},
            "{}: cannot open a data connection: {}", self->name_, error.Message());
        co_return;
      }
      auto conn = std::move(dialled.conn);
      if (!context->Track(conn)) {
        co_await conn->Close();
        co_return;
      }
      co_await tunnel::process(self->relay_, conn);
      context->Untrack(conn);
    } catch (const std::exception& fault) {
      context->log->Printf("{}: data connection: {}", self->name_, fault.what());
    }
  }

  // The backend check: one connect to the target, its outcome told the server.
  static asio::awaitable<void> Check(std::shared_ptr<Agent> self,
                                     std::shared_ptr<stream::StreamConn> control, std::string id) {
    SessionGuard guard(self->context_);
    try {
      auto connecting = tunnel::ConnectBackend(*self->relay_, self->executor_);
      auto [backend, error] = co_await std::move(connecting);
      std::optional<std::string> failure;
      if (error) {
        failure = error.Message();
      } else {
        co_await backend->Close();
      }
      const std::string line = agent::EncodeControlLine(agent::Checked(std::move(id), failure));
      // A failed write ends the control connection, which its reader sees.
      std::ignore = co_await control->Write(asio::buffer(line));
    } catch (const std::exception& fault) {
      self->context_->log->Printf("{}: check: {}", self->name_, fault.what());
    }
  }

  const std::shared_ptr<Context> context_;
  const Reverse reverse_;
  const std::string name_;  // what its log lines begin with
  const asio::any_io_executor executor_;
  asio::steady_timer backOffTimer_;
  // What the data connections' relays share; set once the target is resolved, before any.
  std::shared_ptr<tunnel::RelayContext> relay_;
};

}  // namespace

void StartAgent(std::shared_ptr<Context> context, Reverse reverse) {
  std::make_shared<Agent>(std::move(context), std::move(reverse))->Start();
}

}  // namespace quarl::client
