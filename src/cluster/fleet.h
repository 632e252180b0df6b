// An instance among several that share their tunnels through etcd. Under the prefix:
//   tunnels/<id>   one key per tunnel, its value the tunnel as the state file saves it
//   ports/<port>   the tunnel that has the port, so two tunnels never share one
//   names/<name>   the tunnel that has the name, so two tunnels never share one
//   nodes/<n>      the node number of each instance's identifiers, held under its lease
//   instances/<n>/open_errors/<id>   why instance n cannot open that endpoint (under its lease)
//   agents/<id>/<n>/<session>        an agent of tunnel id at instance n (under its lease)
// Every instance watches tunnels/ and opens or closes its endpoints as keys come and go.
#pragma once

#include "cluster/etcd_client.h"
#include "management/service.h"
#include "management/snowflake.h"
#include "management/tunnel_store.h"
#include "utils/logx/logx.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace quarl::cluster {

namespace asio = boost::asio;

struct FleetOptions {
  std::string prefix = "/quarl/";
  // How long the node number outlives this instance's last word to etcd.
  std::chrono::seconds leaseTtl{10};
  // The wait before trying etcd again after a failure.
  std::chrono::steady_clock::duration retryDelay = std::chrono::seconds(1);
};

// The registry's store when the tunnel set is shared: every change is committed in etcd, and
// every instance's registry (this one's too) applies it as the watch reports it.
class Fleet final : public management::TunnelStore, public std::enable_shared_from_this<Fleet> {
 public:
  // `executor`: one thread's, where the watch and the lease are looked after. `ids` issues this
  // instance's identifiers, under the node number it holds.
  static std::shared_ptr<Fleet> NewFleet(asio::any_io_executor executor,
                                         std::shared_ptr<EtcdClient> etcd, FleetOptions options,
                                         std::unique_ptr<management::IDGenerator> ids);

  // The registry that applies what the set reports. Set before Start.
  void ReportTo(std::weak_ptr<management::TunnelService> registry) {
    registry_ = std::move(registry);
  }

  // One try to claim a node number and to read the tunnel set; then both are looked after in
  // the background: the lease kept alive (claimed again once lost), the set followed by a watch
  // that resumes from the last revision seen (after a compaction, a full read and a diff).
  asio::awaitable<void> Start();

  bool Shared() const override { return true; }
  // Every instance listens on the same port: one the system chose here may be taken elsewhere.
  stream::Error Admits(const management::WebsocketTunnelServer& record) const override;
  stream::Result<std::string> NextID() override;
  asio::awaitable<stream::Error> Add(management::SavedTunnel tunnel) override;
  asio::awaitable<stream::Error> Replace(management::SavedTunnel tunnel) override;
  asio::awaitable<stream::Error> Remove(std::string id) override;
  // Kept under instances/<node>/open_errors/<id>, with this instance's lease.
  void ReportOpening(std::string id, std::string error) override;
  // Kept under agents/<id>/<node>/<session>, with this instance's lease.
  void ReportAgent(std::string id, std::string session, std::optional<AgentReport> where) override;
  asio::awaitable<stream::Result<std::vector<management::AgentElsewhere>>> AgentsElsewhere(
      std::string id) override;

  Fleet(asio::any_io_executor executor, std::shared_ptr<EtcdClient> etcd, FleetOptions options,
        std::unique_ptr<management::IDGenerator> ids);

 private:
  std::string TunnelsPrefix() const;
  std::string PortKey(std::int64_t port) const;
  std::string NameKey(std::string_view name) const;
  std::string NodeKey(std::int64_t node) const;
  std::string AgentsPrefix(std::string_view id) const;
  // Puts `value` under `key` with this instance's lease, or deletes the key (nothing), in the
  // background; nothing while no lease is held.
  void PublishUnderLease(std::string key, std::optional<std::string> value);

  // A lease, and the lowest node number free under it.
  asio::awaitable<stream::Error> ClaimNode();
  asio::awaitable<void> KeepLease();
  // Reads every tunnel and makes the registry that set.
  asio::awaitable<stream::Error> ReadAll();
  // Applies what one watch reports until it fails or is closed.
  asio::awaitable<stream::Error> FollowWatch();
  asio::awaitable<void> Follow();
  asio::awaitable<void> Apply(WatchEvent event);
  asio::awaitable<void> Pause();
  // Later identifiers of this instance are greater than `id`, one the set holds: list order is
  // identifier order on every instance.
  void IssueAbove(std::string_view id);

  asio::any_io_executor executor_;
  std::shared_ptr<EtcdClient> etcd_;
  FleetOptions options_;
  std::unique_ptr<management::IDGenerator> ids_;
  std::weak_ptr<management::TunnelService> registry_;
  std::shared_ptr<logx::Logger> logger_;
  // Read by requests on any thread. Without a held lease, no identifiers.
  std::atomic<bool> held_{false};
  std::atomic<std::int64_t> lease_{0};
  std::atomic<std::int64_t> node_{-1};
  // On the executor's thread only.
  std::int64_t revision_ = 0;  // the last revision applied; 0: none, read everything
  std::shared_ptr<WatchStream> watch_;
  bool reachable_ = true;  // for saying once when etcd goes away and once when it is back
};

}  // namespace quarl::cluster
