#!/usr/bin/env python3
"""How long quarl-tunnel takes to restore a state file of many tunnels: from its start until the
management API answers /ping, and from SIGTERM until it has exited.

    bench/restore_time.py [--build build/release/src/server] [--count 20000] [--wait 120]
                          [--backend 127.0.0.1]

Writes a state file of `count` tunnels, each on its own loopback address and port (127.x.y.z,
backend `backend`:9; a name there is looked up for each tunnel), starts quarl-tunnel (QUARL_MODE=release) with it on
127.0.0.1:PORT_BASE+21 with the descriptor limit raised to its hard limit (as the server raises
its own), and prints one line of figures. Loopback only; every wait is bounded by `wait`.
"""

import argparse
import json
import os
import resource
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PORT = int(os.environ.get("PORT_BASE", "29600")) + 21


def state(count, backend):
    tunnels = []
    for i in range(count):
        # 250 addresses per /24, so that no two tunnels share an address and port.
        host = f"127.{1 + i // 62500}.{1 + (i // 250) % 250}.{2 + i % 250}"
        tunnels.append({
            "id": str(1000 + i),
            "local": {"tls": False, "host": host, "port": 41000, "path": "t"},
            "remote": {"host": backend, "port": 9},
        })
    return json.dumps({"format": 1, "tunnels": tunnels})


def answers(url):
    try:
        with urllib.request.urlopen(url, timeout=1) as reply:
            return reply.read() == b"pong"
    except OSError:
        return False


def raise_limit():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build/release/src/server"))
    parser.add_argument("--count", type=int, default=20000)
    parser.add_argument("--wait", type=float, default=120)
    parser.add_argument("--backend", default="127.0.0.1")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "tunnels.json"
        path.write_text(state(args.count, args.backend))
        env = dict(os.environ, QUARL_MODE="release", QUARL_STATE_FILE=str(path),
                   QUARL_API_ADDR=f"127.0.0.1:{PORT}")
        started = time.monotonic()
        log = open(Path(folder) / "log", "w+b")
        server = subprocess.Popen([str(Path(args.build) / "quarl-tunnel")], env=env,
                                  stdout=log, stderr=subprocess.STDOUT, preexec_fn=raise_limit)
        ready = None
        while time.monotonic() - started < args.wait and server.poll() is None:
            if answers(f"http://127.0.0.1:{PORT}/ping"):
                ready = time.monotonic() - started
                break
            time.sleep(0.05)
        stopping = time.monotonic()
        server.send_signal(signal.SIGTERM)
        try:
            status = server.wait(timeout=args.wait)
        except subprocess.TimeoutExpired:
            server.kill()
            status = server.wait()
        stopped = time.monotonic() - stopping
        log.seek(0)
        last = log.read().decode(errors="replace").splitlines()[-3:]
        log.close()
    print(f"tunnels {args.count}: ready "
          f"{'never' if ready is None else f'{ready:.2f} s'}, "
          f"stopped {stopped:.2f} s after SIGTERM, exit {status}")
    if ready is None or status != 0:
        print("last lines:", *last, sep="\n  ")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
