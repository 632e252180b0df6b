// A UDP forward: one local socket shared by many peers, each peer with a tunnel connection of
// its own, closed after the idle time-out.
#pragma once

#include "client/context.h"
#include "client/options.h"
#include "stream/error.h"

#include <memory>

namespace quarl::client {

// Opens the forward's socket and serves it on the context until shutdown. The error says why
// the socket could not be opened; nothing is served then.
stream::Error StartUdpForward(std::shared_ptr<Context> context, Forward forward);

}  // namespace quarl::client
