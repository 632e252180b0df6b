// A TCP or Unix socket forward: each local connection gets a tunnel connection of its own.
#pragma once

#include "client/context.h"
#include "client/options.h"
#include "stream/error.h"

#include <memory>

namespace quarl::client {

// Opens the forward's listener and serves it on the context until shutdown. The error says why
// the listener could not be opened; nothing is served then.
stream::Error StartTcpForward(std::shared_ptr<Context> context, Forward forward);
// The same on the forward's Unix socket file, which a stale one (nobody listens on it) may
// replace, and which is removed at shutdown.
stream::Error StartUnixForward(std::shared_ptr<Context> context, Forward forward);

}  // namespace quarl::client
