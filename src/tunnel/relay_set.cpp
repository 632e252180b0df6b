/*
 * Keeps the running relays in a map behind one mutex, from Join until the returned Membership is
 * destroyed and calls Leave. Closing a relay here only closes its client connection; its entry
 * stays until the relay lets go of its membership. Observer calls, callbacks and closes happen
 * with the mutex released, so they may call back into the set.
 */
#include "tunnel/relay_set.h"

#include <algorithm>
#include <utility>

namespace quarl::tunnel {

std::string_view ProtocolName(RelayProtocol protocol) {
  switch (protocol) {
    case RelayProtocol::TCP:
      return "tcp";
    case RelayProtocol::UDP:
      return "udp";
    case RelayProtocol::Pending:
      break;
  }
  return "pending";
}

void RelaySet::Membership::Open(RelayProtocol protocol) {
  // Stored before the observer is told, so that it sees the protocol; Leave reports Closed only
  // for a relay past Pending.
  record_->protocol.store(protocol, std::memory_order_relaxed);
  if (set_->observer_) set_->observer_->Opened(*record_);
}

std::shared_ptr<RelaySet::Membership> RelaySet::Join(
    const std::shared_ptr<stream::StreamConn>& client) {
  auto record = std::make_shared<RelayRecord>();
  record->client = stream::Unmapped(client->RemoteAddr());
  record->forwardedFor = client->ForwardedFor().substr(0, RelayRecord::MaxForwardedFor);
  record->startedAt = std::chrono::system_clock::now();
  record->counters.lastActivityMs.store(
      std::chrono::duration_cast<std::chrono::milliseconds>(record->startedAt.time_since_epoch())
          .count(),
      std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex_);
    record->id = nextId_++;
    members_.emplace(record->id, Member{client, record});
  }
  return std::make_shared<Membership>(shared_from_this(), std::move(record));
}

void RelaySet::Leave(const RelayRecord& record, std::string_view error) {
  // Told before the erase, so each opened relay's Closed call has returned before the set can
  // become empty and the callback runs.
  if (observer_ && record.protocol.load(std::memory_order_relaxed) != RelayProtocol::Pending) {
    observer_->Closed(record, error);
  }
  std::function<void()> emptied;
  {
    std::lock_guard lock(mutex_);
    members_.erase(record.id);
    // Taken out under the lock, so that it runs once, and called after the release because
    // std::mutex is not recursive.
    if (members_.empty()) emptied = std::exchange(whenEmpty_, nullptr);
  }
  if (emptied) emptied();
}

void RelaySet::WhenEmpty(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!members_.empty()) {
      whenEmpty_ = std::move(callback);
      return;
    }
    whenEmpty_ = nullptr;
  }
  callback();
}

std::size_t RelaySet::Size() const {
  std::lock_guard lock(mutex_);
  return members_.size();
}

std::vector<std::shared_ptr<const RelayRecord>> RelaySet::Records() const {
  std::vector<std::shared_ptr<const RelayRecord>> records;
  {
    std::lock_guard lock(mutex_);
    records.reserve(members_.size());
    for (const auto& [id, member] : members_) records.push_back(member.record);
  }
  // Ids rise with each join, so this restores the order that the map does not keep.
  std::sort(records.begin(), records.end(),
            [](const auto& a, const auto& b) { return a->id < b->id; });
  return records;
}

void RelaySet::CloseAll(stream::CloseCause cause) {
  // Copied so that closing starts without the lock; a relay that joins after the copy is not
  // closed by this call.
  std::vector<std::shared_ptr<stream::StreamConn>> clients;
  {
    std::lock_guard lock(mutex_);
    clients.reserve(members_.size());
    for (const auto& [id, member] : members_) clients.push_back(member.client);
  }
  for (auto& client : clients) stream::CloseSoon(std::move(client), cause);
}

std::shared_ptr<const RelayRecord> RelaySet::Close(std::uint64_t id, stream::CloseCause cause) {
  Member member;
  {
    std::lock_guard lock(mutex_);
    auto found = members_.find(id);
    if (found == members_.end()) return nullptr;
    member = found->second;
  }
  stream::CloseSoon(std::move(member.client), cause);
  return member.record;
}

}  // namespace quarl::tunnel
