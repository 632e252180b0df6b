// The agents connected to one tunnel (docs/protocol.md): their control connections, the data
// connections they open when asked, and the choice of agent for each relay.
#pragma once

#include "stream/error.h"
#include "stream/stream_conn.h"
#include "websocket/listener.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quarl::agent {

namespace asio = boost::asio;

enum class Errc {
  NoAgent = 1,  // "no agent connected"
  AgentLost,    // "agent lost"
};
const boost::system::error_category& AgentCategory();
stream::Error MakeError(Errc e);

// One connected agent as a list shows it.
struct AgentListing {
  std::string session;
  stream::Endpoint address;  // as the endpoint judged the caller
  std::chrono::system_clock::time_point since;
  std::uint64_t relays = 0;          // running now
  std::uint64_t relaysTotal = 0;     // handed to it since it connected
  std::uint64_t bytesToAgent = 0;    // of relays that have ended
  std::uint64_t bytesFromAgent = 0;  // of relays that have ended
};

// Told when agents come and go; called with no lock held, on any thread; must not wait.
class HubObserver {
 public:
  virtual ~HubObserver() = default;
  virtual void AgentConnected(const AgentListing& agent) = 0;
  virtual void AgentLost(const AgentListing& agent, std::string_view why) = 0;
};

class Hub;

// A data connection handed to one relay. Its agent counts it as a relay until it is destroyed.
class AgentLink {
 public:
  AgentLink(std::shared_ptr<Hub> hub, std::string session, std::shared_ptr<stream::StreamConn> conn)
      : hub_(std::move(hub)), session_(std::move(session)), conn_(std::move(conn)) {}
  ~AgentLink();
  AgentLink(const AgentLink&) = delete;
  AgentLink& operator=(const AgentLink&) = delete;

  // Lives on the executor the agent's connection was accepted on.
  const std::shared_ptr<stream::StreamConn>& Conn() const { return conn_; }
  const std::string& Session() const { return session_; }
  // What the relay moved, added to its agent's figures when the link ends.
  void CountTraffic(std::uint64_t toAgent, std::uint64_t fromAgent) {
    toAgent_ = toAgent;
    fromAgent_ = fromAgent;
  }

 private:
  std::shared_ptr<Hub> hub_;
  std::string session_;
  std::shared_ptr<stream::StreamConn> conn_;
  std::uint64_t toAgent_ = 0;
  std::uint64_t fromAgent_ = 0;
};

class Hub : public websocket::AgentIntake, public std::enable_shared_from_this<Hub> {
 public:
  // Each agent is asked to keep `spares` data connections open ahead of the relays (0: each
  // relay asks for one of its own and waits for it).
  explicit Hub(std::shared_ptr<HubObserver> observer, std::size_t spares = 1);
  ~Hub() override;

  bool KnowsSession(std::string_view session) const override;
  void Take(websocket::AgentRole role, std::string session,
            std::shared_ptr<stream::StreamConn> conn) override;

  // A data connection of the agent with the fewest relays: its spare at once when one waits,
  // else the one it is asked for, within `timeout` (TimedOut). Errc::NoAgent when none is
  // connected.
  asio::awaitable<stream::Result<std::shared_ptr<AgentLink>>> Dial(
      std::chrono::steady_clock::duration timeout);
  // The backend check: the agent with the fewest relays connects to its target once, within
  // `timeout`; its error text, or Errc::NoAgent.
  asio::awaitable<stream::Error> Check(std::chrono::steady_clock::duration timeout);

  std::vector<AgentListing> List() const;
  std::size_t Connected() const;
  // Ends every agent's control connection and idle data connections (the tunnel is closing);
  // relays under way go on. Agents that come later are turned away.
  void Close();

 private:
  friend class AgentLink;
  struct Agent;
  struct Waiter;
  struct PendingCheck;

  asio::awaitable<void> Serve(std::shared_ptr<Agent> agent);
  asio::awaitable<void> WriteControl(std::shared_ptr<Agent> agent);
  // What happens to an agent's relays under way when it is lost: they end with it (it is gone),
  // or are kept (the tunnel closes, and relays outlive their tunnel's endpoint).
  enum class RelaysOf { Ended, Kept };
  void Lose(const std::shared_ptr<Agent>& agent, std::string_view why,
            RelaysOf relays = RelaysOf::Ended);
  // Under mutex_: the agent that should take the next relay, or null.
  std::shared_ptr<Agent> LeastBusy() const;
  // The link of `session` that holds `conn` has ended, having moved these bytes.
  void Release(const std::string& session, const stream::StreamConn* conn, std::uint64_t toAgent,
               std::uint64_t fromAgent);

  const std::shared_ptr<HubObserver> observer_;
  const std::size_t spares_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Agent>, std::less<>> agents_;  // under mutex_
  bool closed_ = false;                                                // under mutex_
  std::uint64_t nextCheck_ = 0;                                        // under mutex_
};

}  // namespace quarl::agent
