#include "management/entry.h"

#include <boost/asio/post.hpp>

#include <utility>

namespace quarl::management {

namespace {

void Cancel(const std::shared_ptr<asio::steady_timer>& timer) {
  asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

}  // namespace

WSServerStorage::WSServerStorage(std::string id,
                                 std::shared_ptr<const WebsocketTunnelServer> record,
                                 std::shared_ptr<websocket::EndpointSecret> secret,
                                 std::shared_ptr<websocket::EndpointSecret> agentSecret,
                                 std::optional<std::chrono::system_clock::time_point> expiresAt,
                                 std::string_view tlsMode)
    : id_(std::move(id)),
      record_(std::move(record)),
      secret_(std::move(secret)),
      agentSecret_(std::move(agentSecret)),
      expiresAt_(expiresAt),
      tlsMode_(tlsMode) {}

EntryState WSServerStorage::State() const {
  std::lock_guard guard(mutex_);
  return state_;
}

std::shared_ptr<tunnel::WSServer> WSServerStorage::Server() const {
  std::lock_guard guard(mutex_);
  return server_;
}

tunnel::TunnelFigures WSServerStorage::Figures() const {
  auto running = Server();
  return running ? running->Stats()->Snapshot() : tunnel::TunnelFigures{};
}

std::string WSServerStorage::Url() const {
  if (auto running = Server()) return running->Url();
  auto [path, pathError] = record_->Local.Route();
  return record_->Local.ServedUrl(static_cast<unsigned short>(record_->Local.Port), path);
}

std::string WSServerStorage::OpenError() const {
  std::lock_guard guard(mutex_);
  return openError_;
}

std::shared_ptr<tunnel::RelaySet> WSServerStorage::Relays() const {
  auto running = Server();
  return running ? running->Relays() : nullptr;
}

std::shared_ptr<agent::Hub> WSServerStorage::AgentHub() const {
  auto running = Server();
  return running ? running->Agents() : nullptr;
}

std::vector<agent::AgentListing> WSServerStorage::Agents() const {
  auto hub = AgentHub();
  return hub ? hub->List() : std::vector<agent::AgentListing>{};
}

bool WSServerStorage::TakeOpened(std::shared_ptr<tunnel::WSServer> opened,
                                 const stream::Error& error) {
  std::lock_guard guard(mutex_);
  if (state_ == EntryState::Deleted) return false;
  if (error) {
    state_ = EntryState::WaitingToReopen;
    openError_ = error.Message();
  } else {
    state_ = EntryState::Serving;
    server_ = std::move(opened);
    openError_.clear();
  }
  return true;
}

void WSServerStorage::WaitWith(std::shared_ptr<asio::steady_timer> timer) {
  std::lock_guard guard(mutex_);
  if (state_ != EntryState::Deleted) {
    timers_.push_back(std::move(timer));
    return;
  }
  Cancel(timer);  // deleted already: the wait ends at once
}

asio::awaitable<stream::Error> WSServerStorage::Close() {
  std::shared_ptr<tunnel::WSServer> running;
  std::vector<std::shared_ptr<asio::steady_timer>> timers;
  {
    std::lock_guard guard(mutex_);
    state_ = EntryState::Deleted;
    running = server_;
    timers = std::move(timers_);
  }
  for (const auto& timer : timers) Cancel(timer);
  if (!running) co_return stream::Error{};
  co_return co_await running->Close();
}

boost::json::value WSServerStorage::ToJson() const {
  return EntryToJson(id_, *record_);
}

SavedTunnel WSServerStorage::ToSaved() const {
  auto digest = secret_->Digest();
  auto agentDigest = agentSecret_->Digest();
  return SavedTunnel{id_, *record_, digest ? std::optional(*digest) : std::nullopt, expiresAt_,
                     agentDigest ? std::optional(*agentDigest) : std::nullopt};
}

}  // namespace quarl::management
