// The faults injected during the run. Each is a task of its own; connections cut by a fault are
// counted apart, and each fault checks that the server came through it.
#pragma once

#include "support.h"

namespace quarl::bench::soak {

struct Context;

// Starts every fault task, each at its moment of the run and counted in faultsRunning.
void StartFaults(Context& context);

// Peers that hold what they can until a deadline of the server ends them (hostile_clients.cpp).
asio::awaitable<void> HostileClients(Context& context);

}  // namespace quarl::bench::soak
