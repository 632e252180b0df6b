// What the two relays share.
#pragma once

#include "stream/error.h"

#include <cstddef>

namespace quarl::tunnel {

// The ends a relay expects: the client closed with status 1000, or this process closed the
// connection (which is how the second direction learns that the first has ended).
bool IsNormalEnd(const stream::Error& error);

// Each relay direction writes chunks of at most this size: one WebSocket message each.
constexpr std::size_t RelayChunkSize = 32768;
// One read takes up to this much; its chunks then leave together in one write call, which saves
// system calls when the source has more than one chunk waiting.
constexpr std::size_t RelayReadSize = 4 * RelayChunkSize;

}  // namespace quarl::tunnel
