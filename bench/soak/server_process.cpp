/*
 * Takes the server's figures from Linux's /proc. ReadProc makes one snapshot, WatchServer takes
 * one every 500 ms to keep the highest values, and Settled compares two of them. The peaks are
 * therefore samples, and a shorter spike can fall between two. UdpReceiveBufferDrops reads a
 * counter of the system instead of the process.
 */
#include "server_process.h"

#include "context.h"

#include <fmt/format.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quarl::bench::soak {

using namespace std::chrono_literals;

ProcFigures ReadProc(int pid) {
  ProcFigures figures;
  const std::string base = fmt::format("/proc/{}", pid);
  std::ifstream status(base + "/status");
  if (!status) return figures;
  std::string line;
  while (std::getline(status, line)) {
    // A zombie still has its /proc entry, so the file opening is not proof of life. State precedes
    // the thread and memory lines, so the figures returned are still zero.
    if (line.starts_with("State:") && line.find('Z') != std::string::npos) return figures;
    if (line.starts_with("Threads:")) figures.threads = std::atoi(line.c_str() + 8);
    if (line.starts_with("VmRSS:")) figures.rssKiB = std::atol(line.c_str() + 6);
  }
  if (DIR* dir = opendir((base + "/fd").c_str())) {
    while (dirent* entry = readdir(dir)) {
      // Skips "." and ".."; each remaining entry is one open descriptor.
      if (entry->d_name[0] != '.') ++figures.fds;
    }
    closedir(dir);
  }
  // Set last, so that the early returns above report a process that is not alive.
  figures.alive = true;
  return figures;
}

bool Settled(const ProcFigures& before, const ProcFigures& after) {
  return after.alive && after.fds <= before.fds + FdTolerance &&
         after.threads <= before.threads + ThreadTolerance;
}

long long UdpReceiveBufferDrops() {
  std::ifstream snmp("/proc/net/snmp");
  std::string names, values;
  // The file comes in pairs of lines, names then values, matched by position. The colon in "Udp:"
  // keeps the UdpLite pair out.
  while (std::getline(snmp, names) && std::getline(snmp, values)) {
    if (!names.starts_with("Udp:")) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "RcvbufErrors") return std::stoll(value);
    }
  }
  return -1;
}

asio::awaitable<void> WatchServer(Context& context) {
  ProcFigures& peak = context.server.peak;
  while (context.timeline.Running()) {
    const ProcFigures now = ReadProc(context.options.pid);
    if (!now.alive) {
      context.tally.failures.push_back("server process died during the run");
      // Storing the dead snapshot lets the final checks see it, since stopping the io_context
      // keeps CheckServerAfter from running.
      context.server.after = now;
      context.finished = true;
      context.io.stop();
      co_return;
    }
    peak.fds = std::max(peak.fds, now.fds);
    peak.threads = std::max(peak.threads, now.threads);
    peak.rssKiB = std::max(peak.rssKiB, now.rssKiB);
    co_await Sleep(500ms);
  }
}

}  // namespace quarl::bench::soak
