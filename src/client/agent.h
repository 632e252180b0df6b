// An agent (-R): the control connection to an agent tunnel's endpoint, kept up with a capped
// back-off, and the data connections the server asks for, each relayed to the target as
// quarl-tunnel relays a tunnel connection to its backend (docs/protocol.md, "Agents").
#pragma once

#include "client/context.h"
#include "client/options.h"

#include <memory>

namespace quarl::client {

// Runs the agent on the context until shutdown, which ends its waits at once and closes its
// connections.
void StartAgent(std::shared_ptr<Context> context, Reverse reverse);

}  // namespace quarl::client
