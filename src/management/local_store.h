// The tunnel set of one process: in memory, and written to a state file when there is one. The
// file is written by a thread of its own, never by the threads that carry relays: a slow disk
// delays only the replies that wait for their change to be saved.
#pragma once

#include "management/snowflake.h"
#include "management/tunnel_store.h"

#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quarl::management {

class LocalTunnelStore final : public TunnelStore {
 public:
  // Writes the whole set, durably, or says why it could not; called on the store's writer
  // thread only. Unset: the set lives in memory alone.
  using SaveFunction = std::function<stream::Error(const std::vector<SavedTunnel>&)>;

  // `kept`: the tunnels saved earlier, in their order (identifiers are issued above them).
  LocalTunnelStore(std::unique_ptr<IDGenerator> ids, SaveFunction save = nullptr,
                   std::vector<SavedTunnel> kept = {});
  ~LocalTunnelStore() override;

  // The set as it is now, in identifier order: what a start restores.
  std::vector<SavedTunnel> Tunnels() const;

  bool Shared() const override { return false; }
  stream::Error Admits(const WebsocketTunnelServer&) const override { return {}; }
  stream::Result<std::string> NextID() override;
  boost::asio::awaitable<stream::Error> Add(SavedTunnel tunnel) override;
  boost::asio::awaitable<stream::Error> Replace(SavedTunnel tunnel) override;
  boost::asio::awaitable<stream::Error> Remove(std::string id) override;
  void ReportOpening(std::string, std::string) override {}

 private:
  // Makes every change up to now durable (a save since then may have already), on the writer.
  boost::asio::awaitable<stream::Error> Persist();
  stream::Error SaveUpTo(std::uint64_t generation);

  std::unique_ptr<IDGenerator> ids_;
  SaveFunction save_;
  mutable std::mutex mutex_;
  std::vector<SavedTunnel> tunnels_;  // under mutex_, in identifier order
  std::uint64_t changes_ = 0;         // under mutex_
  std::uint64_t savedChanges_ = 0;    // on the writer thread only
  boost::asio::thread_pool writer_{1};
};

// Identifiers are decimal numbers without leading zeros: the shorter one is the smaller.
bool IssuedBefore(std::string_view a, std::string_view b);

}  // namespace quarl::management
