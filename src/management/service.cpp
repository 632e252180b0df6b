#include "management/service.h"

#include "management/snowflake.h"
#include "utils/logx/logx.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

namespace quarl::management {

namespace {

using namespace std::chrono_literals;

constexpr auto FirstRetryDelay = 1s;
constexpr auto LongestRetryDelay = 60s;

const std::shared_ptr<logx::Logger>& ServiceLogger() {
  static const std::shared_ptr<logx::Logger> logger = logx::NewGeneraLog("TunnelService");
  return logger;
}

// A running tunnel server for `record`, or the error of its creation. `tls`: the process's
// certificates, with which the endpoint ends TLS itself when the record asks for TLS.
asio::awaitable<std::pair<std::shared_ptr<tunnel::WSServer>, stream::Error>> OpenTunnel(
    asio::any_io_executor executor, tunnel::TunnelLimits limits,
    const WebsocketTunnelServer& record, std::shared_ptr<websocket::EndpointSecret> secret,
    std::shared_ptr<const tls::ServerCertificates> tls,
    std::shared_ptr<tunnel::TunnelObserver> observer) {
  std::string backendAddr = fmt::format("{}:{}", record.Remote.Host, record.Remote.Port);
  auto config = std::make_unique<websocket::WSConfig>(record.Local);
  // A named local, not a temporary in the co_await below: GCC 12 destroys such a temporary
  // twice.
  if (!record.Local.Tls) tls.reset();
  // Creation resolves names and binds a port: done outside any lock so other requests go on.
  auto [server, error] = co_await tunnel::WSServer::NewWSServer(
      std::move(executor), std::move(config), std::move(backendAddr), limits, std::move(secret),
      std::move(tls), std::move(observer));
  if (!error) server->Run();
  co_return std::pair{std::move(server), std::move(error)};
}

// Tries to open a restored entry's endpoint until it opens or the entry is closed. Runs on a
// strand: its timer is cancelled there by Close.
asio::awaitable<void> KeepOpening(asio::any_io_executor executor, tunnel::TunnelLimits limits,
                                  std::shared_ptr<const tls::ServerCertificates> tls,
                                  std::shared_ptr<EventLog> events,
                                  std::shared_ptr<const WSServerStorage> entry,
                                  std::shared_ptr<asio::steady_timer> timer) {
  auto delay = std::chrono::duration_cast<std::chrono::seconds>(FirstRetryDelay);
  for (;;) {
    timer->expires_after(delay);
    auto [cancelled] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (cancelled) co_return;
    auto observer = std::make_shared<TunnelEvents>(entry->ID(), events);
    auto [server, error] = co_await OpenTunnel(executor, limits, entry->Record(),
                                               entry->SharedSecret(), tls, std::move(observer));
    if (!entry->TakeOpened(server, error)) {
      if (server) co_await server->Close();  // deleted meanwhile
      co_return;
    }
    if (!error) {
      ServiceLogger()->Printf("tunnel {}: endpoint open at {}", entry->ID(), entry->Url());
      co_return;
    }
    delay =
        std::min(delay * 2, std::chrono::duration_cast<std::chrono::seconds>(LongestRetryDelay));
    ServiceLogger()->Printf("tunnel {}: endpoint cannot open: {}; trying again in {}", entry->ID(),
                            error.Message(), delay);
  }
}

// Identifiers are decimal numbers without leading zeros.
bool IdLess(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Returns once every set is empty or `bound` has passed. Runs on a strand, where the timer is
// both waited for and cancelled.
asio::awaitable<void> WaitUntilEmpty(std::vector<std::shared_ptr<tunnel::RelaySet>> sets,
                                     std::chrono::steady_clock::duration bound) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, bound);
  auto pending = std::make_shared<std::atomic<std::size_t>>(sets.size() + 1);
  // A set may empty long after this wait has returned, even while the process ends: the
  // callback then finds no timer and touches no executor.
  auto oneEmptied = [weak = std::weak_ptr(timer), pending] {
    if (pending->fetch_sub(1) != 1) return;
    if (auto timer = weak.lock()) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  };
  for (const auto& set : sets) set->WhenEmpty(oneEmptied);
  oneEmptied();
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

// Deletes the tunnel `id` once `timer` expires, unless the wait is cancelled first.
asio::awaitable<void> Expire(std::weak_ptr<TunnelService> registry, std::string id,
                             std::shared_ptr<asio::steady_timer> timer) {
  auto [cancelled] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  auto service = registry.lock();
  if (cancelled || !service) co_return;
  ServiceLogger()->Printf("tunnel {}: its time to live ended: deleted, its relays closed", id);
  auto deleted = service->DeleteServer(std::move(id), true, DeleteReason::Expired);
  if (auto error = co_await std::move(deleted)) ServiceLogger()->Printf("{}", error.Message());
}

}  // namespace

WSServerStorage::WSServerStorage(std::string id,
                                 std::shared_ptr<const WebsocketTunnelServer> record,
                                 std::shared_ptr<tunnel::WSServer> server,
                                 std::shared_ptr<websocket::EndpointSecret> secret,
                                 std::optional<std::chrono::system_clock::time_point> expiresAt,
                                 bool endsTls)
    : id(std::move(id)),
      record(std::move(record)),
      secret(std::move(secret)),
      expiresAt(expiresAt),
      endsTls_(endsTls),
      server(std::move(server)) {}

std::string_view WSServerStorage::TlsMode() const {
  if (!record->Local.Tls) return "none";
  return endsTls_ ? "server" : "proxy";
}

std::shared_ptr<tunnel::WSServer> WSServerStorage::Server() const {
  std::lock_guard guard(mutex_);
  return server;
}

tunnel::TunnelFigures WSServerStorage::Figures() const {
  auto running = Server();
  return running ? running->Stats()->Snapshot() : tunnel::TunnelFigures{};
}

std::string WSServerStorage::Url() const {
  if (auto running = Server()) return running->Url();
  auto [path, pathError] = record->Local.Route();
  return record->Local.ServedUrl(static_cast<unsigned short>(record->Local.Port), path);
}

std::string WSServerStorage::OpenError() const {
  std::lock_guard guard(mutex_);
  return openError_;
}

bool WSServerStorage::TakeOpened(const std::shared_ptr<tunnel::WSServer>& opened,
                                 const stream::Error& error) const {
  std::lock_guard guard(mutex_);
  if (closed_) return false;
  if (error) {
    openError_ = error.Message();
  } else {
    server = opened;
    openError_.clear();
  }
  return true;
}

void WSServerStorage::WaitWith(std::shared_ptr<asio::steady_timer> timer) const {
  std::lock_guard guard(mutex_);
  if (!closed_) {
    timers_.push_back(std::move(timer));
    return;
  }
  // Closed already: the wait ends at once.
  asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

std::shared_ptr<tunnel::RelaySet> WSServerStorage::Relays() const {
  auto running = Server();
  return running ? running->Relays() : nullptr;
}

asio::awaitable<stream::Error> WSServerStorage::Close() const {
  std::shared_ptr<tunnel::WSServer> running;
  std::vector<std::shared_ptr<asio::steady_timer>> timers;
  {
    std::lock_guard guard(mutex_);
    closed_ = true;
    running = server;
    timers = std::move(timers_);
  }
  for (auto& timer : timers) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  if (!running) co_return stream::Error{};
  co_return co_await running->Close();
}

boost::json::value WSServerStorage::ToJson() const {
  return EntryToJson(id, *record);
}

SavedTunnel WSServerStorage::ToSaved() const {
  auto digest = secret->Digest();
  return SavedTunnel{id, *record, digest ? std::optional(*digest) : std::nullopt, expiresAt};
}

TunnelService::TunnelService(asio::any_io_executor executor, tunnel::TunnelLimits limits,
                             std::shared_ptr<StateFile> stateFile,
                             std::shared_ptr<const tls::ServerCertificates> tls)
    : executor_(std::move(executor)),
      limits_(limits),
      stateFile_(std::move(stateFile)),
      tls_(std::move(tls)),
      timerStrand_(asio::make_strand(executor_)) {
  serverStorages.reserve(100);
}

std::shared_ptr<TunnelService> TunnelService::NewTunnelService(
    asio::any_io_executor executor, tunnel::TunnelLimits limits,
    std::shared_ptr<StateFile> stateFile, std::shared_ptr<const tls::ServerCertificates> tls) {
  return std::make_shared<TunnelService>(std::move(executor), limits, std::move(stateFile),
                                         std::move(tls));
}

asio::awaitable<stream::Error> TunnelService::AddServer(
    WebsocketTunnelServer record, std::optional<std::string> secret,
    std::optional<std::chrono::milliseconds> ttl) {
  // Every endpoint has one, so that a secret can be set later; unset, it admits everyone.
  auto endpointSecret = std::make_shared<websocket::EndpointSecret>();
  if (secret) endpointSecret->Set(*secret);
  const bool endsTls = record.Local.Tls && tls_;
  // Drawn first, so that whatever the endpoint reports is reported under it.
  std::string id = GenerateSnowflakeString();
  auto observer = std::make_shared<TunnelEvents>(id, events_);
  auto [server, error] =
      co_await OpenTunnel(executor_, limits_, record, endpointSecret, tls_, std::move(observer));
  if (error) co_return error;
  // The list shows where the endpoint really is: a port the system chose, not 0.
  if (record.Local.Port == 0) record.Local.Port = server->ListeningPort();
  auto shared = std::make_shared<const WebsocketTunnelServer>(std::move(record));

  std::shared_ptr<const WSServerStorage> entry;
  {
    std::unique_lock guard(lock_);
    if (stopping_) {
      guard.unlock();
      co_await server->Close();
      co_return stream::Error(
          boost::system::errc::make_error_code(boost::system::errc::operation_canceled),
          "the server is stopping");
    }
    std::optional<std::chrono::system_clock::time_point> expiresAt;
    if (ttl) expiresAt = std::chrono::system_clock::now() + *ttl;
    entry = std::make_shared<const WSServerStorage>(std::move(id), std::move(shared), server,
                                                    std::move(endpointSecret), expiresAt, endsTls);
    // List order stays identifier order when a later add opened first.
    auto at =
        std::upper_bound(serverStorages.begin(), serverStorages.end(), entry,
                         [](const auto& a, const auto& b) { return IdLess(a->ID(), b->ID()); });
    serverStorages.insert(at, entry);
    ++changes_;
  }
  if (auto saveError = Save()) {
    // Not on disk, so not added: the reply says so and nothing stays behind.
    {
      std::lock_guard guard(lock_);
      std::erase(serverStorages, entry);
      ++changes_;
    }
    // A save of another change may have written it meanwhile; this one takes it out again.
    Save();
    co_await entry->Close();
    co_return saveError;
  }
  if (ttl) ScheduleExpiry(entry);
  auto added = entry->ToJson().as_object();
  added["url"] = entry->Url();
  events_->Publish("tunnel_added", std::move(added));
  co_return stream::Error{};
}

std::vector<std::shared_ptr<const WSServerStorage>> TunnelService::ListServer() const {
  std::lock_guard guard(lock_);
  return serverStorages;
}

std::shared_ptr<const WSServerStorage> TunnelService::FindServer(std::string_view id) const {
  std::lock_guard guard(lock_);
  auto it = std::find_if(serverStorages.begin(), serverStorages.end(),
                         [id](const auto& entry) { return entry->ID() == id; });
  return it == serverStorages.end() ? nullptr : *it;
}

asio::awaitable<stream::Error> TunnelService::DeleteServer(std::string id, bool cutRelays,
                                                           DeleteReason reason) {
  std::shared_ptr<const WSServerStorage> removed;
  {
    std::lock_guard guard(lock_);
    auto it = std::find_if(serverStorages.begin(), serverStorages.end(),
                           [&id](const auto& entry) { return entry->ID() == id; });
    if (it != serverStorages.end()) {
      removed = *it;
      serverStorages.erase(it);
      ++changes_;
    }
  }
  // Unknown, or removed by an earlier delete whose save failed: that change is saved now.
  if (!removed) co_return Save();
  stream::Error saveError = Save();
  // Closing waits for requests under way on the endpoint; the registry stays usable meanwhile.
  co_await removed->Close();
  auto relays = removed->Relays();
  events_->Publish(
      "tunnel_deleted",
      boost::json::object{{"id", removed->ID()},
                          {"reason", reason == DeleteReason::Expired ? "expired" : "operator"},
                          {"relays_cut", cutRelays && relays ? relays->Size() : 0},
                          {"relays_left_running", !cutRelays && relays ? relays->Size() : 0}});
  if (relays && cutRelays) {
    relays->CloseAll(stream::CloseCause::GoingAway);
    // Named locals: GCC 12 mishandles temporaries with destructors inside co_await.
    std::vector<std::shared_ptr<tunnel::RelaySet>> sets{relays};
    auto ended = asio::co_spawn(asio::make_strand(executor_), WaitUntilEmpty(std::move(sets), 6s),
                                asio::use_awaitable);
    co_await std::move(ended);
  } else if (relays) {
    std::lock_guard guard(lock_);
    deletedRelays_.push_back(relays);
  }
  co_return saveError;
}

bool TunnelService::Stopping() const {
  std::lock_guard guard(lock_);
  return stopping_;
}

std::size_t TunnelService::DeletedTunnelRelays() const {
  std::lock_guard guard(lock_);
  std::erase_if(deletedRelays_, [](const auto& set) { return set.expired(); });
  std::size_t running = 0;
  for (const auto& set : deletedRelays_) {
    if (auto alive = set.lock()) running += alive->Size();
  }
  return running;
}

stream::Error TunnelService::ChangeSecret(const WSServerStorage& entry,
                                          std::optional<std::string_view> secret) {
  std::shared_ptr<const http::SecretDigest> previous;
  {
    std::lock_guard guard(lock_);
    const bool listed = std::any_of(serverStorages.begin(), serverStorages.end(),
                                    [&entry](const auto& item) { return item.get() == &entry; });
    if (!listed) {
      return stream::Error(
          boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory),
          fmt::format("no tunnel with id \"{}\"", entry.ID()));
    }
    previous = entry.Secret().Digest();
    if (secret) {
      entry.Secret().Set(*secret);
    } else {
      entry.Secret().Clear();
    }
    ++changes_;
  }
  stream::Error error = Save();
  if (error) {
    // Not on disk, so not in force: the old secret holds until a change is saved.
    std::lock_guard guard(lock_);
    if (previous) {
      entry.Secret().SetDigest(*previous);
    } else {
      entry.Secret().Clear();
    }
    ++changes_;
  }
  return error;
}

asio::awaitable<void> TunnelService::Restore(std::vector<SavedTunnel> tunnels) {
  // Every entry is listed before any opens or expires, so that a save made meanwhile (by an
  // expiry) never leaves out one that is still to come.
  std::vector<std::shared_ptr<const WSServerStorage>> restored;
  bool dropped = false;
  for (auto& saved : tunnels) {
    IssueSnowflakesAbove(saved.id);
    if (saved.expiresAt && *saved.expiresAt <= std::chrono::system_clock::now()) {
      ServiceLogger()->Printf("tunnel {}: its time to live ended while the server was down",
                              saved.id);
      dropped = true;
      continue;
    }
    auto secret = std::make_shared<websocket::EndpointSecret>();
    if (saved.secretDigest) secret->SetDigest(*saved.secretDigest);
    auto record = std::make_shared<const WebsocketTunnelServer>(std::move(saved.record));
    const bool endsTls = record->Local.Tls && tls_;
    restored.push_back(
        std::make_shared<const WSServerStorage>(std::move(saved.id), std::move(record), nullptr,
                                                std::move(secret), saved.expiresAt, endsTls));
  }
  {
    std::lock_guard guard(lock_);
    serverStorages.insert(serverStorages.end(), restored.begin(), restored.end());
    if (dropped) ++changes_;
  }
  for (const auto& entry : restored) {
    auto observer = std::make_shared<TunnelEvents>(entry->ID(), events_);
    auto [server, error] = co_await OpenTunnel(executor_, limits_, entry->Record(),
                                               entry->SharedSecret(), tls_, std::move(observer));
    if (!entry->TakeOpened(server, error)) {
      if (server) co_await server->Close();  // deleted meanwhile (a stop)
      continue;
    }
    if (!error) continue;
    ServiceLogger()->Printf("tunnel {}: endpoint cannot open: {}; trying again in {}", entry->ID(),
                            error.Message(),
                            std::chrono::duration_cast<std::chrono::seconds>(FirstRetryDelay));
    auto timer = std::make_shared<asio::steady_timer>(timerStrand_);
    entry->WaitWith(timer);
    asio::co_spawn(timerStrand_, KeepOpening(executor_, limits_, tls_, events_, entry, timer),
                   asio::detached);
  }
  for (const auto& entry : restored) {
    if (entry->ExpiresAt()) ScheduleExpiry(entry);
  }
  if (auto error = Save()) ServiceLogger()->Printf("{}", error.Message());
}

void TunnelService::ScheduleExpiry(const std::shared_ptr<const WSServerStorage>& entry) {
  auto timer = std::make_shared<asio::steady_timer>(timerStrand_);
  // The wall clock says when; the wait itself runs on the monotonic clock.
  timer->expires_after(*entry->ExpiresAt() - std::chrono::system_clock::now());
  entry->WaitWith(timer);
  asio::co_spawn(timerStrand_, Expire(weak_from_this(), entry->ID(), timer), asio::detached);
}

asio::awaitable<std::size_t> TunnelService::StopServing(std::chrono::steady_clock::duration drain) {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  events_->Close();
  std::vector<std::shared_ptr<tunnel::RelaySet>> sets;
  for (const auto& entry : ListServer()) {
    if (auto relays = entry->Relays()) sets.push_back(std::move(relays));
    co_await entry->Close();
  }
  auto strand = asio::make_strand(executor_);
  // Named locals: GCC 12 mishandles temporaries with destructors inside co_await.
  auto drained = asio::co_spawn(strand, WaitUntilEmpty(sets, drain), asio::use_awaitable);
  co_await std::move(drained);
  std::size_t cut = 0;
  for (const auto& set : sets) {
    cut += set->Size();
    set->CloseAll(stream::CloseCause::GoingAway);
  }
  // Each close frame goes out within 5 s of its Close.
  if (cut > 0) {
    auto closed = asio::co_spawn(strand, WaitUntilEmpty(sets, 6s), asio::use_awaitable);
    co_await std::move(closed);
  }
  co_return cut;
}

stream::Error TunnelService::Save() {
  if (!stateFile_) return stream::Error{};
  std::uint64_t wanted = 0;
  {
    std::lock_guard guard(lock_);
    wanted = changes_;
  }
  std::lock_guard saving(saveLock_);
  if (savedChanges_ >= wanted) return stream::Error{};  // a later save already holds it
  std::vector<SavedTunnel> snapshot;
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(lock_);
    generation = changes_;
    snapshot.reserve(serverStorages.size());
    for (const auto& entry : serverStorages) snapshot.push_back(entry->ToSaved());
  }
  stream::Error error = stateFile_->Save(snapshot);
  if (!error) savedChanges_ = generation;
  return error;
}

boost::json::value ListToJson(const std::vector<std::shared_ptr<const WSServerStorage>>& entries) {
  boost::json::array list;
  list.reserve(entries.size());
  for (const auto& entry : entries) list.push_back(entry->ToJson());
  return list;
}

}  // namespace quarl::management
