// The stdio forward: standard input and output as one stream through one tunnel connection,
// the process's whole purpose while it lasts.
#pragma once

#include "client/context.h"
#include "client/options.h"

#include <memory>

namespace quarl::client {

// Relays standard input and output through the forward's endpoint, then shuts the client down
// (exit status 1 when the tunnel connection could not be opened).
void StartStdioForward(std::shared_ptr<Context> context, Forward forward);

// Restores the blocking mode of standard input and output at the end of its scope: Asio turns
// them non-blocking, and the parent (a shell, ssh) shares them.
class StdioFlagsKeeper {
 public:
  StdioFlagsKeeper();
  ~StdioFlagsKeeper();
  StdioFlagsKeeper(const StdioFlagsKeeper&) = delete;
  StdioFlagsKeeper& operator=(const StdioFlagsKeeper&) = delete;

 private:
  int flags_[2] = {-1, -1};
};

}  // namespace quarl::client
