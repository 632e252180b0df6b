// One relay direction and the pair of them: the copy loop that the server's TCP relay and the
// client's forwards share.
#pragma once

#include "stream/stream_conn.h"
#include "tunnel/rate_limit.h"
#include "tunnel/stats.h"

#include <array>
#include <cstdint>
#include <memory>

namespace quarl::tunnel {

namespace asio = boost::asio;

// How one direction ended: its error (normal ends filtered out) and the bytes it wrote.
struct PumpResult {
  stream::Error error;
  std::int64_t bytes = 0;
};

// Copies source to destination until either fails or the source ends; then closes the
// destination and the source. What has arrived (up to RelayReadSize) leaves as chunks of at most
// RelayChunkSize in one write call. The `tally` counts the bytes written; the `throttle` sizes
// each read and holds what it read until its buckets let it pass.
asio::awaitable<PumpResult> Pump(std::shared_ptr<stream::StreamConn> destination,
                                 std::shared_ptr<stream::StreamConn> source,
                                 TrafficTally tally = {}, Throttle throttle = {});

// Runs both directions between `near` and `far` on near's executor, far-to-near started first,
// and returns their results in the order in which they ended. Whichever ends first closes both.
// The tallies count the bytes written in each direction, the throttles limit them.
asio::awaitable<std::array<PumpResult, 2>> PumpBoth(std::shared_ptr<stream::StreamConn> near,
                                                    std::shared_ptr<stream::StreamConn> far,
                                                    TrafficTally nearToFar = {},
                                                    TrafficTally farToNear = {},
                                                    Throttle nearToFarThrottle = {},
                                                    Throttle farToNearThrottle = {});

}  // namespace quarl::tunnel
