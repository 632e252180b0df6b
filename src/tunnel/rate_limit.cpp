/*
 * Paces relayed bytes through token buckets and counts open connections against two limits. For
 * each transfer ReadSize bounds the read from what the buckets hold, and Pass then charges the
 * bytes and sleeps off the resulting debt. Each bucket and the gate guard their counts with a
 * mutex of their own, released before Pass starts its wait.
 */
#include "tunnel/rate_limit.h"

#include "http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace quarl::tunnel {

namespace asio = boost::asio;

// The bucket starts full. At 1,000,000 bytes per second the burst is 50,000; at 10,000 a twentieth
// would be 500, so MinBurst raises it to 1024.
TokenBucket::TokenBucket(std::uint64_t bytesPerSecond)
    : bytesPerNanosecond_(static_cast<double>(bytesPerSecond) / 1e9),
      burst_(std::max<std::uint64_t>(bytesPerSecond / 20, MinBurst)),
      tokens_(static_cast<double>(burst_)),
      refilled_(Clock::now()) {}

// The caller must hold mutex_. Credit stops at the burst, so a long idle time saves up no more
// than that.
void TokenBucket::Refill(Clock::time_point now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - refilled_);
  refilled_ = now;
  tokens_ = std::min(tokens_ + static_cast<double>(elapsed.count()) * bytesPerNanosecond_,
                     static_cast<double>(burst_));
}

TokenBucket::Clock::duration TokenBucket::Take(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  Refill(Clock::now());
  tokens_ -= static_cast<double>(bytes);
  if (tokens_ >= 0) return Clock::duration::zero();
  // At 1,000,000 bytes per second, taking 30,000 with 10,000 at hand leaves -20,000, a wait of 20
  // ms. The cast drops fractions, so the added nanosecond keeps the wait from ending early.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(-tokens_ / bytesPerNanosecond_) + 1);
}

std::size_t TokenBucket::Available() {
  std::lock_guard lock(mutex_);
  Refill(Clock::now());
  return tokens_ > 0 ? static_cast<std::size_t>(tokens_) : 0;
}

Throttle::Throttle(std::shared_ptr<TokenBucket> tunnel, std::shared_ptr<TokenBucket> connection,
                   std::shared_ptr<TunnelStats> stats) {
  if (tunnel || connection) {
    buckets_ = std::make_shared<const Buckets>(
        Buckets{std::move(tunnel), std::move(connection), std::move(stats)});
  }
}

std::size_t Throttle::ReadSize(std::size_t most) const {
  if (!buckets_) return most;
  for (auto* bucket : {buckets_->tunnel.get(), buckets_->connection.get()}) {
    if (bucket == nullptr) continue;
    // With a burst of 50,000 and 10,000 at hand the read may take 32,768; a burst of 1024 lowers
    // that floor to 1024.
    const std::size_t least = std::min(TokenBucket::MinBusyRead, bucket->Burst());
    most = std::min(most, std::clamp(bucket->Available(), least, bucket->Burst()));
  }
  return most;
}

asio::awaitable<void> Throttle::Pass(std::size_t bytes) const {
  if (!buckets_) co_return;
  auto wait = TokenBucket::Clock::duration::zero();
  for (auto* bucket : {buckets_->tunnel.get(), buckets_->connection.get()}) {
    // Both buckets are charged before any waiting, so their debts run off together and the longer
    // wait covers both.
    if (bucket != nullptr) wait = std::max(wait, bucket->Take(bytes));
  }
  if (wait <= TokenBucket::Clock::duration::zero()) co_return;
  if (buckets_->stats) {
    buckets_->stats->throttledNanoseconds.fetch_add(
        static_cast<std::uint64_t>(std::chrono::nanoseconds(wait).count()),
        std::memory_order_relaxed);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  // A cancelled wait only passes the bytes sooner; the write after it meets the relay's end.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::shared_ptr<void> ConnectionGate::Admit(const asio::ip::address& client, std::string& refusal) {
  const auto group = http::ClientGroup(client);
  {
    std::lock_guard lock(mutex_);
    // A limit of zero means no limit. Both checks come before either count changes, so a refusal
    // leaves nothing to undo.
    if (connections_ > 0 && total_ >= connections_) {
      refusal = fmt::format("tunnel: connection limit reached ({} at once)", connections_);
      return nullptr;
    }
    auto& fromClient = byClient_[group];
    if (perClient_ > 0 && fromClient >= perClient_) {
      refusal = fmt::format("tunnel: connection limit per client reached ({} at once)", perClient_);
      return nullptr;
    }
    ++total_;
    ++fromClient;
  }
  // The ticket holds the gate: a connection may outlive its tunnel server.
  auto self = shared_from_this();
  return std::shared_ptr<void>(self.get(), [self, group](void*) { self->Release(group); });
}

void ConnectionGate::Release(const asio::ip::address& group) {
  std::lock_guard lock(mutex_);
  --total_;
  auto found = byClient_.find(group);
  // Dropping a group at zero keeps the map to clients that are connected now.
  if (found != byClient_.end() && --found->second == 0) byClient_.erase(found);
}

}  // namespace quarl::tunnel
