#include "management/events.h"

#include "http/json.h"
#include "utils/logx/logx.h"

#include <fmt/format.h>

#include <algorithm>

namespace quarl::management {

namespace {

std::chrono::system_clock::time_point FromMillis(std::int64_t millis) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(millis));
}

// What a relay is and has done: its protocol, start, figures and last activity.
void AddRelayFigures(boost::json::object& json, const tunnel::RelayRecord& relay) {
  constexpr auto Relaxed = std::memory_order_relaxed;
  const auto& counters = relay.counters;
  if (!relay.forwardedFor.empty()) json["forwarded_for"] = relay.forwardedFor;
  json["protocol"] = tunnel::ProtocolName(relay.protocol.load(Relaxed));
  json["started_at"] = FormatUtc(relay.startedAt);
  json["bytes_client_to_backend"] = counters.clientToBackend.bytes.load(Relaxed);
  json["bytes_backend_to_client"] = counters.backendToClient.bytes.load(Relaxed);
  json["datagrams_client_to_backend"] = counters.clientToBackend.datagrams.load(Relaxed);
  json["datagrams_backend_to_client"] = counters.backendToClient.datagrams.load(Relaxed);
  json["last_activity_at"] = FormatUtc(FromMillis(counters.lastActivityMs.load(Relaxed)));
}

}  // namespace

std::string FormatUtc(std::chrono::system_clock::time_point time) {
  // The log's formatter: the same layout, without the chrono formatting's cost (a set-up formats
  // three of these for its events).
  return logx::FormatUtcTime(time);
}

void EventLog::Publish(std::string_view type, boost::json::object data) {
  data["at"] = FormatUtc(std::chrono::system_clock::now());
  const boost::json::value value(std::move(data));
  std::string json = http::EncodeJson(value);
  json.pop_back();  // its "\n": an event's data is one line
  std::lock_guard lock(mutex_);
  if (closed_) return;
  auto event = std::make_shared<Event>();
  event->id = ++lastId_;
  event->text = fmt::format("id: {}\nevent: {}\ndata: {}\n\n", event->id, type, json);
  historyBytes_ += event->text.size();
  history_.push_back(std::move(event));
  // The newest event stays even alone over the budget: a subscriber never misses the latest.
  while (history_.size() > 1 && (history_.size() > capacity_ || historyBytes_ > byteBudget_)) {
    historyBytes_ -= history_.front()->text.size();
    history_.pop_front();
  }
  for (const auto& subscriber : subscribers_) subscriber.doorbell->try_send(stream::error_code{});
}

EventBatch EventLog::After(std::uint64_t after, std::size_t max) const {
  EventBatch batch;
  std::lock_guard lock(mutex_);
  if (history_.empty()) return batch;
  const std::uint64_t oldest = history_.front()->id;
  // With events 5 to 9 held and `after` 2, events 3 and 4 are gone: `lost` is 5 - 2 - 1 = 2, and
  // reading goes on from 5.
  if (after + 1 < oldest) {
    batch.lost = oldest - after - 1;
    after = oldest - 1;
  }
  // An identifier from the future (a resume against a restarted server) starts at the end.
  if (after >= lastId_) return batch;
  // Consecutive numbers make the position a subtraction: with 5 to 9 held and `after` 6, the
  // offset is 2, which is event 7.
  auto from = history_.begin() + static_cast<std::ptrdiff_t>(after + 1 - oldest);
  const auto count = std::min<std::size_t>(max, static_cast<std::size_t>(history_.end() - from));
  // Only pointers are copied, so a batch keeps its events alive after the history has dropped
  // them.
  batch.events.assign(from, from + static_cast<std::ptrdiff_t>(count));
  return batch;
}

std::uint64_t EventLog::LastId() const {
  std::lock_guard lock(mutex_);
  return lastId_;
}

std::shared_ptr<EventLog::Doorbell> EventLog::Subscribe(asio::any_io_executor executor,
                                                        std::optional<asio::ip::address> client) {
  std::lock_guard lock(mutex_);
  if (closed_ || subscribers_.size() >= MaxSubscribers) return nullptr;
  if (client) {
    auto known = subscribersOf_.find(*client);
    if (known != subscribersOf_.end() && known->second >= MaxSubscribersPerClient) return nullptr;
    ++subscribersOf_[*client];
  }
  auto doorbell = std::make_shared<Doorbell>(std::move(executor), 1);
  subscribers_.push_back(Subscriber{doorbell, std::move(client)});
  return doorbell;
}

std::size_t EventLog::SubscribersOf(const asio::ip::address& client) const {
  std::lock_guard lock(mutex_);
  auto known = subscribersOf_.find(client);
  return known == subscribersOf_.end() ? 0 : known->second;
}

void EventLog::Unsubscribe(const std::shared_ptr<Doorbell>& doorbell) {
  std::lock_guard lock(mutex_);
  auto found = std::find_if(subscribers_.begin(), subscribers_.end(),
                            [&](const Subscriber& s) { return s.doorbell == doorbell; });
  if (found == subscribers_.end()) return;
  if (found->client) {
    auto ofClient = subscribersOf_.find(*found->client);
    if (--ofClient->second == 0) subscribersOf_.erase(ofClient);
  }
  subscribers_.erase(found);
}

void EventLog::Close() {
  std::vector<Subscriber> subscribers;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    subscribers.swap(subscribers_);
    subscribersOf_.clear();
  }
  for (const auto& subscriber : subscribers) subscriber.doorbell->close();
}

boost::json::object RelayToJson(const tunnel::RelayRecord& relay) {
  // The number goes out as text, the form in which CloseConn takes it back from the route.
  boost::json::object json{{"id", std::to_string(relay.id)},
                           {"client", stream::FormatEndpoint(relay.client)}};
  AddRelayFigures(json, relay);
  return json;
}

boost::json::object AgentToJson(const agent::AgentListing& agent) {
  return boost::json::object{{"agent", agent.session},
                             {"address", stream::FormatEndpoint(agent.address)},
                             {"since", FormatUtc(agent.since)},
                             {"relays", agent.relays},
                             {"relays_total", agent.relaysTotal},
                             {"bytes_to_agent", agent.bytesToAgent},
                             {"bytes_from_agent", agent.bytesFromAgent}};
}

boost::json::object TunnelEvents::About(const tunnel::RelayRecord& relay) const {
  return boost::json::object{{"tunnel", tunnelId_},
                             {"conn", std::to_string(relay.id)},
                             {"client", stream::FormatEndpoint(relay.client)}};
}

void TunnelEvents::UpgradeRefused(std::string_view peer, std::string_view reason) {
  // No relay record comes with a refusal, so the event has no "conn" and does not go through
  // About.
  log_->Publish("upgrade_refused",
                boost::json::object{{"tunnel", tunnelId_}, {"client", peer}, {"reason", reason}});
}

void TunnelEvents::Opened(const tunnel::RelayRecord& relay) {
  auto data = About(relay);
  if (!relay.forwardedFor.empty()) data["forwarded_for"] = relay.forwardedFor;
  data["protocol"] = tunnel::ProtocolName(relay.protocol.load(std::memory_order_relaxed));
  log_->Publish("conn_opened", std::move(data));
}

void TunnelEvents::Closed(const tunnel::RelayRecord& relay, std::string_view error) {
  auto data = About(relay);
  AddRelayFigures(data, relay);
  // Whole milliseconds, the rest cut off: 1.9 ms counts as 1.
  data["duration_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now() - relay.startedAt)
                            .count();
  if (!error.empty()) data["error"] = error;
  log_->Publish("conn_closed", std::move(data));
}

void TunnelEvents::BackendFailed(const tunnel::RelayRecord& relay, std::string_view backend,
                                 std::string_view error) {
  auto data = About(relay);
  data["backend"] = backend;
  data["error"] = error;
  log_->Publish("backend_failed", std::move(data));
}

void TunnelEvents::DeadlineFired(const tunnel::RelayRecord& relay, std::string_view what) {
  auto data = About(relay);
  data["deadline"] = what;
  log_->Publish("deadline", std::move(data));
}

void TunnelEvents::AgentConnected(const agent::AgentListing& agent) {
  if (agentReports_) {
    agentReports_->ReportAgent(
        tunnelId_, agent.session,
        TunnelStore::AgentReport{stream::FormatEndpoint(agent.address), FormatUtc(agent.since)});
  }
  log_->Publish("agent_connected", {{"tunnel", tunnelId_},
                                    {"agent", agent.session},
                                    {"address", stream::FormatEndpoint(agent.address)}});
}

void TunnelEvents::AgentLost(const agent::AgentListing& agent, std::string_view why) {
  if (agentReports_) agentReports_->ReportAgent(tunnelId_, agent.session, std::nullopt);
  log_->Publish("agent_lost", {{"tunnel", tunnelId_},
                               {"agent", agent.session},
                               {"address", stream::FormatEndpoint(agent.address)},
                               {"relays", agent.relays},
                               {"error", why}});
}

}  // namespace quarl::management
