// One relay direction and the pair of them: the copy loop that the server's TCP relay and the
// client's forwards share.
#pragma once

#include "stream/stream_conn.h"
#include "tunnel/rate_limit.h"
#include "tunnel/stats.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace quarl::tunnel {

namespace asio = boost::asio;

// How one direction ended: its error (normal ends filtered out) and the bytes it wrote.
struct PumpResult {
  stream::Error error;
  std::int64_t bytes = 0;
};

// Why `far` failed, as `near` is to be told in its close (stream::StreamConn::CloseWithReason);
// nullopt: a plain close.
using FarFailureReason = std::function<std::optional<stream::CloseReason>(const stream::Error&)>;

// What the two directions of one relay share; both run on one executor.
struct RelayEnds {
  // Directions whose source has ended and whose destination has ended sending (half-closed).
  int halfClosed = 0;
  const stream::StreamConn* far = nullptr;
  FarFailureReason whyFarFailed;
};

// Copies source to destination until either fails or the source ends; then closes the
// destination and the source. What has arrived (up to RelayReadSize) leaves as chunks of at most
// RelayChunkSize in one write call. The `tally` counts the bytes written; the `throttle` sizes
// each read and holds what it read until its buckets let it pass.
//
// With `ends` (a direction of PumpBoth), the end of the source's stream is passed on as the end of
// the destination's (EndSending) where the destination can, and the connections stay open for
// the other direction: the second direction to end so closes both. A source that carries more
// behind its end (a WebSocket's close) is read on until then (AwaitEnd), so a peer that goes away
// still ends the relay. A failure of `ends->far` closes the other connection with its reason.
asio::awaitable<PumpResult> Pump(std::shared_ptr<stream::StreamConn> destination,
                                 std::shared_ptr<stream::StreamConn> source,
                                 TrafficTally tally = {}, Throttle throttle = {},
                                 std::shared_ptr<RelayEnds> ends = {});

// How a relay's two directions ended, in the order in which they ended.
using RelayEnded = std::function<void(std::array<PumpResult, 2>)>;

// Starts both directions between `near` and `far` on near's executor, far-to-near first, and
// returns at once; `ended` is called on that executor once both have ended. Each direction is a
// Pump; while its source has nothing to read and can say so (ByteSource::CanPark), the
// direction is no task but a plain wait for input holding the relay: an idle relay holds no
// coroutine and no buffer.
void StartPumps(std::shared_ptr<stream::StreamConn> near, std::shared_ptr<stream::StreamConn> far,
                TrafficTally nearToFar, TrafficTally farToNear, FarFailureReason whyFarFailed,
                Throttle nearToFarThrottle, Throttle farToNearThrottle, RelayEnded ended);

// StartPumps awaited: runs both directions between `near` and `far` on near's executor, far-to-near
// started first, and returns their results in the order in which they ended. A direction whose
// source ends half-closes where its destination can (see Pump); otherwise, and on any failure,
// whichever ends first closes both. The tallies count the bytes written in each direction, the
// throttles limit them.
asio::awaitable<std::array<PumpResult, 2>> PumpBoth(
    std::shared_ptr<stream::StreamConn> near, std::shared_ptr<stream::StreamConn> far,
    TrafficTally nearToFar = {}, TrafficTally farToNear = {}, FarFailureReason whyFarFailed = {},
    Throttle nearToFarThrottle = {}, Throttle farToNearThrottle = {});

}  // namespace quarl::tunnel
