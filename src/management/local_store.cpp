#include "management/local_store.h"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/errc.hpp>

#include <algorithm>
#include <charconv>
#include <optional>
#include <tuple>
#include <utility>

namespace quarl::management {

namespace {

std::vector<SavedTunnel>::iterator Find(std::vector<SavedTunnel>& tunnels, std::string_view id) {
  return std::find_if(tunnels.begin(), tunnels.end(),
                      [id](const SavedTunnel& tunnel) { return tunnel.id == id; });
}

void IssueAbove(IDGenerator& ids, std::string_view id) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), value);
  if (error == std::errc() && end == id.data() + id.size() && value >= 0) ids.IssueAbove(value);
}

}  // namespace

bool IssuedBefore(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

LocalTunnelStore::LocalTunnelStore(std::unique_ptr<IDGenerator> ids, SaveFunction save,
                                   std::vector<SavedTunnel> kept)
    : ids_(std::move(ids)), save_(std::move(save)), tunnels_(std::move(kept)) {
  for (const auto& tunnel : tunnels_) IssueAbove(*ids_, tunnel.id);
}

LocalTunnelStore::~LocalTunnelStore() {
  writer_.join();
}

std::vector<SavedTunnel> LocalTunnelStore::Tunnels() const {
  std::lock_guard guard(mutex_);
  return tunnels_;
}

stream::Result<std::string> LocalTunnelStore::NextID() {
  return std::to_string(ids_->Next());
}

boost::asio::awaitable<stream::Error> LocalTunnelStore::Add(SavedTunnel tunnel) {
  const std::string id = tunnel.id;
  {
    std::lock_guard guard(mutex_);
    if (const auto& name = tunnel.record.Name) {
      auto holder = std::find_if(tunnels_.begin(), tunnels_.end(),
                                 [&name](const auto& kept) { return kept.record.Name == name; });
      if (holder != tunnels_.end()) co_return NameTakenBy(*name, holder->id);
    }
    // Set order stays identifier order when a later add was committed first.
    auto at = std::upper_bound(
        tunnels_.begin(), tunnels_.end(), tunnel,
        [](const SavedTunnel& a, const SavedTunnel& b) { return IssuedBefore(a.id, b.id); });
    tunnels_.insert(at, std::move(tunnel));
    ++changes_;
  }
  stream::Error error = co_await Persist();
  if (error) {
    // Not on disk, so not added.
    {
      std::lock_guard guard(mutex_);
      if (auto it = Find(tunnels_, id); it != tunnels_.end()) tunnels_.erase(it);
      ++changes_;
    }
    // A save of another change may have written it meanwhile: this one takes it out again.
    std::ignore = co_await Persist();
  }
  co_return error;
}

boost::asio::awaitable<stream::Error> LocalTunnelStore::Replace(SavedTunnel tunnel) {
  std::optional<SavedTunnel> previous;
  {
    std::lock_guard guard(mutex_);
    auto it = Find(tunnels_, tunnel.id);
    if (it == tunnels_.end()) {
      co_return stream::Error(
          boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory),
          fmt::format("no tunnel with id \"{}\"", tunnel.id));
    }
    previous = std::exchange(*it, tunnel);
    ++changes_;
  }
  stream::Error error = co_await Persist();
  if (error) {
    // Not on disk, so not in force: the old form holds until a change is saved.
    {
      std::lock_guard guard(mutex_);
      if (auto it = Find(tunnels_, previous->id); it != tunnels_.end()) *it = std::move(*previous);
      ++changes_;
    }
    std::ignore = co_await Persist();
  }
  co_return error;
}

boost::asio::awaitable<stream::Error> LocalTunnelStore::Remove(std::string id) {
  {
    std::lock_guard guard(mutex_);
    if (auto it = Find(tunnels_, id); it != tunnels_.end()) {
      tunnels_.erase(it);
      ++changes_;
    }
  }
  // An unknown identifier may be the retry of a removal whose save failed: saved now.
  co_return co_await Persist();
}

boost::asio::awaitable<stream::Error> LocalTunnelStore::Persist() {
  if (!save_) co_return stream::Error{};
  std::uint64_t wanted = 0;
  {
    std::lock_guard guard(mutex_);
    wanted = changes_;
  }
  // Run on the writer; the caller resumes on its own executor once the file is written.
  co_return co_await boost::asio::co_spawn(
      writer_,
      [this, wanted]() -> boost::asio::awaitable<stream::Error> { co_return SaveUpTo(wanted); },
      boost::asio::use_awaitable);
}

stream::Error LocalTunnelStore::SaveUpTo(std::uint64_t generation) {
  if (savedChanges_ >= generation) return stream::Error{};  // a later save already holds it
  std::vector<SavedTunnel> snapshot;
  std::uint64_t taken = 0;
  {
    std::lock_guard guard(mutex_);
    taken = changes_;
    snapshot = tunnels_;
  }
  stream::Error error = save_(snapshot);
  if (!error) savedChanges_ = taken;
  return error;
}

}  // namespace quarl::management
