// What the run found, and the summary that bench/soak.sh shows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace quarl::bench::soak {

struct Context;

struct Tally {
  std::uint64_t tcpStarted = 0, tcpCompleted = 0, tcpCutByFault = 0, tcpRefusedByFault = 0;
  std::uint64_t udpStarted = 0, udpCompleted = 0, udpDatagrams = 0;
  std::uint64_t backendVerified = 0, backendCut = 0;
  std::uint64_t bytesUp = 0, bytesDown = 0, udpBytes = 0;
  std::uint64_t vanished = 0, garbageProbes = 0, burstCompleted = 0;
  std::uint64_t hostilesEnded = 0;  // clients and backends ended by a deadline of the server
  std::uint64_t backendKills = 0, tunnelDeletes = 0;
  int open = 0, peakOpen = 0, peakTcpOpen = 0, tcpOpen = 0;
  std::vector<std::string> losses;    // wrong, missing or extra bytes, stalls
  std::vector<std::string> failures;  // failed checks that are not about bytes
  std::vector<std::string> notes;     // what the faults did, for the summary

  void Opened(bool tcpConnection) {
    peakOpen = std::max(peakOpen, ++open);
    if (tcpConnection) peakTcpOpen = std::max(peakTcpOpen, ++tcpOpen);
  }
  void Closed(bool tcpConnection) {
    --open;
    if (tcpConnection) --tcpOpen;
  }
};

// Adds the checks made at the end (the server's figures, every completed connection verified
// at its backend), prints the summary and returns the exit status: 0 when every check passed.
int Report(Context& context);

}  // namespace quarl::bench::soak
