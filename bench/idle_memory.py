#!/usr/bin/env python3
"""Where an idle relay's memory goes: quarl-tunnel on cores 12-14 (QUARL_THREADS=4), N relays
opened by the load tool (client on 0-3, backend on 8-11), held, and the growth of the server's PSS
by kind of mapping printed. With --heaptrack the server runs under heaptrack and is killed during
the hold, so that heaptrack's "leaked" report is the live heap of the idle relays:

  bench/idle_memory.py build/release 2000 --heaptrack /tmp/idle
  heaptrack_print -f /tmp/idle.zst --print-leaks 1 --print-peaks 0 --print-allocators 0 -s 0

(the load tool reports the killed server's connections as failed: expected).
"""
import argparse
import collections
import glob
import json
import os
import signal
import subprocess
import time
import urllib.request


def pss_by_kind(pid):
    kinds = collections.Counter()
    name = None
    for line in open(f"/proc/{pid}/smaps"):
        parts = line.split()
        if "-" in parts[0] and not parts[0].endswith(":"):
            name = parts[5] if len(parts) > 5 else "[anon]"
            if name.startswith("/"):
                name = "file " + os.path.basename(name)
        elif parts[0] == "Pss:":
            kinds[name] += int(parts[1])
    return kinds


def server_pid(started):
    """The quarl-tunnel process itself (under heaptrack, a child of its script)."""
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            fields = open(stat).read().split()
            if fields[1] == "(quarl-tunnel)" and os.getsid(int(fields[0])) == os.getsid(started):
                return int(fields[0])
        except (OSError, IndexError):
            pass
    return started


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("connections", type=int)
    parser.add_argument("--port-base", type=int, default=31000)
    parser.add_argument("--heaptrack", metavar="OUTPUT", help="heaptrack writes OUTPUT.zst")
    args = parser.parse_args()
    api, endpoint, backend = args.port_base, args.port_base + 1, args.port_base + 2
    env = {**os.environ, "QUARL_API_ADDR": f"127.0.0.1:{api}", "QUARL_MODE": "release",
           "QUARL_THREADS": "4"}
    wrap = ["heaptrack", "-o", args.heaptrack] if args.heaptrack else []
    started = subprocess.Popen(["taskset", "-c", "12-14"] + wrap +
                               [f"{args.build}/src/server/quarl-tunnel"], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    load = f"{args.build}/bench/quarl-bench-load"
    common = ["--target", f"ws://127.0.0.1:{endpoint}/t", "--shape", "idle", "--connections",
              str(args.connections), "--backend-port", str(backend), "--ws-header", "tcp",
              "--timeout", "60"]
    backend_process = client = None
    try:
        for _ in range(100):
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{api}/server/list", timeout=1)
                break
            except OSError:
                time.sleep(0.1)
        pid = server_pid(started.pid)
        record = {"local": {"host": "127.0.0.1", "port": endpoint, "path": "t"},
                  "remote": {"host": "127.0.0.1", "port": backend}}
        urllib.request.urlopen(urllib.request.Request(
            f"http://127.0.0.1:{api}/server/add", data=json.dumps(record).encode(),
            headers={"Content-Type": "application/json"}), timeout=10)
        backend_process = subprocess.Popen(["taskset", "-c", "8-11", load] + common +
                                           ["--role", "backend"], stdout=subprocess.PIPE, text=True)
        backend_process.stdout.readline()
        before = pss_by_kind(pid)
        client = subprocess.Popen(["taskset", "-c", "0-3", load] + common +
                                  ["--role", "client", "--hold", "3"], stdout=subprocess.PIPE,
                                  text=True)
        client.stdout.readline()
        time.sleep(1)
        held = pss_by_kind(pid)
        if args.heaptrack:
            os.kill(pid, signal.SIGKILL)
        client.communicate(timeout=60)
        total = sum(held.values()) - sum(before.values())
        print(f"{args.connections} idle relays: {total / args.connections:.2f} KiB of PSS each")
        for kind in sorted(set(held) | set(before), key=lambda k: before[k] - held[k]):
            grown = held[kind] - before[kind]
            if abs(grown) >= 16:
                print(f"  {kind:32s} {grown:8d} KiB  {grown / args.connections:6.2f} KiB each")
    finally:
        for process in (client, backend_process):
            if process and process.poll() is None:
                process.kill()
        if started.poll() is None:
            os.killpg(started.pid, signal.SIGTERM)
        started.wait()


if __name__ == "__main__":
    main()
