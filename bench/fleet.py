#!/usr/bin/env python3
"""How fast an add spreads through a fleet: a one-node etcd and N quarl-tunnel instances on
127.0.0.2.. (tests/cluster/fleet_harness.py). For each of --adds adds on the first instance, the
time from its reply to the moment the last instance answers /ping on the new endpoint; then the
rate of adds with --parallel callers at once.

Usage: bench/fleet.py --server build/release/src/server/quarl-tunnel \
                      --client build/release/src/client/quarl-client [--adds 200] [--parallel 8]
                      [--load build/release/bench/quarl-bench-load]"""

import argparse
import os
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "cluster"))
from fleet_harness import Fleet, free_port, http, missing_tools, wait_until  # noqa: E402


_given = set()


def new_port():
    """A free port not given out before: each add needs a port of its own in the fleet."""
    while (port := free_port()) in _given:
        pass
    _given.add(port)
    return port


def rss_kib(fleet, host):
    with open(f"/proc/{fleet.procs[host].pid}/status") as f:
        return int(next(line for line in f if line.startswith("VmRSS:")).split()[1])


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def spread_times(fleet, adds):
    """Seconds from each add's reply until every instance serves it."""
    first = fleet.hosts[0]
    times = []
    for n in range(adds):
        port = new_port()
        status, reply = fleet.add(first, port, f"s{n}")
        replied = time.monotonic()
        if status != 200:
            raise SystemExit(f"add {n}: {status} {reply}")
        pending = set(fleet.hosts)
        deadline = replied + 10
        while pending:
            pending = {h for h in pending if not fleet.serves(h, port)}
            if time.monotonic() > deadline:
                raise SystemExit(f"add {n}: not served by {sorted(pending)} within 10 s")
        times.append(time.monotonic() - replied)
    return times


def add_rate(fleet, adds, parallel):
    """Adds per second with `parallel` callers, spread over the instances."""
    ports = [new_port() for _ in range(adds)]
    failures = []

    def caller(k):
        host = fleet.hosts[k % len(fleet.hosts)]
        for port in ports[k::parallel]:
            status, reply = fleet.add(host, port, f"r{port}")
            if status != 200:
                failures.append((status, reply))

    started = time.monotonic()
    threads = [threading.Thread(target=caller, args=(k,)) for k in range(parallel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - started
    if failures:
        raise SystemExit(f"{len(failures)} adds failed, first: {failures[0]}")
    return adds / elapsed


def load(tool, target, backend_port, shape, connections, extra, check=True):
    """quarl-bench-load's key=value line for one run; None when it failed and check is off."""
    argv = [tool, "--target", target, "--backend-port", str(backend_port), "--shape", shape,
            "--connections", str(connections), "--timeout", "120"] + extra
    run = subprocess.run(argv, capture_output=True, text=True, timeout=300)
    if run.returncode != 0:
        if not check:
            return None
        raise SystemExit(f"{' '.join(argv)}: {run.stdout}{run.stderr}")
    return run.stdout.strip().splitlines()[-1]


def through_haproxy(fleet, tool):
    """Bulk download and connection set-up through HAProxy to every instance, then straight to
    one instance alone."""
    backend = new_port()
    status, reply = fleet.add(fleet.hosts[0], fleet.tunnel_port, "load", backend)
    if status != 200:
        raise SystemExit(f"add: {status} {reply}")
    fleet.start_haproxy()
    targets = {"HAProxy, all instances": f"ws://127.0.0.1:{fleet.tunnel_port}/load",
               "one instance alone": f"ws://{fleet.hosts[0]}:{fleet.tunnel_port}/load"}
    for name, target in targets.items():
        # HAProxy relays once it has bound and its first health checks passed.
        wait_until(f"{target} relays",
                   lambda t=target: load(tool, t, backend, "setup", 1, ["--count", "1"], False),
                   timeout=10, step=0.2)
        download = load(tool, target, backend, "download", 16, ["--bytes", str(64 << 20)])
        setup = load(tool, target, backend, "setup", 16, ["--duration", "5"])
        print(f"{name}: download N=16: {download}")
        print(f"{name}: setup N=16: {setup}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--client", required=True)
    parser.add_argument("--instances", type=int, default=3)
    parser.add_argument("--adds", type=int, default=200)
    parser.add_argument("--parallel", type=int, default=8)
    parser.add_argument("--load", help="quarl-bench-load: also measure through HAProxy")
    args = parser.parse_args()
    if missing := missing_tools():
        raise SystemExit(f"{' and '.join(missing)} not installed")
    fleet = Fleet(args.server, args.client, args.instances)
    try:
        fleet.start_etcd()
        for host in fleet.hosts:
            fleet.start_instance(host)
        empty = rss_kib(fleet, fleet.hosts[-1])
        times = [t * 1000 for t in spread_times(fleet, args.adds)]
        print(f"instances {args.instances}, adds {args.adds}: add reply -> last instance serving: "
              f"p50 {percentile(times, 50):.1f} ms, p99 {percentile(times, 99):.1f} ms, "
              f"max {max(times):.1f} ms, mean {statistics.mean(times):.1f} ms")
        sequential = add_rate(fleet, args.adds, 1)
        print(f"adds/s, one caller: {sequential:.0f}")
        concurrent = add_rate(fleet, args.adds, args.parallel)
        print(f"adds/s, {args.parallel} callers over {args.instances} instances: {concurrent:.0f}")
        status, listing = http("GET", fleet.api(fleet.hosts[-1]) + "/server/list")
        if args.load:
            through_haproxy(fleet, os.path.abspath(args.load))
        full = rss_kib(fleet, fleet.hosts[-1])
        print(f"tunnels listed on the last instance: {len(listing)}; its resident memory "
              f"{empty} KiB empty, {full} KiB with them: {(full - empty) / len(listing):.1f} KiB "
              f"per tunnel")
    finally:
        fleet.close()
        fleet.remove_work()


if __name__ == "__main__":
    main()
