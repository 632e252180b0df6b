#include "tunnel/relay_set.h"

#include <utility>
#include <vector>

namespace quarl::tunnel {

std::shared_ptr<RelaySet::Membership> RelaySet::Join(std::shared_ptr<stream::StreamConn> client) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = nextId_++;
  members_.emplace(id, std::move(client));
  return std::make_shared<Membership>(shared_from_this(), id);
}

void RelaySet::Leave(std::uint64_t id) {
  std::function<void()> emptied;
  {
    std::lock_guard lock(mutex_);
    members_.erase(id);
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

void RelaySet::CloseAll(stream::CloseCause cause) {
  std::vector<std::shared_ptr<stream::StreamConn>> clients;
  {
    std::lock_guard lock(mutex_);
    clients.reserve(members_.size());
    for (const auto& [id, client] : members_) clients.push_back(client);
  }
  for (auto& client : clients) stream::CloseSoon(std::move(client), cause);
}

}  // namespace quarl::tunnel
