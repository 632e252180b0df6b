#include "management/service.h"

#include "management/local_store.h"
#include "runtime/signal.h"
#include "stream/deadline.h"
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
#include <boost/system/errc.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <tuple>
#include <utility>

namespace quarl::management {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds FirstRetryDelay = 1s;
constexpr std::chrono::seconds LongestRetryDelay = 60s;

const std::shared_ptr<logx::Logger>& ServiceLogger() {
  static const std::shared_ptr<logx::Logger> logger = logx::NewGeneraLog("TunnelService");
  return logger;
}

stream::Error StoppingError() {
  return stream::Error(
      boost::system::errc::make_error_code(boost::system::errc::operation_canceled),
      "the server is stopping");
}

// Returns once every set is empty or `bound` has passed.
asio::awaitable<void> WaitUntilEmpty(std::vector<std::shared_ptr<tunnel::RelaySet>> sets,
                                     std::chrono::steady_clock::duration bound) {
  auto emptied = std::make_shared<runtime::Signal>(co_await asio::this_coro::executor);
  auto pending = std::make_shared<std::atomic<std::size_t>>(sets.size() + 1);
  // A set may empty long after this wait has returned, even while the process ends: the
  // callback then finds no signal and touches no executor.
  auto oneEmptied = [weak = std::weak_ptr(emptied), pending] {
    if (pending->fetch_sub(1) != 1) return;
    if (auto signal = weak.lock()) signal->Raise();
  };
  for (const auto& set : sets) set->WhenEmpty(oneEmptied);
  oneEmptied();
  // Named local: GCC 12 mishandles temporaries with destructors inside co_await.
  auto waiting = stream::WithTimeout(emptied->Wait(), bound);
  std::ignore = co_await std::move(waiting);  // the bound passing is the other way it ends
}

// Makes `secret` the one `digest` names, or none.
void Follow(websocket::EndpointSecret& secret, const std::optional<http::SecretDigest>& digest) {
  if (digest) {
    secret.SetDigest(*digest);
  } else {
    secret.Clear();
  }
}

// Deletes the tunnel `id` once `timer` expires, unless the wait is cancelled first.
asio::awaitable<void> Expire(std::weak_ptr<TunnelService> registry, std::string id,
                             std::shared_ptr<asio::steady_timer> timer) {
  auto [cancelled] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  auto service = registry.lock();
  if (cancelled || !service) co_return;
  ServiceLogger()->Log({"tunnel.expired", logx::Level::Info, "tunnel expired: deleted"},
                       {{"tunnel", id}},
                       "tunnel {}: its time to live ended: deleted, its relays closed", id);
  auto deleted = service->DeleteServer(std::move(id), true, DeleteReason::Expired);
  if (auto error = co_await std::move(deleted)) ServiceLogger()->Printf("{}", error.Message());
}

}  // namespace

TunnelService::TunnelService(asio::any_io_executor executor, std::shared_ptr<TunnelStore> store,
                             std::shared_ptr<EndpointOpener> opener,
                             std::shared_ptr<EventLog> events)
    : executor_(std::move(executor)),
      store_(std::move(store)),
      opener_(std::move(opener)),
      events_(std::move(events)),
      timerStrand_(asio::make_strand(executor_)) {}

std::shared_ptr<TunnelService> TunnelService::NewTunnelService(
    asio::any_io_executor executor, std::shared_ptr<TunnelStore> store,
    std::shared_ptr<EndpointOpener> opener, std::shared_ptr<EventLog> events) {
  return std::make_shared<TunnelService>(std::move(executor), std::move(store), std::move(opener),
                                         std::move(events));
}

namespace {

const boost::system::error_category& StoreErrors() {
  static const stream::Category category("quarl.tunnel_store", [](int value) {
    return std::string(value == 2 ? "the name is taken" : "the shared tunnel set is unavailable");
  });
  return category;
}

}  // namespace

boost::system::error_code Unavailable() {
  return {1, StoreErrors()};
}

bool IsUnavailable(const stream::Error& error) {
  return error.Code() == Unavailable();
}

boost::system::error_code NameTaken() {
  return {2, StoreErrors()};
}

bool IsNameTaken(const stream::Error& error) {
  return error.Code() == NameTaken();
}

stream::Error NameTakenBy(std::string_view name, std::string_view holder) {
  return stream::Error(NameTaken(),
                       fmt::format("the name \"{}\" is taken by tunnel {}", name, holder));
}

asio::awaitable<stream::Result<SavedTunnel>> TunnelService::AddServer(
    WebsocketTunnelServer record, std::optional<std::string> secret,
    std::optional<std::chrono::milliseconds> ttl) {
  if (Stopping()) co_return StoppingError();
  if (auto refused = store_->Admits(record)) co_return refused;
  if (auto refused = CheckName(record)) co_return refused;
  auto [id, idError] = store_->NextID();
  if (idError) co_return idError;
  // Every endpoint has one, so that a secret can be set later; unset, it admits everyone.
  auto endpointSecret = std::make_shared<websocket::EndpointSecret>();
  if (secret) endpointSecret->Set(*secret);
  // An agent tunnel admits no agent until its agent secret is minted or set.
  auto agentSecret = std::make_shared<websocket::EndpointSecret>();
  std::shared_ptr<tunnel::WSServer> opened;
  if (!store_->Shared()) {
    // Named locals: GCC 12 mishandles temporaries with destructors inside co_await.
    auto opening = opener_->Open(id, record, endpointSecret, agentSecret);
    auto [server, openError] = co_await std::move(opening);
    if (openError) co_return openError;
    // What is kept and listed is where the endpoint really is: a port the system chose, not 0.
    if (record.Local.Port == 0) record.Local.Port = server->ListeningPort();
    opened = std::move(server);
  }
  SavedTunnel saved{std::move(id), std::move(record), std::nullopt, std::nullopt};
  if (auto digest = endpointSecret->Digest()) saved.secretDigest = *digest;
  if (ttl) saved.expiresAt = std::chrono::system_clock::now() + *ttl;
  stream::Error error = StoppingError();
  if (!Stopping()) {
    auto adding = store_->Add(saved);
    error = co_await std::move(adding);
  }
  if (error) {
    if (opened) std::ignore = co_await opened->Close();  // nothing is served through it
    co_return error;
  }
  Entry entry = List(saved, {opened, endpointSecret, agentSecret});
  if (!entry) {
    // Listed already by the store's own report of it, which came first; or the registry began
    // stopping meanwhile, and the tunnel is kept for the next start.
    if (opened) std::ignore = co_await opened->Close();
    if (Stopping()) co_return StoppingError();
    co_return saved;
  }
  PublishAdded(*entry);
  std::vector<Entry> entries{std::move(entry)};
  co_await Serve(std::move(entries));
  co_return saved;
}

stream::Error TunnelService::CheckName(const WebsocketTunnelServer& record) const {
  if (!record.Name) return stream::Error{};
  auto holder = FindNamed(*record.Name);
  return holder ? NameTakenBy(*record.Name, holder->ID()) : stream::Error{};
}

void TunnelService::PublishAdded(const WSServerStorage& entry) {
  auto added = entry.ToJson().as_object();
  added["url"] = entry.Url();
  events_->Publish("tunnel_added", std::move(added));
  ServiceLogger()->Note({"tunnel.added", logx::Level::Info, "tunnel added"},
                        {{"tunnel", entry.ID()}, {"url", entry.Url()}});
}

asio::awaitable<stream::Result<PlannedTunnel>> TunnelService::CheckAdd(
    WebsocketTunnelServer record) const {
  // A stopping registry refuses every add, whatever its record.
  if (Stopping()) co_return StoppingError();
  if (auto refused = store_->Admits(record)) co_return refused;
  if (auto refused = CheckName(record)) co_return refused;
  auto checking = opener_->Check(record);
  co_return co_await std::move(checking);
}

std::vector<std::shared_ptr<const WSServerStorage>> TunnelService::ListServer() const {
  std::lock_guard guard(mutex_);
  return {entries_.begin(), entries_.end()};
}

std::shared_ptr<const WSServerStorage> TunnelService::FindServer(std::string_view id) const {
  std::lock_guard guard(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [id](const auto& entry) { return entry->ID() == id; });
  return it == entries_.end() ? nullptr : *it;
}

std::shared_ptr<const WSServerStorage> TunnelService::FindNamed(std::string_view name) const {
  std::lock_guard guard(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [name](const auto& entry) { return entry->Record().Name == name; });
  return it == entries_.end() ? nullptr : *it;
}

TunnelService::Entry TunnelService::List(SavedTunnel saved, Opened opened) {
  std::lock_guard guard(mutex_);
  if (stopping_) return nullptr;
  auto at = std::upper_bound(
      entries_.begin(), entries_.end(), saved.id,
      [](const std::string& id, const Entry& entry) { return IssuedBefore(id, entry->ID()); });
  if (at != entries_.begin() && (*std::prev(at))->ID() == saved.id) {
    // Listed already (an add's own report, or a report that overtook this one): only the
    // secrets can have changed.
    const auto& listed = *std::prev(at);
    Follow(listed->Secret(), saved.secretDigest);
    Follow(listed->AgentSecret(), saved.agentSecretDigest);
    return nullptr;
  }
  auto secret = opened.secret;
  if (!secret) {
    secret = std::make_shared<websocket::EndpointSecret>();
    Follow(*secret, saved.secretDigest);
  }
  auto agentSecret = opened.agentSecret;
  if (!agentSecret) {
    agentSecret = std::make_shared<websocket::EndpointSecret>();
    Follow(*agentSecret, saved.agentSecretDigest);
  }
  auto record = std::make_shared<const WebsocketTunnelServer>(std::move(saved.record));
  const std::string_view tlsMode = TlsModeName(record->Local.Tls, opener_->EndsTls(*record));
  auto entry =
      std::make_shared<WSServerStorage>(std::move(saved.id), std::move(record), std::move(secret),
                                        std::move(agentSecret), saved.expiresAt, tlsMode);
  if (opened.server) std::ignore = entry->TakeOpened(std::move(opened.server), stream::Error{});
  entries_.insert(at, entry);
  return entry;
}

asio::awaitable<void> TunnelService::Apply(std::vector<SavedTunnel> tunnels, Announce announce) {
  // Every entry is listed before any opens or expires.
  std::vector<Entry> added;
  for (auto& saved : tunnels) {
    if (auto entry = List(std::move(saved))) added.push_back(std::move(entry));
  }
  if (announce == Announce::Yes) {
    for (const auto& entry : added) PublishAdded(*entry);
  }
  co_await Serve(std::move(added));
}

asio::awaitable<void> TunnelService::Serve(std::vector<Entry> entries) {
  for (const auto& entry : entries) {
    if (entry->State() != EntryState::Opening) continue;
    auto opening = opener_->Open(entry->ID(), entry->Record(), entry->SharedSecret(),
                                 entry->SharedAgentSecret());
    auto [server, error] = co_await std::move(opening);
    if (!entry->TakeOpened(server, error)) {
      if (server) std::ignore = co_await server->Close();  // deleted meanwhile (a stop)
      continue;
    }
    if (!error) continue;
    ServiceLogger()->Log(
        {"endpoint.cannot_open", logx::Level::Warn, "endpoint cannot open; trying again"},
        {{"tunnel", entry->ID()},
         {"error", error.Message()},
         {"retry_ms", std::chrono::milliseconds(FirstRetryDelay).count()}},
        "tunnel {}: endpoint cannot open: {}; trying again in {}", entry->ID(), error.Message(),
        FirstRetryDelay);
    store_->ReportOpening(entry->ID(), error.Message());
    auto timer = std::make_shared<asio::steady_timer>(timerStrand_);
    entry->WaitWith(timer);
    asio::co_spawn(timerStrand_, KeepOpening(entry, timer), asio::detached);
  }
  for (const auto& entry : entries) {
    if (entry->ExpiresAt()) ScheduleExpiry(entry);
  }
}

// Runs on the timer strand, where Close cancels the timer.
asio::awaitable<void> TunnelService::KeepOpening(Entry entry,
                                                 std::shared_ptr<asio::steady_timer> timer) {
  auto delay = FirstRetryDelay;
  for (;;) {
    timer->expires_after(delay);
    auto [cancelled] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (cancelled) co_return;
    auto opening = opener_->Open(entry->ID(), entry->Record(), entry->SharedSecret(),
                                 entry->SharedAgentSecret());
    auto [server, error] = co_await std::move(opening);
    if (!entry->TakeOpened(server, error)) {
      if (server) std::ignore = co_await server->Close();  // deleted meanwhile
      co_return;
    }
    if (!error) {
      ServiceLogger()->Log({"endpoint.open", logx::Level::Info, "endpoint open"},
                           {{"tunnel", entry->ID()}, {"url", entry->Url()}},
                           "tunnel {}: endpoint open at {}", entry->ID(), entry->Url());
      store_->ReportOpening(entry->ID(), std::string());
      co_return;
    }
    delay = std::min(delay * 2, LongestRetryDelay);
    ServiceLogger()->Log(
        {"endpoint.cannot_open", logx::Level::Warn, "endpoint cannot open; trying again"},
        {{"tunnel", entry->ID()},
         {"error", error.Message()},
         {"retry_ms", std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()}},
        "tunnel {}: endpoint cannot open: {}; trying again in {}", entry->ID(), error.Message(),
        delay);
  }
}

asio::awaitable<stream::Error> TunnelService::DeleteServer(std::string id, bool cutRelays,
                                                           DeleteReason reason) {
  // Taken now: a shared store's report may withdraw it (relays left running) before the
  // removal below comes to it.
  auto listed = FindServer(id);
  auto removing = store_->Remove(id);
  stream::Error error = co_await std::move(removing);
  if (IsUnavailable(error)) co_return error;
  co_await RemoveListed(std::move(id), cutRelays, reason);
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
  auto ended = WaitUntilEmpty(std::move(sets), 6s);
  co_await std::move(ended);
}

asio::awaitable<void> TunnelService::RemoveListed(std::string id, bool cutRelays,
                                                  DeleteReason reason) {
  Entry removed;
  {
    std::lock_guard guard(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&id](const auto& entry) { return entry->ID() == id; });
    if (it == entries_.end()) co_return;
    removed = *it;
    entries_.erase(it);
  }
  if (!removed->OpenError().empty()) store_->ReportOpening(removed->ID(), std::string());
  // Closing waits for requests under way on the endpoint; the registry stays usable meanwhile.
  std::ignore = co_await removed->Close();
  auto relays = removed->Relays();
  ServiceLogger()->Note({"tunnel.deleted", logx::Level::Info, "tunnel deleted"},
                        {{"tunnel", removed->ID()},
                         {"reason", reason == DeleteReason::Expired ? "expired" : "operator"},
                         {"relays", relays ? relays->Size() : 0}});
  events_->Publish(
      "tunnel_deleted",
      boost::json::object{{"id", removed->ID()},
                          {"reason", reason == DeleteReason::Expired ? "expired" : "operator"},
                          {"relays_cut", cutRelays && relays ? relays->Size() : 0},
                          {"relays_left_running", !cutRelays && relays ? relays->Size() : 0}});
  if (relays && cutRelays) {
    co_await CutRelays(std::move(relays));
  } else if (relays) {
    std::lock_guard guard(mutex_);
    deletedRelays_.push_back(relays);
  }
}

bool TunnelService::Stopping() const {
  std::lock_guard guard(mutex_);
  return stopping_;
}

std::size_t TunnelService::DeletedTunnelRelays() const {
  std::lock_guard guard(mutex_);
  std::erase_if(deletedRelays_, [](const auto& set) { return set.expired(); });
  std::size_t running = 0;
  for (const auto& set : deletedRelays_) {
    if (auto alive = set.lock()) running += alive->Size();
  }
  return running;
}

asio::awaitable<stream::Error> TunnelService::UpdateSecret(
    std::shared_ptr<const WSServerStorage> entry, std::optional<std::string> secret,
    SecretFor role) {
  SavedTunnel saved = entry->ToSaved();
  auto& digest = role == SecretFor::Agent ? saved.agentSecretDigest : saved.secretDigest;
  digest.reset();
  if (secret) digest = http::DigestOf(*secret);
  auto replacing = store_->Replace(std::move(saved));
  if (auto error = co_await std::move(replacing)) co_return error;
  auto& inForce = role == SecretFor::Agent ? entry->AgentSecret() : entry->Secret();
  if (secret) {
    inForce.Set(*secret);
  } else {
    inForce.Clear();
  }
  co_return stream::Error{};
}

asio::awaitable<void> TunnelService::Restore(std::vector<SavedTunnel> tunnels) {
  std::vector<SavedTunnel> live;
  for (auto& saved : tunnels) {
    if (saved.expiresAt && *saved.expiresAt <= std::chrono::system_clock::now()) {
      ServiceLogger()->Log(
          {"tunnel.expired", logx::Level::Info, "tunnel expired while the server was down"},
          {{"tunnel", saved.id}}, "tunnel {}: its time to live ended while the server was down",
          saved.id);
      auto removing = store_->Remove(saved.id);
      if (auto error = co_await std::move(removing)) {
        ServiceLogger()->Printf("{}", error.Message());
      }
      continue;
    }
    live.push_back(std::move(saved));
  }
  co_await Apply(std::move(live), Announce::No);
}

asio::awaitable<void> TunnelService::Adopt(std::vector<SavedTunnel> tunnels) {
  co_await Apply(std::move(tunnels), Announce::Yes);
}

asio::awaitable<void> TunnelService::Resync(std::vector<SavedTunnel> tunnels) {
  for (const auto& entry : ListServer()) {
    const bool kept = std::any_of(tunnels.begin(), tunnels.end(),
                                  [&entry](const auto& saved) { return saved.id == entry->ID(); });
    if (!kept) co_await Withdraw(entry->ID());
  }
  co_await Adopt(std::move(tunnels));
}

void TunnelService::ScheduleExpiry(const Entry& entry) {
  auto timer = std::make_shared<asio::steady_timer>(timerStrand_);
  // The wall clock says when; the wait itself runs on the monotonic clock.
  timer->expires_after(*entry->ExpiresAt() - std::chrono::system_clock::now());
  entry->WaitWith(timer);
  asio::co_spawn(timerStrand_, Expire(weak_from_this(), entry->ID(), timer), asio::detached);
}

asio::awaitable<std::size_t> TunnelService::StopServing(std::chrono::steady_clock::duration drain) {
  std::vector<Entry> entries;
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
    entries = entries_;
  }
  events_->Close();
  std::vector<std::shared_ptr<tunnel::RelaySet>> sets;
  for (const auto& entry : entries) {
    if (auto relays = entry->Relays()) sets.push_back(std::move(relays));
    std::ignore = co_await entry->Close();
  }
  // Named locals: GCC 12 mishandles temporaries with destructors inside co_await.
  auto drained = WaitUntilEmpty(sets, drain);
  co_await std::move(drained);
  std::size_t cut = 0;
  for (const auto& set : sets) {
    cut += set->Size();
    set->CloseAll(stream::CloseCause::GoingAway);
  }
  // Each close frame goes out within 5 s of its Close.
  if (cut > 0) {
    auto closed = WaitUntilEmpty(sets, 6s);
    co_await std::move(closed);
  }
  co_return cut;
}

boost::json::value ListToJson(const std::vector<std::shared_ptr<const WSServerStorage>>& entries) {
  boost::json::array list;
  list.reserve(entries.size());
  for (const auto& entry : entries) list.push_back(entry->ToJson());
  return list;
}

}  // namespace quarl::management
