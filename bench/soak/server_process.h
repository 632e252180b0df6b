// The server process as the kernel sees it: its figures from /proc, watched during the run and
// compared with their baseline after it.
#pragma once

#include "support.h"

#include <string>

namespace quarl::bench::soak {

struct Context;

struct ProcFigures {
  bool alive = false;
  int fds = 0;
  int threads = 0;
  long rssKiB = 0;
};

// How far the figures after the run may stay above the baseline.
constexpr int FdTolerance = 4;
constexpr int ThreadTolerance = 2;
constexpr long RssToleranceKiB = 128 * 1024;

struct ServerFigures {
  ProcFigures before, after, peak;
  long long udpDropsBefore = -1;
  std::string stats;  // /server/stats after the run, shown when it failed
};

// Not alive when the process is gone or a zombie.
ProcFigures ReadProc(int pid);

// Whether `after` is back within the tolerances of `before` (RSS aside: it is bounded, not
// restored).
bool Settled(const ProcFigures& before, const ProcFigures& after);

// UDP datagrams the kernel dropped because a socket's receive buffer was full, machine-wide
// (RcvbufErrors of /proc/net/snmp); -1 when unknown.
long long UdpReceiveBufferDrops();

// Keeps the peak figures while the traffic runs; a server that dies stops the run.
asio::awaitable<void> WatchServer(Context& context);

}  // namespace quarl::bench::soak
