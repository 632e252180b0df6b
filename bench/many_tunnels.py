#!/usr/bin/env python3
"""Many tunnel servers in one quarl-tunnel: memory per tunnel server, add and delete latency
(p50/p99) and list latency with all of them present.

    bench/many_tunnels.py [--build build/release] [--count 1000] [--lists 50] [--state-file]

Starts quarl-tunnel (QUARL_MODE=release) on 127.0.0.1:PORT_BASE+20, adds `count` tunnel servers
one request at a time over one keep-alive connection (each on a free loopback port, backend
127.0.0.1:9), lists them `lists` times, deletes them all, and prints one line of figures.
Memory is the growth of the process's proportional set size (PSS) divided by the count. With
--state-file the server keeps its set in a state file in a temporary folder, so that each add and
delete includes the save of every tunnel present (written and fsync'd by the store's writer).
Loopback only; every loop is bounded.
"""

import argparse
import http.client
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PORT = int(os.environ.get("PORT_BASE", "29600")) + 20


def pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Pss:"))


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build/release"))
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--lists", type=int, default=50)
    parser.add_argument("--state-file", action="store_true")
    args = parser.parse_args()

    scratch = tempfile.TemporaryDirectory()
    env = {**os.environ, "QUARL_MODE": "release", "QUARL_API_ADDR": f"127.0.0.1:{PORT}"}
    if args.state_file:
        env["QUARL_STATE_FILE"] = os.path.join(scratch.name, "tunnels.json")
    server = subprocess.Popen([str(Path(args.build) / "src/server/quarl-tunnel")], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
        for _ in range(100):
            try:
                conn.request("GET", "/ping")
                conn.getresponse().read()
                break
            except OSError:
                conn.close()
                time.sleep(0.05)

        def timed(method, path, body=None):
            start = time.perf_counter()
            conn.request(method, path, body=body)
            reply = conn.getresponse()
            data = reply.read()
            elapsed = time.perf_counter() - start
            if reply.status != 200:
                sys.exit(f"{method} {path}: {reply.status} {data!r}")
            return elapsed, data

        time.sleep(0.5)
        before = pss_kib(server.pid)
        record = json.dumps({"local": {"host": "127.0.0.1", "port": 0, "path": "t"},
                             "remote": {"host": "127.0.0.1", "port": 9}})
        adds = [timed("POST", "/server/add", record)[0] for _ in range(args.count)]
        time.sleep(0.5)
        held = pss_kib(server.pid)
        lists, ids = [], []
        for _ in range(args.lists):
            elapsed, data = timed("GET", "/server/list")
            lists.append(elapsed)
            ids = [entry["id"] for entry in json.loads(data)]
        if len(ids) != args.count:
            sys.exit(f"listed {len(ids)} tunnel servers, added {args.count}")
        deletes = [timed("POST", f"/server/del/{ident}")[0] for ident in ids]
        ms = lambda v: f"{v * 1e3:.3f}"
        print(f"tunnel_servers={args.count} state_file={int(args.state_file)} "
              f"kib_per_tunnel_server={(held - before) / args.count:.2f} "
              f"add_p50_ms={ms(statistics.median(adds))} add_p99_ms={ms(percentile(adds, 0.99))} "
              f"list_p50_ms={ms(statistics.median(lists))} list_p99_ms={ms(percentile(lists, 0.99))} "
              f"delete_p50_ms={ms(statistics.median(deletes))} "
              f"delete_p99_ms={ms(percentile(deletes, 0.99))} load_average={os.getloadavg()[0]:.1f}")
    finally:
        server.terminate()
        server.wait(timeout=20)
        scratch.cleanup()


if __name__ == "__main__":
    main()
