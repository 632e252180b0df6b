// The running client: every forward and agent of the command line in one process.
#pragma once

#include "client/options.h"

namespace quarl::client {

// Serves the forwards until SIGINT/SIGTERM or the end of a stdio forward; returns the exit
// status (1 when a listener or the stdio connection cannot be opened).
int Run(const Options& options);

}  // namespace quarl::client
