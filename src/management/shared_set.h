// The seam to a tunnel set that several instances share: a change is made there first, and
// reaches every instance's registry (this one's too) as that set reports it.
#pragma once

#include "management/state_file.h"
#include "stream/error.h"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <utility>

namespace quarl::management {

class SharedTunnelSet {
 public:
  virtual ~SharedTunnelSet() = default;

  // An identifier no instance has issued, or why none can be issued now (Unavailable()).
  virtual std::pair<std::string, stream::Error> NextID() = 0;
  // Adds `tunnel` unless its identifier or its port is taken; returns once the set holds it.
  virtual boost::asio::awaitable<stream::Error> Add(SavedTunnel tunnel) = 0;
  // Replaces the saved form of the tunnel `tunnel.id` (its secret changed); returns once the set
  // holds it. A tunnel the set does not hold is an error.
  virtual boost::asio::awaitable<stream::Error> Replace(SavedTunnel tunnel) = 0;
  // Removes the tunnel `id`; an unknown one changes nothing. Returns once the set is without it.
  virtual boost::asio::awaitable<stream::Error> Remove(std::string id) = 0;
  // Why this instance cannot open the tunnel `id`'s endpoint, or nothing once it has opened it
  // (or the tunnel is gone): for the others to see. From any thread; returns at once.
  virtual void ReportOpening(std::string id, std::string error) = 0;
};

// The shared set cannot be reached or may not be changed by this instance now: worth a retry
// later (503), unlike a refusal.
boost::system::error_code Unavailable();
bool IsUnavailable(const stream::Error& error);

}  // namespace quarl::management
