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
// `endpointAddress`, when set, is where the endpoint listens instead of the record's host.
asio::awaitable<std::pair<std::shared_ptr<tunnel::WSServer>, stream::Error>> OpenTunnel(
    asio::any_io_executor executor, tunnel::TunnelLimits limits,
    const WebsocketTunnelServer& record, std::shared_ptr<websocket::EndpointSecret> secret,
    std::shared_ptr<const tls::ServerCertificates> tls, std::string endpointAddress,
    std::shared_ptr<tunnel::TunnelObserver> observer) {
  std::string backendAddr = BackendAddress(record);
  auto config = std::make_unique<websocket::WSConfig>(record.Local);
  if (!endpointAddress.empty()) config->Host = std::move(endpointAddress);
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

stream::Error StoppingError() {
  return stream::Error(
      boost::system::errc::make_error_code(boost::system::errc::operation_canceled),
      "the server is stopping");
}

// Tries to open a restored entry's endpoint until it opens or the entry is closed. Runs on a
// strand: its timer is cancelled there by Close.
asio::awaitable<void> KeepOpening(asio::any_io_executor executor, tunnel::TunnelLimits limits,
                                  std::shared_ptr<const tls::ServerCertificates> tls,
                                  std::shared_ptr<EventLog> events, std::string endpointAddress,
                                  std::shared_ptr<const WSServerStorage> entry,
                                  std::shared_ptr<asio::steady_timer> timer,
                                  std::shared_ptr<SharedTunnelSet> shared) {
  auto delay = std::chrono::duration_cast<std::chrono::seconds>(FirstRetryDelay);
  for (;;) {
    timer->expires_after(delay);
    auto [cancelled] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (cancelled) co_return;
    auto observer = std::make_shared<TunnelEvents>(entry->ID(), events);
    auto [server, error] =
        co_await OpenTunnel(executor, limits, entry->Record(), entry->SharedSecret(), tls,
                            endpointAddress, std::move(observer));
    if (!entry->TakeOpened(server, error)) {
      if (server) co_await server->Close();  // deleted meanwhile
      co_return;
    }
    if (!error) {
      ServiceLogger()->Printf("tunnel {}: endpoint open at {}", entry->ID(), entry->Url());
      if (shared) shared->ReportOpening(entry->ID(), std::string());
      co_return;
    }
    delay =
        std::min(delay * 2, std::chrono::duration_cast<std::chrono::seconds>(LongestRetryDelay));
    ServiceLogger()->Printf("tunnel {}: endpoint cannot open: {}; trying again in {}", entry->ID(),
                            error.Message(), delay);
  }
}

// Identifiers are decimal numbers without leading zeros: the shorter one is the smaller.
bool IssuedBefore(std::string_view a, std::string_view b) {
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

std::string_view TlsModeName(bool announcesTls, bool endsTls) {
  if (!announcesTls) return "none";
  return endsTls ? "server" : "proxy";
}

std::string_view WSServerStorage::TlsMode() const {
  return TlsModeName(record->Local.Tls, endsTls_);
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
                             std::shared_ptr<const tls::ServerCertificates> tls,
                             std::string endpointAddress)
    : executor_(std::move(executor)),
      limits_(limits),
      stateFile_(std::move(stateFile)),
      tls_(std::move(tls)),
      endpointAddress_(std::move(endpointAddress)),
      timerStrand_(asio::make_strand(executor_)) {
  serverStorages.reserve(100);
}

namespace {

const boost::system::error_category& SharedSetErrors() {
  static const stream::Category category(
      "quarl.shared_set", [](int) { return std::string("the shared tunnel set is unavailable"); });
  return category;
}

}  // namespace

boost::system::error_code Unavailable() {
  return {1, SharedSetErrors()};
}

bool IsUnavailable(const stream::Error& error) {
  return error.Code() == Unavailable();
}

std::shared_ptr<TunnelService> TunnelService::NewTunnelService(
    asio::any_io_executor executor, tunnel::TunnelLimits limits,
    std::shared_ptr<StateFile> stateFile, std::shared_ptr<const tls::ServerCertificates> tls,
    std::string endpointAddress) {
  return std::make_shared<TunnelService>(std::move(executor), limits, std::move(stateFile),
                                         std::move(tls), std::move(endpointAddress));
}

void TunnelService::ShareThrough(std::shared_ptr<SharedTunnelSet> shared) {
  shared_ = std::move(shared);
}

asio::awaitable<stream::Error> TunnelService::AddServer(
    WebsocketTunnelServer record, std::optional<std::string> secret,
    std::optional<std::chrono::milliseconds> ttl) {
  // Every endpoint has one, so that a secret can be set later; unset, it admits everyone.
  auto endpointSecret = std::make_shared<websocket::EndpointSecret>();
  if (secret) endpointSecret->Set(*secret);
  if (shared_) co_return co_await AddShared(std::move(record), std::move(endpointSecret), ttl);
  const bool endsTls = EndsTls(record);
  // Drawn first, so that whatever the endpoint reports is reported under it.
  std::string id = GenerateSnowflakeString();
  auto observer = std::make_shared<TunnelEvents>(id, events_);
  auto [server, error] = co_await OpenTunnel(executor_, limits_, record, endpointSecret, tls_,
                                             endpointAddress_, std::move(observer));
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
      co_return StoppingError();
    }
    std::optional<std::chrono::system_clock::time_point> expiresAt;
    if (ttl) expiresAt = std::chrono::system_clock::now() + *ttl;
    entry = std::make_shared<const WSServerStorage>(std::move(id), std::move(shared), server,
                                                    std::move(endpointSecret), expiresAt, endsTls);
    // List order stays identifier order when a later add opened first.
    auto at = std::upper_bound(
        serverStorages.begin(), serverStorages.end(), entry,
        [](const auto& a, const auto& b) { return IssuedBefore(a->ID(), b->ID()); });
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
  PublishAdded(*entry);
  co_return stream::Error{};
}

void TunnelService::PublishAdded(const WSServerStorage& entry) {
  auto added = entry.ToJson().as_object();
  added["url"] = entry.Url();
  events_->Publish("tunnel_added", std::move(added));
}

asio::awaitable<std::pair<TunnelService::PlannedTunnel, stream::Error>> TunnelService::CheckAdd(
    WebsocketTunnelServer record) const {
  // A stopping registry refuses every add, whatever its record.
  if (Stopping()) co_return std::pair{PlannedTunnel{}, StoppingError()};
  // Named locals: GCC 12 mishandles temporaries with destructors inside co_await.
  websocket::WSConfig local = record.Local;
  std::string backendAddr = BackendAddress(record);
  auto [plan, error] = co_await tunnel::WSServer::CheckNewWSServer(executor_, std::move(local),
                                                                   std::move(backendAddr));
  if (error) co_return std::pair{PlannedTunnel{}, error};
  PlannedTunnel planned;
  planned.url = record.Local.ServedUrl(static_cast<unsigned short>(record.Local.Port), plan.path);
  planned.tlsMode = TlsModeName(record.Local.Tls, EndsTls(record));
  co_return std::pair{std::move(planned), stream::Error{}};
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

asio::awaitable<stream::Error> TunnelService::AddShared(
    WebsocketTunnelServer record, std::shared_ptr<websocket::EndpointSecret> secret,
    std::optional<std::chrono::milliseconds> ttl) {
  // Every instance listens on the same port: one the system chose here may be taken elsewhere.
  if (record.Local.Port == 0) {
    co_return stream::Error(
        boost::system::errc::make_error_code(boost::system::errc::invalid_argument),
        "a tunnel shared by a fleet needs a port of its own, not 0");
  }
  auto [id, idError] = shared_->NextID();
  if (idError) co_return idError;
  SavedTunnel saved{std::move(id), std::move(record), std::nullopt, std::nullopt};
  if (auto digest = secret->Digest()) saved.secretDigest = *digest;
  if (ttl) saved.expiresAt = std::chrono::system_clock::now() + *ttl;
  auto added = shared_->Add(saved);
  if (auto error = co_await std::move(added)) co_return error;
  // The set's report of it may come later: this instance serves it before the reply.
  std::vector<SavedTunnel> tunnels{std::move(saved)};
  co_await Adopt(std::move(tunnels));
  co_return stream::Error{};
}

asio::awaitable<stream::Error> TunnelService::DeleteServer(std::string id, bool cutRelays,
                                                           DeleteReason reason) {
  if (!shared_) co_return co_await RemoveListed(std::move(id), cutRelays, reason);
  // Taken now: this instance's own watch may withdraw it (relays left running) before the
  // removal below comes to it.
  auto listed = FindServer(id);
  auto removed = shared_->Remove(id);
  if (auto error = co_await std::move(removed)) co_return error;
  auto error = co_await RemoveListed(std::move(id), cutRelays, reason);
  if (auto relays = listed ? listed->Relays() : nullptr; relays && cutRelays) {
    co_await CutRelays(std::move(relays));
  }
  co_return error;
}

asio::awaitable<void> TunnelService::Withdraw(std::string id) {
  co_await RemoveListed(std::move(id), false, DeleteReason::Operator);
}

asio::awaitable<void> TunnelService::CutRelays(std::shared_ptr<tunnel::RelaySet> relays) {
  relays->CloseAll(stream::CloseCause::GoingAway);
  // Named locals: GCC 12 mishandles temporaries with destructors inside co_await.
  std::vector<std::shared_ptr<tunnel::RelaySet>> sets{std::move(relays)};
  auto ended = asio::co_spawn(asio::make_strand(executor_), WaitUntilEmpty(std::move(sets), 6s),
                              asio::use_awaitable);
  co_await std::move(ended);
}

asio::awaitable<stream::Error> TunnelService::RemoveListed(std::string id, bool cutRelays,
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
  if (shared_ && !removed->OpenError().empty())
    shared_->ReportOpening(removed->ID(), std::string());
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
    co_await CutRelays(std::move(relays));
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

asio::awaitable<stream::Error> TunnelService::UpdateSecret(
    std::shared_ptr<const WSServerStorage> entry, std::optional<std::string> secret) {
  if (shared_) {
    SavedTunnel saved = entry->ToSaved();
    saved.secretDigest.reset();
    if (secret) saved.secretDigest = http::DigestOf(*secret);
    auto replaced = shared_->Replace(std::move(saved));
    if (auto error = co_await std::move(replaced)) co_return error;
  }
  co_return ChangeSecret(*entry, secret);
}

asio::awaitable<void> TunnelService::Restore(std::vector<SavedTunnel> tunnels) {
  // Every entry is listed before any opens or expires, so that a save made meanwhile (by an
  // expiry) never leaves out one that is still to come.
  std::vector<SavedTunnel> live;
  bool dropped = false;
  for (auto& saved : tunnels) {
    if (saved.expiresAt && *saved.expiresAt <= std::chrono::system_clock::now()) {
      IssueSnowflakesAbove(saved.id);
      ServiceLogger()->Printf("tunnel {}: its time to live ended while the server was down",
                              saved.id);
      dropped = true;
      continue;
    }
    live.push_back(std::move(saved));
  }
  auto restored = EntriesFor(std::move(live));
  {
    std::lock_guard guard(lock_);
    serverStorages.insert(serverStorages.end(), restored.begin(), restored.end());
    if (dropped) ++changes_;
  }
  co_await OpenListed(std::move(restored));
  if (auto error = Save()) ServiceLogger()->Printf("{}", error.Message());
}

asio::awaitable<void> TunnelService::OpenListed(
    std::vector<std::shared_ptr<const WSServerStorage>> entries) {
  for (const auto& entry : entries) {
    auto observer = std::make_shared<TunnelEvents>(entry->ID(), events_);
    auto [server, error] =
        co_await OpenTunnel(executor_, limits_, entry->Record(), entry->SharedSecret(), tls_,
                            endpointAddress_, std::move(observer));
    if (!entry->TakeOpened(server, error)) {
      if (server) co_await server->Close();  // deleted meanwhile (a stop)
      continue;
    }
    if (!error) continue;
    ServiceLogger()->Printf("tunnel {}: endpoint cannot open: {}; trying again in {}", entry->ID(),
                            error.Message(),
                            std::chrono::duration_cast<std::chrono::seconds>(FirstRetryDelay));
    if (shared_) shared_->ReportOpening(entry->ID(), error.Message());
    auto timer = std::make_shared<asio::steady_timer>(timerStrand_);
    entry->WaitWith(timer);
    asio::co_spawn(
        timerStrand_,
        KeepOpening(executor_, limits_, tls_, events_, endpointAddress_, entry, timer, shared_),
        asio::detached);
  }
  for (const auto& entry : entries) {
    if (entry->ExpiresAt()) ScheduleExpiry(entry);
  }
}

std::vector<std::shared_ptr<const WSServerStorage>> TunnelService::EntriesFor(
    std::vector<SavedTunnel> tunnels) {
  std::vector<std::shared_ptr<const WSServerStorage>> entries;
  for (auto& saved : tunnels) {
    IssueSnowflakesAbove(saved.id);
    auto secret = std::make_shared<websocket::EndpointSecret>();
    if (saved.secretDigest) secret->SetDigest(*saved.secretDigest);
    auto record = std::make_shared<const WebsocketTunnelServer>(std::move(saved.record));
    const bool endsTls = EndsTls(*record);
    entries.push_back(
        std::make_shared<const WSServerStorage>(std::move(saved.id), std::move(record), nullptr,
                                                std::move(secret), saved.expiresAt, endsTls));
  }
  return entries;
}

asio::awaitable<void> TunnelService::Adopt(std::vector<SavedTunnel> tunnels) {
  std::vector<SavedTunnel> missing;
  for (auto& saved : tunnels) {
    if (auto listed = FindServer(saved.id)) {
      if (saved.secretDigest) {
        listed->Secret().SetDigest(*saved.secretDigest);
      } else {
        listed->Secret().Clear();
      }
      continue;
    }
    missing.push_back(std::move(saved));
  }
  std::vector<std::shared_ptr<const WSServerStorage>> added;
  {
    std::lock_guard guard(lock_);
    if (stopping_) co_return;
    for (auto& entry : EntriesFor(std::move(missing))) {
      auto at = std::upper_bound(
          serverStorages.begin(), serverStorages.end(), entry,
          [](const auto& a, const auto& b) { return IssuedBefore(a->ID(), b->ID()); });
      // Listed meanwhile, by a report that overtook this one.
      if (at != serverStorages.begin() && (*std::prev(at))->ID() == entry->ID()) continue;
      serverStorages.insert(at, entry);
      added.push_back(std::move(entry));
    }
  }
  for (const auto& entry : added) PublishAdded(*entry);
  co_await OpenListed(std::move(added));
}

asio::awaitable<void> TunnelService::Resync(std::vector<SavedTunnel> tunnels) {
  for (const auto& entry : ListServer()) {
    const bool kept = std::any_of(tunnels.begin(), tunnels.end(),
                                  [&entry](const auto& saved) { return saved.id == entry->ID(); });
    if (!kept) co_await Withdraw(entry->ID());
  }
  co_await Adopt(std::move(tunnels));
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
