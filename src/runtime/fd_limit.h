// The process's open-file limit.
#pragma once

namespace quarl::runtime {

// Raises the soft limit on open descriptors to the hard limit. A relay holds two descriptors per
// tunnel connection, and the usual soft limit of 1024 would cap it near 500 connections.
// Best effort: on failure the limit stays as it was.
void RaiseOpenFileLimit();

// The lowest descriptor number kept back for the management API and the process's own files:
// the top 128th of the current open-file limit, 16 to 128 descriptors (an operator needs a few
// connections, a save a file or two; more would only cost relays). Descriptors are handed out
// lowest first, so one at or above this number means only the reserve is left.
int FirstReservedDescriptor();

}  // namespace quarl::runtime
