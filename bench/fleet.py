#!/usr/bin/env python3
"""How fast an add spreads through a fleet: a one-node etcd and N quarl-tunnel instances on
127.0.0.2.. (tests/cluster/fleet_harness.py). For each of --adds adds on the first instance, the
time from its reply to the moment the last instance answers /ping on the new endpoint; then the
rate of adds with --parallel callers at once.

Usage: bench/fleet.py --server build/release/src/server/quarl-tunnel \
                      --client build/release/src/client/quarl-client [--adds 200] [--parallel 8]"""

import argparse
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "cluster"))
from fleet_harness import Fleet, free_port, http, missing_tools  # noqa: E402


_given = set()


def new_port():
    """A free port not given out before: each add needs a port of its own in the fleet."""
    while (port := free_port()) in _given:
        pass
    _given.add(port)
    return port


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--client", required=True)
    parser.add_argument("--instances", type=int, default=3)
    parser.add_argument("--adds", type=int, default=200)
    parser.add_argument("--parallel", type=int, default=8)
    args = parser.parse_args()
    if missing := missing_tools():
        raise SystemExit(f"{' and '.join(missing)} not installed")
    fleet = Fleet(args.server, args.client, args.instances)
    try:
        fleet.start_etcd()
        for host in fleet.hosts:
            fleet.start_instance(host)
        times = [t * 1000 for t in spread_times(fleet, args.adds)]
        print(f"instances {args.instances}, adds {args.adds}: add reply -> last instance serving: "
              f"p50 {percentile(times, 50):.1f} ms, p99 {percentile(times, 99):.1f} ms, "
              f"max {max(times):.1f} ms, mean {statistics.mean(times):.1f} ms")
        sequential = add_rate(fleet, args.adds, 1)
        print(f"adds/s, one caller: {sequential:.0f}")
        concurrent = add_rate(fleet, args.adds, args.parallel)
        print(f"adds/s, {args.parallel} callers over {args.instances} instances: {concurrent:.0f}")
        status, listing = http("GET", fleet.api(fleet.hosts[-1]) + "/server/list")
        print(f"tunnels listed on the last instance: {len(listing)}")
    finally:
        fleet.close()
        fleet.remove_work()


if __name__ == "__main__":
    main()
