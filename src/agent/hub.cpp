/*
 * Keeps the registry of connected agents and matches relays in need of a data connection with
 * those the agents open. Take registers an agent and starts Serve, which reads its control
 * connection and starts WriteControl, which sends the lines. Dial and Check queue work on an Agent
 * under mutex_ and raise its wake signal; the outcome comes back through a Waiter, filled by Take,
 * or a PendingCheck, filled by Serve. Lose removes an agent once and wakes whoever waits on it.
 * Signals are raised, connections closed and the observer called only after mutex_ is released.
 */
#include "agent/hub.h"

#include "agent/control_message.h"
#include "runtime/signal.h"
#include "stream/deadline.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <deque>
#include <tuple>

namespace quarl::agent {

namespace {

std::string Describe(int value) {
  switch (static_cast<Errc>(value)) {
    case Errc::NoAgent:
      return "no agent connected";
    case Errc::AgentLost:
      return "agent lost";
  }
  return "agent error";
}

// Each byte becomes two hex digits, zero-padded (10 gives "0a"), hence half as many bytes as the
// session has characters. Without random bytes it throws, before Take has registered anything.
std::string NewSession() {
  std::array<unsigned char, websocket::AgentSessionLength / 2> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("no random bytes for an agent session");
  }
  std::string session;
  for (const unsigned char byte : bytes) session += fmt::format("{:02x}", byte);
  return session;
}

}  // namespace

// Error categories are compared by address, so every error must refer to this one instance.
const boost::system::error_category& AgentCategory() {
  static const stream::Category category("agent", Describe);
  return category;
}

stream::Error MakeError(Errc e) {
  return stream::error_code(static_cast<int>(e), AgentCategory());
}

// Shared by a waiting Dial and the agent's queue. Take and Lose remove it from the queue in the
// same locked step that fills it in, so at most one of `conn` and `lost` is set; neither is set
// after a plain timeout.
struct Hub::Waiter {
  explicit Waiter(asio::any_io_executor executor) : arrived(std::move(executor)) {}
  runtime::Signal arrived;
  std::shared_ptr<stream::StreamConn> conn;  // under the hub's mutex: the one handed over
  bool lost = false;                         // under the hub's mutex
};

// `answered` is raised for a lost agent too, so only `done` says that an answer came.
struct Hub::PendingCheck {
  explicit PendingCheck(asio::any_io_executor executor) : answered(std::move(executor)) {}
  runtime::Signal answered;
  bool done = false;  // under the hub's mutex, as `error`
  std::optional<std::string> error;
};

struct Hub::Agent {
  // `conn` is moved from before `wake` is built, so the executor is taken from `control`, which
  // must stay declared ahead of `wake`.
  Agent(std::shared_ptr<stream::StreamConn> conn, std::string id)
      : control(std::move(conn)), wake(control->GetExecutor()) {
    listing.session = std::move(id);
    listing.address = control->RemoteAddr();
    listing.since = std::chrono::system_clock::now();
  }
  const std::shared_ptr<stream::StreamConn> control;
  // Raised when lines wait to be written, and when the agent is lost.
  runtime::Signal wake;
  // The rest under the hub's mutex.
  AgentListing listing;
  bool lost = false;
  int openWanted = 0;  // data connections to ask for
  std::deque<std::string> checksToSend;
  std::deque<std::shared_ptr<stream::StreamConn>> spares;
  std::deque<std::shared_ptr<Waiter>> waiters;
  // Weak, so that this list keeps no relay's connection alive; Lose closes those that still exist.
  std::vector<std::weak_ptr<stream::StreamConn>> leased;
  std::map<std::string, std::shared_ptr<PendingCheck>, std::less<>> checks;
};

// Release locks the hub's mutex, so a link must not be destroyed while that mutex is held.
AgentLink::~AgentLink() {
  hub_->Release(session_, conn_.get(), toAgent_, fromAgent_);
}

Hub::Hub(std::shared_ptr<HubObserver> observer, std::size_t spares)
    : observer_(std::move(observer)), spares_(spares) {}

Hub::~Hub() = default;

bool Hub::KnowsSession(std::string_view session) const {
  std::lock_guard lock(mutex_);
  return agents_.find(session) != agents_.end();
}

void Hub::Take(websocket::AgentRole role, std::string session,
               std::shared_ptr<stream::StreamConn> conn) {
  if (role == websocket::AgentRole::Control) {
    auto agent = std::make_shared<Agent>(conn, NewSession());
    AgentListing listing;
    {
      std::lock_guard lock(mutex_);
      // Checked in the same locked step as the insertion: either Close finds this agent in the
      // map, or the agent finds the hub closed.
      if (!closed_) {
        agent->openWanted = static_cast<int>(spares_);
        agents_.emplace(agent->listing.session, agent);
        listing = agent->listing;
      }
    }
    // Still empty only when the hub was closed and nothing was registered.
    if (listing.session.empty()) {
      stream::CloseSoon(std::move(conn), stream::CloseCause::GoingAway);
      return;
    }
    // Comes before Serve is started, so that Serve cannot report the agent lost before it was
    // reported connected.
    if (observer_) observer_->AgentConnected(listing);
    asio::co_spawn(conn->GetExecutor(), Serve(std::move(agent)), asio::detached);
    return;
  }
  std::shared_ptr<Waiter> waiter;
  bool keep = false;
  {
    std::lock_guard lock(mutex_);
    const auto found = agents_.find(session);
    if (found != agents_.end()) {
      auto& agent = *found->second;
      if (!agent.waiters.empty()) {
        waiter = std::move(agent.waiters.front());
        agent.waiters.pop_front();
        // Counted here and not when Dial resumes, so the load LeastBusy sees does not dip: one
        // waiter fewer, one relay more.
        waiter->conn = conn;
        ++agent.listing.relays;
        ++agent.listing.relaysTotal;
        agent.leased.push_back(conn);
        keep = true;
      } else if (agent.spares.size() < spares_) {
        // Also takes a connection whose waiter has timed out, as long as there is room; with
        // spares_ at 0 there never is.
        agent.spares.push_back(conn);
        keep = true;
      }
    }
  }
  if (waiter) waiter->arrived.Raise();
  // An unknown session (its agent lost since the upgrade) or one spare too many.
  if (!keep) stream::CloseSoon(std::move(conn));
}

// Waiters count as load, since each will become a relay: an agent with 2 relays is chosen over one
// with 1 relay and 2 waiters (2 < 3). On a tie the first in session order stays. The caller must
// hold mutex_.
std::shared_ptr<Hub::Agent> Hub::LeastBusy() const {
  std::shared_ptr<Agent> chosen;
  std::uint64_t least = 0;
  for (const auto& [session, agent] : agents_) {
    const std::uint64_t load = agent->listing.relays + agent->waiters.size();
    if (!chosen || load < least) {
      chosen = agent;
      least = load;
    }
  }
  return chosen;
}

asio::awaitable<stream::Result<std::shared_ptr<AgentLink>>> Hub::Dial(
    std::chrono::steady_clock::duration timeout) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Agent> agent;
  std::shared_ptr<stream::StreamConn> spare;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    agent = LeastBusy();
    if (!agent) co_return MakeError(Errc::NoAgent);
    // Whatever is taken is asked for again: a spare's successor, or the connection to wait for.
    ++agent->openWanted;
    if (!agent->spares.empty()) {
      spare = std::move(agent->spares.front());
      agent->spares.pop_front();
      ++agent->listing.relays;
      ++agent->listing.relaysTotal;
      agent->leased.push_back(spare);
    } else {
      waiter = std::make_shared<Waiter>(executor);
      agent->waiters.push_back(waiter);
    }
  }
  agent->wake.Raise();
  // Read without the lock, which is fine because the session does not change once the Agent is
  // built.
  const std::string session = agent->listing.session;
  if (spare) co_return std::make_shared<AgentLink>(shared_from_this(), session, std::move(spare));

  auto waiting = waiter->arrived.Wait();
  auto [done, timedOut] = co_await stream::WithTimeout(std::move(waiting), timeout);
  std::lock_guard lock(mutex_);
  // The waiter's state decides, not the timer: a connection handed over just as the time ran out
  // is still used, as Take has already counted it as a relay.
  if (waiter->conn) {
    co_return std::make_shared<AgentLink>(shared_from_this(), session, std::move(waiter->conn));
  }
  if (waiter->lost) co_return MakeError(Errc::AgentLost);
  auto& waiters = agent->waiters;
  // Left in the queue, this waiter would be given a later connection that nobody would pick up.
  // The request already made stands, and what it brings serves another waiter or becomes a spare.
  waiters.erase(std::remove(waiters.begin(), waiters.end(), waiter), waiters.end());
  co_return timedOut ? timedOut : stream::TimedOut();
}

asio::awaitable<stream::Error> Hub::Check(std::chrono::steady_clock::duration timeout) {
  auto executor = co_await asio::this_coro::executor;
  auto check = std::make_shared<PendingCheck>(executor);
  std::shared_ptr<Agent> agent;
  std::string id;
  {
    std::lock_guard lock(mutex_);
    agent = LeastBusy();
    if (!agent) co_return MakeError(Errc::NoAgent);
    id = std::to_string(++nextCheck_);
    // Registered before the id can be sent, so that even the quickest answer finds its entry.
    agent->checks.emplace(id, check);
    agent->checksToSend.push_back(id);
  }
  agent->wake.Raise();
  auto waiting = check->answered.Wait();
  auto [done, timedOut] = co_await stream::WithTimeout(std::move(waiting), timeout);
  std::lock_guard lock(mutex_);
  // Removed whatever the outcome; an answer that comes later finds no entry in Serve and is
  // dropped.
  agent->checks.erase(id);
  if (!check->done) co_return agent->lost ? MakeError(Errc::AgentLost) : stream::TimedOut();
  if (check->error) {
    // The code is the same for any failure the agent reports; the actual reason is in the text.
    co_return stream::Error(stream::error_code(asio::error::connection_refused), *check->error);
  }
  co_return stream::Error{};
}

std::vector<AgentListing> Hub::List() const {
  std::lock_guard lock(mutex_);
  std::vector<AgentListing> listings;
  listings.reserve(agents_.size());
  for (const auto& [session, agent] : agents_) listings.push_back(agent->listing);
  std::sort(listings.begin(), listings.end(),
            [](const auto& a, const auto& b) { return a.since < b.since; });
  return listings;
}

std::size_t Hub::Connected() const {
  std::lock_guard lock(mutex_);
  return agents_.size();
}

void Hub::Close() {
  std::vector<std::shared_ptr<Agent>> agents;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Copied out because Lose locks mutex_ itself and erases from agents_.
    for (const auto& [session, agent] : agents_) agents.push_back(agent);
  }
  for (const auto& agent : agents) Lose(agent, "tunnel closed", RelaysOf::Kept);
}

void Hub::Release(const std::string& session, const stream::StreamConn* conn, std::uint64_t toAgent,
                  std::uint64_t fromAgent) {
  std::lock_guard lock(mutex_);
  const auto found = agents_.find(session);
  // Once the agent is lost its listing has gone to the observer, so the figures of relays ending
  // after that are not added.
  if (found == agents_.end()) return;
  auto& listing = found->second->listing;
  // The count is unsigned, and the guard keeps it from wrapping below zero.
  if (listing.relays > 0) --listing.relays;
  listing.bytesToAgent += toAgent;
  listing.bytesFromAgent += fromAgent;
  // The link still holds its connection: it is taken out by identity, with any that have gone.
  std::erase_if(found->second->leased, [conn](const std::weak_ptr<stream::StreamConn>& held) {
    const auto alive = held.lock();
    return !alive || alive.get() == conn;
  });
}

void Hub::Lose(const std::shared_ptr<Agent>& agent, std::string_view why, RelaysOf relays) {
  std::deque<std::shared_ptr<stream::StreamConn>> spares;
  std::deque<std::shared_ptr<Waiter>> waiters;
  std::vector<std::weak_ptr<stream::StreamConn>> leased;
  std::vector<std::shared_ptr<PendingCheck>> checks;
  AgentListing listing;
  {
    std::lock_guard lock(mutex_);
    // Both Close and the end of Serve come here. The first call does the work and its `why` is the
    // one reported; the second returns, so the observer hears of the loss once.
    if (agent->lost) return;
    agent->lost = true;
    agents_.erase(agent->listing.session);
    spares.swap(agent->spares);
    waiters.swap(agent->waiters);
    leased.swap(agent->leased);
    // `done` stays false, which makes the woken Check answer AgentLost.
    for (auto& [id, check] : agent->checks) checks.push_back(check);
    for (auto& waiter : waiters) waiter->lost = true;
    listing = agent->listing;
  }
  for (auto& waiter : waiters) waiter->arrived.Raise();
  for (auto& check : checks) check->answered.Raise();
  for (auto& spare : spares) stream::CloseSoon(std::move(spare), stream::CloseCause::GoingAway);
  // Its relays end with it: their data connections go now, not after their keep-alive.
  if (relays == RelaysOf::Ended) {
    for (auto& weak : leased) {
      if (auto conn = weak.lock())
        stream::CloseSoon(std::move(conn), stream::CloseCause::GoingAway);
    }
  }
  stream::CloseSoon(agent->control, stream::CloseCause::GoingAway);
  // Wakes WriteControl to see `lost` and end; left waiting, it would keep the Agent alive.
  agent->wake.Raise();
  if (observer_) observer_->AgentLost(listing, why);
}

asio::awaitable<void> Hub::Serve(std::shared_ptr<Agent> agent) {
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, WriteControl(agent), asio::detached);
  LineReader reader;
  std::string why;
  try {
    for (;;) {
      auto [message, error] = co_await reader.NextMessage(*agent->control);
      if (error) {
        why = error.Message();
        if (LineReader::IsMalformed(error)) {
          co_await agent->control->CloseWithReason(MalformedLineClose);
        }
        break;
      }
      if (message.type != MessageType::Checked) continue;
      std::shared_ptr<PendingCheck> check;
      {
        std::lock_guard lock(mutex_);
        if (const auto found = agent->checks.find(message.id); found != agent->checks.end()) {
          check = found->second;
          // Set together with `error` under the lock, before the raise, so the woken Check sees a
          // complete answer.
          check->done = true;
          check->error = std::move(message.error);
        }
      }
      if (check) check->answered.Raise();
    }
  } catch (const std::exception& fault) {
    // Kept as the reason and not let out: Lose must still run, or an agent nobody reads from would
    // stay registered.
    why = fault.what();
  }
  Lose(agent, why);
}

asio::awaitable<void> Hub::WriteControl(std::shared_ptr<Agent> agent) {
  // The welcome has to be the first line, as the agent closes a control connection that begins
  // with anything else.
  std::string lines = EncodeControlLine(Welcome(agent->listing.session));
  try {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (agent->lost) co_return;
        while (agent->openWanted > 0) {
          // Split because the parser refuses a count above MostOpenedAtOnce: 150 wanted go out as
          // 64, 64 and 22.
          const int count = std::min(agent->openWanted, MostOpenedAtOnce);
          agent->openWanted -= count;
          lines += EncodeControlLine(OpenMore(count));
        }
        for (auto& id : agent->checksToSend) {
          lines += EncodeControlLine(CheckTarget(std::move(id)));
        }
        agent->checksToSend.clear();
      }
      if (!lines.empty()) {
        // Written without the lock, so Dial and Check can queue more meanwhile; the next round
        // picks that up.
        auto [n, error] = co_await agent->control->Write(asio::buffer(lines));
        if (error) co_return;  // the reader sees the connection end too
        lines.clear();
      }
      // Depends on a raise made since the locked block above still ending this wait; otherwise
      // work queued during the write would sit until the next raise.
      co_await agent->wake.Wait();
    }
  } catch (const std::exception&) {
    // The reader's end loses the agent.
  }
}

}  // namespace quarl::agent
