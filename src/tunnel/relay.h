// What the two relays share.
#pragma once

#include "stream/error.h"

namespace quarl::tunnel {

// The ends a relay expects: the client closed with status 1000, or this process closed the
// connection (which is how the second direction learns that the first has ended).
bool IsNormalEnd(const stream::Error& error);

// Each relay direction reads and writes chunks of at most this size.
constexpr std::size_t RelayChunkSize = 32768;

}  // namespace quarl::tunnel
