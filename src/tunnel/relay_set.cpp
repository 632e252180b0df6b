#include "tunnel/relay_set.h"

#include <vector>

namespace quarl::tunnel {

std::shared_ptr<RelaySet::Membership> RelaySet::Join(std::shared_ptr<stream::StreamConn> client) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = nextId_++;
  members_.emplace(id, std::move(client));
  return std::make_shared<Membership>(shared_from_this(), id);
}

void RelaySet::Leave(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  members_.erase(id);
}

std::size_t RelaySet::Size() const {
  std::lock_guard lock(mutex_);
  return members_.size();
}

void RelaySet::CloseAll() {
  std::vector<std::shared_ptr<stream::StreamConn>> clients;
  {
    std::lock_guard lock(mutex_);
    clients.reserve(members_.size());
    for (const auto& [id, client] : members_) clients.push_back(client);
  }
  for (auto& client : clients) stream::CloseSoon(std::move(client));
}

}  // namespace quarl::tunnel
