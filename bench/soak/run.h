// The run from start to end: setup, traffic and faults for the duration, the drain, the server's
// figures after it.
#pragma once

#include "support.h"

namespace quarl::bench::soak {

struct Context;

// Stops the io_context when it has finished; a setup that failed leaves it to the hard limit.
asio::awaitable<void> RunSoak(Context& context);

}  // namespace quarl::bench::soak
