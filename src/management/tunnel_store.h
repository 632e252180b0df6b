// Where the tunnel set is kept: every change to the registry is committed to its store first, and
// is in force once the store holds it. One process keeps its set in memory (and a state file);
// the instances of a fleet share one set, which reports each change back to every instance.
#pragma once

#include "management/state_file.h"
#include "stream/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarl::management {

// An agent connected to another instance of a fleet, as that instance reported it.
struct AgentElsewhere {
  std::int64_t instance = 0;  // its node number
  std::string session;
  std::string address;
  std::string since;  // RFC 3339
};

class TunnelStore {
 public:
  virtual ~TunnelStore() = default;

  // Whether other instances share the set: then each instance opens an endpoint when the change
  // reaches it, and nothing is opened before the commit. Alone, an endpoint opens before its
  // add is committed, so that its error is the add's and a port the system chose is what is kept.
  virtual bool Shared() const = 0;
  // Whether the store can keep a tunnel of `record`: asked before anything is drawn or opened.
  virtual stream::Error Admits(const WebsocketTunnelServer& record) const = 0;
  // An identifier that no earlier one (issued or kept) exceeds, or why none can be issued now
  // (Unavailable()).
  virtual stream::Result<std::string> NextID() = 0;
  // Adds `tunnel` unless its identifier, its port or its name is taken (a name: NameTaken());
  // returns once the set holds it. On an error the set is without it.
  virtual boost::asio::awaitable<stream::Error> Add(SavedTunnel tunnel) = 0;
  // Replaces the kept form of the tunnel `tunnel.id` (its secret changed); returns once the set
  // holds it. A tunnel the set does not hold is an error; on an error the old form stays.
  virtual boost::asio::awaitable<stream::Error> Replace(SavedTunnel tunnel) = 0;
  // Removes the tunnel `id`; an unknown one changes nothing. Returns once the set is without it.
  // Unavailable(): nothing changed. Any other error: the set is without it, but the change is
  // not durable yet (the next change that is saved takes it along).
  virtual boost::asio::awaitable<stream::Error> Remove(std::string id) = 0;
  // Why this instance cannot open the tunnel `id`'s endpoint, or nothing once it has opened it
  // (or the tunnel is gone), for the other instances to see. From any thread; returns at once.
  virtual void ReportOpening(std::string id, std::string error) = 0;
  // An agent of the tunnel `id` connected to this instance (`where`: its address and start) or
  // went (nothing), for the other instances to list. From any thread; returns at once. A store
  // no other instance shares has nobody to tell.
  struct AgentReport {
    std::string address;
    std::string since;
  };
  virtual void ReportAgent(std::string /*id*/, std::string /*session*/,
                           std::optional<AgentReport> /*where*/) {}
  // The agents of the tunnel `id` that other instances reported; alone, none.
  virtual boost::asio::awaitable<stream::Result<std::vector<AgentElsewhere>>> AgentsElsewhere(
      std::string /*id*/) {
    co_return std::vector<AgentElsewhere>{};
  }
};

// The store cannot be reached or may not be changed by this instance now: worth a retry later
// (503), unlike a refusal.
boost::system::error_code Unavailable();
bool IsUnavailable(const stream::Error& error);
// Another tunnel has the name a new one asks for (409).
boost::system::error_code NameTaken();
bool IsNameTaken(const stream::Error& error);
// The error an add of a tunnel named `name` gets when tunnel `holder` has that name.
stream::Error NameTakenBy(std::string_view name, std::string_view holder);

}  // namespace quarl::management
