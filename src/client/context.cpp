#include "client/context.h"

#include "stream/deadline.h"
#include "tunnel/packet.h"
#include "tunnel/pump.h"
#include "websocket/errors.h"

#include <boost/asio/error.hpp>

#include <chrono>

namespace quarl::client {

namespace {

constexpr auto ShutdownGrace = std::chrono::seconds(5);

}  // namespace

bool Context::Track(const std::shared_ptr<stream::StreamConn>& conn) {
  std::lock_guard lock(mutex_);
  // Tested under the same lock as the insert, so a connection is either in the set Shutdown takes
  // or refused here; none slips between.
  if (stopping_) return false;
  live_.insert(conn);
  return true;
}

void Context::Untrack(const std::shared_ptr<stream::StreamConn>& conn) {
  std::lock_guard lock(mutex_);
  live_.erase(conn);
}

void Context::OnStop(std::function<void()> stop) {
  std::unique_lock lock(mutex_);
  if (!stopping_) {
    stoppers_.push_back(std::move(stop));
    return;
  }
  // The mutex is not recursive: a callback that calls back into this object would deadlock if it
  // ran under the lock.
  lock.unlock();
  stop();
}

bool Context::Stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

asio::awaitable<void> Context::Shutdown(int status) {
  std::vector<std::function<void()>> stoppers;
  std::set<std::shared_ptr<stream::StreamConn>> live;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) co_return;
    stopping_ = true;
    exitStatus = status;
    stoppers.swap(stoppers_);
    live.swap(live_);
  }
  for (auto& stop : stoppers) stop();
  for (const auto& conn : live) stream::CloseSoon(conn);
  const auto giveUp = stream::Clock::now() + ShutdownGrace;
  while (sessions > 0) {
    auto waiting = lastSessionEnded.Wait();
    auto [woken, graceOver] = co_await stream::WithDeadline(std::move(waiting), giveUp);
    if (graceOver) break;
  }
  pool.Stop();
}

SessionGuard::SessionGuard(std::shared_ptr<Context> context) : context_(std::move(context)) {
  ++context_->sessions;
}

SessionGuard::~SessionGuard() {
  // Tests the decrement's own result, so of several guards ending together just the one that goes
  // from 1 to 0 raises the signal.
  if (--context_->sessions == 0) context_->lastSessionEnded.Raise();
}

asio::awaitable<stream::Result<std::shared_ptr<stream::StreamConn>>> OpenTunnel(
    std::shared_ptr<Context> context, asio::any_io_executor executor, std::string url,
    std::int16_t connectionType) {
  auto [conn, dialError] = co_await websocket::DialUrl(executor, url, context->dial);
  if (dialError) co_return dialError;
  if (!context->Track(conn)) {
    co_await conn->Close();
    co_return stream::Error(asio::error::operation_aborted, "shutting down");
  }
  auto [written, headerError] = co_await tunnel::ConnectionHeader{connectionType}.Write(*conn);
  if (headerError) {
    context->Untrack(conn);
    co_await conn->Close();
    co_return headerError;
  }
  co_return std::move(conn);
}

asio::awaitable<bool> RelayStream(std::shared_ptr<Context> context, std::string what,
                                  std::shared_ptr<stream::StreamConn> local, std::string url) {
  auto [tunnelConn, openError] = co_await OpenTunnel(context, local->GetExecutor(), url, 1);
  if (openError) {
    context->log->Printf("{}: cannot open {}: {}", what, url, openError.Message());
    co_await local->Close();
    co_return false;
  }
  if (context->Verbose()) context->log->Printf("{}: tunnel open", what);
  std::int64_t total = 0;
  std::string errors;
  std::optional<std::string> serverReason;
  for (const auto& result : co_await tunnel::PumpBoth(local, tunnelConn)) {
    total += result.bytes;
    if (!serverReason) serverReason = websocket::TunnelFailureReason(result.error);
    if (result.error) errors += (errors.empty() ? "" : "; ") + result.error.Message();
  }
  context->Untrack(tunnelConn);
  if (serverReason) {
    // The server's own words for why the relay failed (the tunnel subprotocol).
    context->log->Printf("{}: closed: {}", what, *serverReason);
  } else if (!errors.empty()) {
    context->log->Printf("{}: ended with error: {}; {} bytes relayed", what, errors, total);
  } else if (context->Normal()) {
    context->log->Printf("{}: closed, {} bytes relayed", what, total);
  }
  co_return true;
}

}  // namespace quarl::client
