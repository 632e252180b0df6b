#include "cluster/fleet.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "management/snowflake.h"

#include <fmt/format.h>
#include <unistd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/errc.hpp>

#include <algorithm>
#include <charconv>
#include <set>

namespace quarl::cluster {

namespace {

using stream::Error;

// Gives a failed etcd call the Unavailable code, which NextID also uses when no number is held.
// The message of the cause is kept, its code is not.
Error Unreachable(const Error& error) {
  return Error(management::Unavailable(), fmt::format("etcd unreachable: {}", error.Message()));
}

// The whole text must be a number: "17" gives 17, while "17x" and the empty text give -1.
// ClaimNode tries numbers from 0 up, so a -1 in its set blocks none of them.
std::int64_t ParseNumber(std::string_view text) {
  std::int64_t value = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : -1;
}

}  // namespace

std::shared_ptr<Fleet> Fleet::NewFleet(asio::any_io_executor executor,
                                       std::shared_ptr<EtcdClient> etcd, FleetOptions options,
                                       std::unique_ptr<management::IDGenerator> ids) {
  return std::make_shared<Fleet>(std::move(executor), std::move(etcd), std::move(options),
                                 std::move(ids));
}

Fleet::Fleet(asio::any_io_executor executor, std::shared_ptr<EtcdClient> etcd, FleetOptions options,
             std::unique_ptr<management::IDGenerator> ids)
    : executor_(std::move(executor)),
      etcd_(std::move(etcd)),
      options_(std::move(options)),
      ids_(std::move(ids)),
      logger_(logx::NewGeneraLog("fleet")) {}

std::string Fleet::TunnelsPrefix() const {
  return options_.prefix + "tunnels/";
}

std::string Fleet::PortKey(std::int64_t port) const {
  return fmt::format("{}ports/{}", options_.prefix, port);
}

std::string Fleet::NameKey(std::string_view name) const {
  return fmt::format("{}names/{}", options_.prefix, name);
}

std::string Fleet::NodeKey(std::int64_t node) const {
  return fmt::format("{}nodes/{}", options_.prefix, node);
}

// Failures of the two first tries are logged and not returned, since the loops make up for them:
// KeepLease claims while held_ is false, and FollowWatch reads the whole set while revision_ is 0.
asio::awaitable<void> Fleet::Start() {
  if (auto error = co_await ClaimNode()) {
    logger_->Printf("no node number yet ({}); adds answer 503 until there is one", error.Message());
  }
  if (auto error = co_await ReadAll()) {
    logger_->Printf("the tunnel set is not read yet: {}", error.Message());
  }
  // Each lambda holds `self`, so the Fleet stays alive as long as its loops do, and neither loop
  // has an exit of its own.
  auto self = shared_from_this();
  asio::co_spawn(
      executor_, [self]() { return self->KeepLease(); }, asio::detached);
  asio::co_spawn(
      executor_, [self]() { return self->Follow(); }, asio::detached);
}

asio::awaitable<void> Fleet::Pause() {
  asio::steady_timer timer(executor_, options_.retryDelay);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<Error> Fleet::ClaimNode() {
  auto granting = etcd_->Grant(options_.leaseTtl.count());
  auto [lease, grantError] = co_await std::move(granting);
  if (grantError) co_return grantError;
  auto reading = etcd_->Range(options_.prefix + "nodes/", PrefixEnd(options_.prefix + "nodes/"));
  auto [taken, rangeError] = co_await std::move(reading);
  if (rangeError) co_return rangeError;
  std::set<std::int64_t> held;
  for (const auto& kv : taken.kvs) {
    held.insert(ParseNumber(std::string_view(kv.key).substr(NodeKey(0).size() - 1)));
  }
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const std::string holder = fmt::format("{} pid {}", host, ::getpid());
  for (std::int64_t node = 0; node <= management::IDGenerator::MaxNode; ++node) {
    if (held.contains(node)) continue;
    std::vector<Compare> free{{NodeKey(node), Compare::Target::CreateRevision, 0}};
    std::vector<Operation> claim{{Operation::Kind::Put, NodeKey(node), holder, lease.id}};
    auto claiming = etcd_->Txn(TxnRequest(free, claim, {}));
    auto [reply, txnError] = co_await std::move(claiming);
    if (txnError) co_return txnError;
    if (!reply.succeeded) continue;  // claimed meanwhile by another instance
    ids_->ChangeNode(node);
    node_.store(node);
    lease_.store(lease.id);
    held_.store(true);
    logger_->Printf("node number {} claimed under etcd lease {:x} ({} s)", node, lease.id,
                    lease.ttl);
    co_return Error{};
  }
  co_return Error(management::Unavailable(), "every node number of the fleet is taken");
}

// Each round has two parts: get a number back if none is held, then wait and renew. A failed
// renewal only clears held_, and the next round decides between keeping the old number and
// claiming another.
asio::awaitable<void> Fleet::KeepLease() {
  // Converted to the clock's finer unit before the division, so 10 s gives about 3.33 s and not 3
  // s. A third of the lease leaves time for a further renewal before it runs out.
  const auto interval =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.leaseTtl) / 3;
  for (;;) {
    if (!held_.load()) {
      // The lease may have outlived the outage (etcd keeps leases across its restarts).
      auto renewing = etcd_->KeepAlive(lease_.load());
      auto [reply, error] = co_await std::move(renewing);
      if (!error && reply.ttl > 0) {
        logger_->Printf("etcd lease {:x} still held: node number {} again", lease_.load(),
                        node_.load());
        held_.store(true);
      } else if (auto claimError = co_await ClaimNode()) {
        co_await Pause();
        continue;
      }
    }
    asio::steady_timer timer(executor_, interval);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto renewing = etcd_->KeepAlive(lease_.load());
    auto [reply, error] = co_await std::move(renewing);
    // A reply without error can still carry a ttl of 0, which means the lease is gone, so both are
    // tested.
    if (!error && reply.ttl > 0) continue;
    logger_->Printf("etcd lease lost ({}): no identifiers until a node number is held again",
                    error ? error.Message() : std::string("it expired"));
    held_.store(false);
    // The watch may be quiet on a dead connection: it starts again, resuming where it was.
    if (watch_) watch_->Close();
  }
}

asio::awaitable<Error> Fleet::ReadAll() {
  auto reading = etcd_->Range(TunnelsPrefix(), PrefixEnd(TunnelsPrefix()));
  auto [set, error] = co_await std::move(reading);
  if (error) co_return error;
  std::vector<management::SavedTunnel> tunnels;
  for (const auto& kv : set.kvs) {
    auto [saved, fault] = management::DecodeSavedTunnel(kv.value);
    if (fault) {
      logger_->Printf("{}: left out: {}", kv.key, fault.Message());
      continue;
    }
    IssueAbove(saved.id);
    tunnels.push_back(std::move(saved));
  }
  if (auto registry = registry_.lock()) co_await registry->Resync(std::move(tunnels));
  revision_ = set.revision;
  co_return Error{};
}

asio::awaitable<void> Fleet::Apply(WatchEvent event) {
  auto registry = registry_.lock();
  if (!registry) co_return;
  if (event.deleted) {
    co_await registry->Withdraw(event.kv.key.substr(TunnelsPrefix().size()));
    co_return;
  }
  auto [saved, fault] = management::DecodeSavedTunnel(event.kv.value);
  if (fault) {
    logger_->Printf("{}: left out: {}", event.kv.key, fault.Message());
    co_return;
  }
  IssueAbove(saved.id);
  std::vector<management::SavedTunnel> tunnels{std::move(saved)};
  co_await registry->Adopt(std::move(tunnels));
}

// Returns an error when etcd fails, and an empty one when the watch merely has to be opened again.
// Follow calls it again in both cases.
asio::awaitable<Error> Fleet::FollowWatch() {
  if (revision_ == 0) {
    if (auto error = co_await ReadAll()) co_return error;
  }
  // The start revision is included in a watch, and revision_ is applied already: after 41 the
  // watch starts at 42.
  auto opening = etcd_->Watch(TunnelsPrefix(), revision_ + 1);
  auto [watch, openError] = co_await std::move(opening);
  if (openError) co_return openError;
  if (!reachable_) logger_->Printf("etcd reachable again: following from revision {}", revision_);
  reachable_ = true;
  // Shared with KeepLease, which closes the stream through this member to end the wait in Next
  // below.
  watch_ = watch;
  for (;;) {
    auto [reply, error] = co_await watch->Next();
    if (error) co_return error;
    if (reply.compactRevision > 0) {
      // What came after our revision is gone: read the whole set again.
      revision_ = 0;
      co_return Error{};
    }
    if (reply.canceled) co_return Error{};
    for (auto& event : reply.events) {
      const std::int64_t revision = event.kv.modRevision;
      co_await Apply(std::move(event));
      // Moved on only after Apply is done, so a watch that breaks before that gets the change
      // again. The maximum keeps it from going back. It was read out beforehand because the event
      // is moved away.
      revision_ = std::max(revision_, revision);
    }
  }
}

asio::awaitable<void> Fleet::Follow() {
  for (;;) {
    auto error = co_await FollowWatch();
    if (watch_) watch_->Close();
    watch_.reset();
    // reachable_ lets only the first failure of an outage be logged; FollowWatch sets it again
    // once a watch opens.
    if (error && reachable_) {
      logger_->Printf("etcd watch ended ({}); endpoints and relays keep running", error.Message());
      reachable_ = false;
    }
    // Waits after a clean end as well, so a watch that ends as soon as it opens cannot make this a
    // busy loop.
    co_await Pause();
  }
}

void Fleet::ReportOpening(std::string id, std::string error) {
  PublishUnderLease(fmt::format("{}instances/{}/open_errors/{}", options_.prefix, node_.load(), id),
                    error.empty() ? std::nullopt : std::optional<std::string>(std::move(error)));
}

void Fleet::PublishUnderLease(std::string key, std::optional<std::string> value) {
  auto self = shared_from_this();
  asio::co_spawn(
      executor_,
      [self, key = std::move(key), value = std::move(value)]() -> asio::awaitable<void> {
        if (!self->held_.load()) co_return;  // the key would not outlive this instance
        std::vector<Operation> change{
            value ? Operation{Operation::Kind::Put, key, *value, self->lease_.load()}
                  : Operation{Operation::Kind::Delete, key, {}, 0}};
        auto reporting = self->etcd_->Txn(TxnRequest({}, change, {}));
        auto [reply, fault] = co_await std::move(reporting);
        if (fault) self->logger_->Printf("{}: not reported to etcd: {}", key, fault.Message());
      },
      asio::detached);
}

std::string Fleet::AgentsPrefix(std::string_view id) const {
  return fmt::format("{}agents/{}/", options_.prefix, id);
}

void Fleet::ReportAgent(std::string id, std::string session, std::optional<AgentReport> where) {
  std::optional<std::string> value;
  if (where) {
    value = boost::json::serialize(
        boost::json::object{{"address", where->address}, {"since", where->since}});
  }
  PublishUnderLease(fmt::format("{}{}/{}", AgentsPrefix(id), node_.load(), session),
                    std::move(value));
}

asio::awaitable<stream::Result<std::vector<management::AgentElsewhere>>> Fleet::AgentsElsewhere(
    std::string id) {
  const std::string prefix = AgentsPrefix(id);
  auto reading = etcd_->Range(prefix, PrefixEnd(prefix));
  auto [reported, error] = co_await std::move(reading);
  if (error) co_return error;
  std::vector<management::AgentElsewhere> agents;
  for (const auto& kv : reported.kvs) {
    // <node>/<session>
    const std::string_view rest = std::string_view(kv.key).substr(prefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    management::AgentElsewhere agent;
    agent.instance = ParseNumber(rest.substr(0, slash));
    if (agent.instance < 0 || (held_.load() && agent.instance == node_.load())) continue;
    agent.session = std::string(rest.substr(slash + 1));
    boost::system::error_code ec;
    const auto value = boost::json::parse(kv.value, ec);
    if (ec || !value.is_object()) continue;
    const auto& object = value.get_object();
    if (const auto* address = object.if_contains("address"); address && address->is_string())
      agent.address = std::string(address->get_string());
    if (const auto* since = object.if_contains("since"); since && since->is_string())
      agent.since = std::string(since->get_string());
    agents.push_back(std::move(agent));
  }
  co_return agents;
}

Error Fleet::Admits(const management::WebsocketTunnelServer& record) const {
  if (record.Local.Port != 0) return Error{};
  return Error(boost::system::errc::make_error_code(boost::system::errc::invalid_argument),
               "a tunnel shared by a fleet needs a port of its own, not 0");
}

stream::Result<std::string> Fleet::NextID() {
  if (!held_.load()) {
    return Error(management::Unavailable(),
                 "this instance holds no node number under an etcd lease: no identifiers can be "
                 "issued");
  }
  return std::to_string(ids_->Next());
}

void Fleet::IssueAbove(std::string_view id) {
  if (const std::int64_t value = ParseNumber(id); value >= 0) ids_->IssueAbove(value);
}

asio::awaitable<Error> Fleet::Add(management::SavedTunnel tunnel) {
  // The lease the identifier was drawn under: the commit holds only while it is still ours.
  const std::int64_t lease = lease_.load();
  const std::int64_t node = node_.load();
  const std::string portKey = PortKey(tunnel.record.Local.Port);
  const std::string tunnelKey = TunnelsPrefix() + tunnel.id;
  // One transaction: the identifier and the port free, and the node number still ours.
  std::vector<Compare> compares{{tunnelKey, Compare::Target::CreateRevision, 0},
                                {portKey, Compare::Target::CreateRevision, 0},
                                {NodeKey(node), Compare::Target::Lease, lease}};
  std::vector<Operation> puts{
      {Operation::Kind::Put, tunnelKey, management::EncodeSavedTunnel(tunnel), 0},
      {Operation::Kind::Put, portKey, tunnel.id, 0}};
  std::vector<Operation> holder{{Operation::Kind::Range, portKey, {}, 0}};
  const auto& name = tunnel.record.Name;
  if (name) {
    const std::string nameKey = NameKey(*name);
    compares.push_back({nameKey, Compare::Target::CreateRevision, 0});
    puts.push_back({Operation::Kind::Put, nameKey, tunnel.id, 0});
    holder.push_back({Operation::Kind::Range, nameKey, {}, 0});
  }
  auto committing = etcd_->Txn(TxnRequest(compares, puts, holder));
  auto [reply, error] = co_await std::move(committing);
  if (error) co_return Unreachable(error);
  if (reply.succeeded) co_return Error{};
  if (name && reply.ranges.size() > 1 && !reply.ranges[1].kvs.empty()) {
    co_return management::NameTakenBy(*name, reply.ranges[1].kvs.front().value);
  }
  if (!reply.ranges.empty() && !reply.ranges.front().kvs.empty()) {
    co_return Error(boost::system::errc::make_error_code(boost::system::errc::address_in_use),
                    fmt::format("port {} is taken by tunnel {} of the fleet",
                                tunnel.record.Local.Port, reply.ranges.front().kvs.front().value));
  }
  co_return Error(management::Unavailable(),
                  "this instance's node number is no longer held under its etcd lease");
}

asio::awaitable<Error> Fleet::Replace(management::SavedTunnel tunnel) {
  const std::string tunnelKey = TunnelsPrefix() + tunnel.id;
  std::vector<Compare> listed{{tunnelKey, Compare::Target::CreateRevision, 0}};
  std::vector<Operation> put{
      {Operation::Kind::Put, tunnelKey, management::EncodeSavedTunnel(tunnel), 0}};
  // Put only when the key exists: the comparison "created at revision 0" must fail.
  auto committing = etcd_->Txn(TxnRequest(listed, {}, put));
  auto [reply, error] = co_await std::move(committing);
  if (error) co_return Unreachable(error);
  // The branches are turned round here: success means the key was absent and nothing was written,
  // while failure means the put was done.
  if (reply.succeeded) {
    co_return Error(
        boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory),
        fmt::format("no tunnel with id \"{}\"", tunnel.id));
  }
  co_return Error{};
}

asio::awaitable<Error> Fleet::Remove(std::string id) {
  const std::string tunnelKey = TunnelsPrefix() + id;
  // A tunnel re-read when another change came between the read and the transaction.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto reading = etcd_->Range(tunnelKey, {});
    auto [current, readError] = co_await std::move(reading);
    if (readError) co_return Unreachable(readError);
    if (current.kvs.empty()) co_return Error{};  // unknown: nothing changes
    auto [saved, fault] = management::DecodeSavedTunnel(current.kvs.front().value);
    std::vector<Compare> unchanged{
        {tunnelKey, Compare::Target::ModRevision, current.kvs.front().modRevision}};
    std::vector<Operation> deletes{{Operation::Kind::Delete, tunnelKey, {}, 0}};
    if (!fault)
      deletes.push_back({Operation::Kind::Delete, PortKey(saved.record.Local.Port), {}, 0});
    if (!fault && saved.record.Name)
      deletes.push_back({Operation::Kind::Delete, NameKey(*saved.record.Name), {}, 0});
    auto committing = etcd_->Txn(TxnRequest(unchanged, deletes, {}));
    auto [reply, error] = co_await std::move(committing);
    if (error) co_return Unreachable(error);
    if (reply.succeeded) co_return Error{};
  }
  co_return Error(management::Unavailable(), fmt::format("tunnel {} kept changing in etcd", id));
}

}  // namespace quarl::cluster
