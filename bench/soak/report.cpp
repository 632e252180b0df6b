/*
 * Judges the run and prints its summary. CheckAfterRun compares the server's figures and the
 * connection totals, adding what it finds to the failures and losses that the run's tasks already
 * put in the tally. Report then prints the counters and passes only if both lists are empty. It
 * belongs after the run, since it reads the state that the tasks and the server checks fill in.
 */
#include "report.h"

#include "context.h"

#include <fmt/format.h>

#include <cstdio>

namespace quarl::bench::soak {

namespace {

// The checks on what the run left behind; they add to the failures and losses.
void CheckAfterRun(Context& context) {
  Tally& c = context.tally;
  const ServerFigures& server = context.server;
  const ProcFigures& before = server.before;
  const ProcFigures& after = server.after;
  // RunSoak sets `finished` as its last step, so a failed setup ends up here too. WatchServer also
  // sets it when the server dies, which leaves that case to the next check.
  if (!context.finished) c.failures.push_back("the run did not finish in time");
  if (!after.alive) c.failures.push_back("server process is not alive after the run");
  // The tolerance is inclusive: from 40 descriptors, 44 pass and 45 fail. A server that is not
  // alive has zero figures, so the growth checks add nothing to the failure above.
  if (after.fds > before.fds + FdTolerance) {
    c.failures.push_back(
        fmt::format("open fds {} -> {} (tolerance +{})", before.fds, after.fds, FdTolerance));
  }
  if (after.threads > before.threads + ThreadTolerance) {
    c.failures.push_back(fmt::format("threads {} -> {} (tolerance +{})", before.threads,
                                     after.threads, ThreadTolerance));
  }
  // Settled leaves memory out, so this is the one place where its growth can fail the run.
  if (after.rssKiB > before.rssKiB + RssToleranceKiB) {
    c.failures.push_back(fmt::format("RSS {} KiB -> {} KiB (tolerance +{} KiB)", before.rssKiB,
                                     after.rssKiB, RssToleranceKiB));
  }
  // Compares totals, not single connections: 500 completed with 497 verified and 3 cut pass, while
  // 497 and 2 add a loss.
  if (c.backendVerified + c.backendCut < c.tcpCompleted) {
    c.losses.push_back(
        fmt::format("{} connections completed at the client but only {} verified "
                    "at the backend",
                    c.tcpCompleted, c.backendVerified));
  }
}

}  // namespace

int Report(Context& context) {
  // Runs up to this moment, so it includes the drain and the checks after it and can exceed the
  // requested duration.
  const double seconds = context.timeline.SecondsSinceStart();
  // Has to come before the printing, because it can still add to the lists that decide the result.
  CheckAfterRun(context);
  const Tally& c = context.tally;
  const Options& options = context.options;
  const ServerFigures& server = context.server;
  fmt::print("quarl-soak summary\n");
  fmt::print("  duration_seconds={:.1f} tunnels={} tcp_clients={} udp_clients={}\n", seconds,
             context.tunnels.size(), options.tcpClients, options.udpClients);
  fmt::print(
      "  connections: peak_open={} peak_tcp_open={} tcp_started={} tcp_completed={} "
      "backend_verified={} udp_started={} udp_completed={} udp_datagrams={} "
      "burst_completed={}\n",
      c.peakOpen, c.peakTcpOpen, c.tcpStarted, c.tcpCompleted, c.backendVerified, c.udpStarted,
      c.udpCompleted, c.udpDatagrams, c.burstCompleted);
  fmt::print("  bytes: client_to_backend={} backend_to_client={} udp_payload={} total={}\n",
             c.bytesUp, c.bytesDown, c.udpBytes, c.bytesUp + c.bytesDown + c.udpBytes);
  // The burst_upgrades and slow_handshakes figures are part of the text, not counters, so a change
  // to those faults has to be made here as well.
  fmt::print(
      "  faults: backend_kills={} cut_by_fault={} refused_by_fault={} backend_cut={} "
      "tunnel_deletes={} vanished_clients={} garbage_probes={} burst_upgrades=129 "
      "slow_handshakes=1 ended_by_deadline={}\n",
      c.backendKills, c.tcpCutByFault, c.tcpRefusedByFault, c.backendCut, c.tunnelDeletes,
      c.vanished, c.garbageProbes, c.hostilesEnded);
  for (const auto& note : c.notes) fmt::print("  note: {}\n", note);
  fmt::print(
      "  server: alive={} fds {} -> {} (tolerance +{}), threads {} -> {} (tolerance +{}), "
      "rss_kib {} -> {} (tolerance +{}), peak_fds={} peak_threads={} peak_rss_kib={}\n",
      server.after.alive, server.before.fds, server.after.fds, FdTolerance, server.before.threads,
      server.after.threads, ThreadTolerance, server.before.rssKiB, server.after.rssKiB,
      RssToleranceKiB, server.peak.fds, server.peak.threads, server.peak.rssKiB);
  // A stalled UDP round trip with drops counted here was lost by a kernel buffer, not a relay.
  const long long udpDrops = UdpReceiveBufferDrops();
  // The kernel's counter is cumulative, so only the difference belongs to the run: 120 before and
  // 125 now print 5. If either reading is unknown, -1 is printed.
  fmt::print("  udp_datagrams_dropped_by_full_receive_buffers_machine_wide={}\n",
             server.udpDropsBefore < 0 || udpDrops < 0 ? -1 : udpDrops - server.udpDropsBefore);
  fmt::print("  losses={} failed_checks={}\n", c.losses.size(), c.failures.size());
  // Prints at most 20 entries of each list; the line above gives the full counts.
  for (std::size_t i = 0; i < c.losses.size() && i < 20; ++i) {
    fmt::print("  LOSS: {}\n", c.losses[i]);
  }
  for (std::size_t i = 0; i < c.failures.size() && i < 20; ++i) {
    fmt::print("  FAILED: {}\n", c.failures[i]);
  }
  const bool ok = c.losses.empty() && c.failures.empty();
  fmt::print("  result={}\n", ok ? "PASS" : "FAIL");
  if (!ok && !server.stats.empty()) fmt::print("  server stats: {}\n", server.stats);
  // Output to a pipe or file is buffered, so the summary is pushed out before returning.
  std::fflush(stdout);
  return ok ? 0 : 1;
}

}  // namespace quarl::bench::soak
