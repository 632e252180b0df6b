// What the relays share: the per-connection task of a tunnel server, the two relays it runs,
// and how a relay tells a normal end from a failure.
#pragma once

#include "stream/deadline.h"
#include "stream/stream_conn.h"
#include "tunnel/ws_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string_view>

namespace quarl::tunnel {

// The ends a relay expects: the client closed with status 1000, or this process closed the
// connection (which is how the second direction learns that the first has ended).
bool IsNormalEnd(const stream::Error& error);

// The backend could not be reached for this relay: why, for the observer and for the relay's end.
void ReportBackendFailure(RelaySet::Membership& membership, std::string_view backend,
                          const stream::Error& error);
// The same for a stream relay (TCP, a Unix socket, an agent), with its counter and its line.
void ReportConnectFailure(const RelayContext& context, RelaySet::Membership& membership,
                          const stream::Error& error);

// Each relay direction writes chunks of at most this size: one WebSocket message each.
constexpr std::size_t RelayChunkSize = 32768;
// What a busy relay takes at once (what has arrived, up to this much); its chunks then leave
// together in one write call, which saves system calls when more than one chunk is waiting.
constexpr std::size_t RelayReadSize = 4 * RelayChunkSize;

// Connects `socket` (TCP or Unix) to `to` within `timeout`; a connect that takes longer fails
// with asio::error::timed_out.
template <typename Socket>
asio::awaitable<stream::error_code> ConnectWithin(Socket& socket,
                                                  const typename Socket::endpoint_type& to,
                                                  std::chrono::steady_clock::duration timeout) {
  auto connecting = socket.async_connect(to, asio::as_tuple(asio::use_awaitable));
  auto [connected, timeoutError] = co_await stream::WithTimeout(std::move(connecting), timeout);
  if (timeoutError) co_return timeoutError.Code();
  co_return std::get<0>(connected);
}

// The context's backend connected within its connect deadline, over TCP or its Unix socket,
// with `header` (when given) sent before anything else.
asio::awaitable<stream::Result<std::shared_ptr<stream::StreamConn>>> ConnectBackend(
    const RelayContext& context, asio::any_io_executor executor, std::string header = {});

// One accepted tunnel connection: reads its header (within the header deadline) and runs the
// relay it asks for. The relay is a member of the context's set until it has ended.
asio::awaitable<void> process(std::shared_ptr<RelayContext> context,
                              std::shared_ptr<stream::StreamConn> conn);
// The TCP relay: connects to the backend and starts the two directions, which keep the
// membership (and count in its record) until both have ended; returns once they have started.
asio::awaitable<void> processTCP(std::shared_ptr<RelayContext> context,
                                 std::shared_ptr<stream::StreamConn> conn,
                                 std::shared_ptr<RelaySet::Membership> membership);
// A relay through one of the tunnel's agents: the client's header and then its bytes, TCP or
// UDP alike, go to a data connection of the agent with the fewest relays, which reaches the
// backend on its side; returns when both directions have ended.
asio::awaitable<void> processThroughAgent(std::shared_ptr<RelayContext> context,
                                          std::shared_ptr<stream::StreamConn> conn,
                                          RelaySet::Membership& membership, RelayProtocol protocol);
// The UDP relay; starts its two directions, which keep the membership until both have ended,
// and returns.
asio::awaitable<void> processUDP(std::shared_ptr<RelayContext> context,
                                 std::shared_ptr<stream::StreamConn> conn,
                                 std::shared_ptr<RelaySet::Membership> membership);

}  // namespace quarl::tunnel
