#!/usr/bin/env python3
"""What a busy operator and a stalled log cost a victim's relays: echo round trips through one
tunnel while the server holds many saved tunnels, alone, under add/delete churn, and with its
standard output a pipe that nobody reads while clients make it log.

    bench/stall_victim.py [--build build/release] [--tunnels 5000] [--duration 10]
                          [--churners 8] [--server-cores 0-3] [--victim-cores 4-5]
                          [--others-cores 6-9]

Writes a state file of `tunnels` tunnels (each on its own loopback address, backend
127.0.0.1:9) plus the victim's tunnel on 127.0.0.1, starts quarl-tunnel (QUARL_MODE=release)
pinned to `server-cores`, and runs quarl-bench-load's echo shape (10 connections, pinned to
`victim-cores`, its own backend) for `duration` seconds in each scene:

  quiet    nothing else
  churn    `churners` threads adding and deleting tunnels in a loop (each change saved)
  stalled  the server's output a pipe never read, while quarl-bench-load's setup shape (pinned
           to `others-cores`) opens relays as fast as it can, each logged

Prints one line per scene with the victim's p50/p99/p99.9 and the disturbance's own count.
Loopback only; every loop is bounded by `duration`.
"""

import argparse
import http.client
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from restore_time import raise_limit, state as saved_tunnels  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
PORT_BASE = int(os.environ.get("PORT_BASE", "29600"))
API, VICTIM, BACKEND, SETUP, SETUP_BACKEND = (PORT_BASE + 30 + i for i in range(5))


def state(count):
    """The victim's and the setup load's tunnels, then `count` saved ones as restore_time.py writes
    them (backend 127.0.0.1:9)."""
    saved = json.loads(saved_tunnels(count, "127.0.0.1"))
    saved["tunnels"][:0] = [
        {"id": "1", "local": {"tls": False, "host": "127.0.0.1", "port": VICTIM, "path": "victim"},
         "remote": {"host": "127.0.0.1", "port": BACKEND}},
        {"id": "2", "local": {"tls": False, "host": "127.0.0.1", "port": SETUP, "path": "setup"},
         "remote": {"host": "127.0.0.1", "port": SETUP_BACKEND}}]
    return json.dumps(saved)


def parse_line(line):
    return {k: v for k, v in (part.split("=", 1) for part in line.split() if "=" in part)}


def load(build, cores, shape, port, path, backend, duration, connections, extra=()):
    return subprocess.Popen(
        ["taskset", "-c", cores, str(build / "bench/quarl-bench-load"), "--target",
         f"ws://127.0.0.1:{port}/{path}", "--shape", shape, "--connections", str(connections),
         "--backend-port", str(backend), "--duration", str(duration), "--timeout",
         str(duration + 60), *extra],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finished(process, what):
    out, err = process.communicate(timeout=300)
    if process.returncode != 0:
        sys.exit(f"{what} failed: {err.strip()}")
    return parse_line(out.strip().splitlines()[-1])


def churn(stop, counter):
    conn = http.client.HTTPConnection("127.0.0.1", API, timeout=10)
    record = json.dumps({"local": {"host": "127.0.0.1", "port": 0, "path": "churn"},
                         "remote": {"host": "127.0.0.1", "port": 9}})
    while not stop.is_set():
        conn.request("POST", "/server/add?reply=record", body=record)
        reply = conn.getresponse()
        added = json.loads(reply.read())
        if reply.status != 200:
            raise SystemExit(f"churn add: {reply.status} {added}")
        conn.request("POST", f"/server/del/{added['data']['id']}")
        conn.getresponse().read()
        counter.append(2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build/release"))
    parser.add_argument("--tunnels", type=int, default=5000)
    parser.add_argument("--duration", type=int, default=10)
    parser.add_argument("--churners", type=int, default=8)
    parser.add_argument("--server-cores", default="0-3")
    parser.add_argument("--victim-cores", default="4-5")
    parser.add_argument("--others-cores", default="6-9")
    args = parser.parse_args()
    build = Path(args.build)
    print(f"cores={os.cpu_count()} server={args.server_cores} victim={args.victim_cores} "
          f"others={args.others_cores} tunnels={args.tunnels}")

    for scene in ("quiet", "churn", "stalled"):
        with tempfile.TemporaryDirectory() as folder:
            path = Path(folder) / "tunnels.json"
            path.write_text(state(args.tunnels))
            env = dict(os.environ, QUARL_MODE="release", QUARL_STATE_FILE=str(path),
                       QUARL_API_ADDR=f"127.0.0.1:{API}")
            output = subprocess.PIPE if scene == "stalled" else subprocess.DEVNULL
            server = subprocess.Popen(["taskset", "-c", args.server_cores,
                                       str(build / "src/server/quarl-tunnel")], env=env,
                                      stdout=output, stderr=subprocess.STDOUT,
                                      preexec_fn=raise_limit)
            try:
                for _ in range(600):
                    try:
                        conn = http.client.HTTPConnection("127.0.0.1", API, timeout=1)
                        conn.request("GET", "/ping")
                        if conn.getresponse().read() == b"pong":
                            break
                    except OSError:
                        time.sleep(0.05)
                stop, counter, others = threading.Event(), [], []
                setup = None
                if scene == "churn":
                    others = [threading.Thread(target=churn, args=(stop, counter))
                              for _ in range(args.churners)]
                    for thread in others:
                        thread.start()
                elif scene == "stalled":
                    setup = load(build, args.others_cores, "setup", SETUP, "setup", SETUP_BACKEND,
                                 args.duration + 2, 64)
                time.sleep(1)
                victim = finished(load(build, args.victim_cores, "echo", VICTIM, "victim", BACKEND,
                                       args.duration, 10), "victim")
                stop.set()
                for thread in others:
                    thread.join(timeout=30)
                disturbance = f"changes={sum(counter)}" if scene == "churn" else ""
                if setup:
                    disturbance = f"setups={finished(setup, 'setup').get('setups', '?')}"
                print(f"scene={scene} echo_p50_us={victim.get('p50_us')} "
                      f"echo_p99_us={victim.get('p99_us')} echo_p999_us={victim.get('p999_us')} "
                      f"round_trips={victim.get('round_trips')} {disturbance}".rstrip())
            finally:
                server.terminate()
                try:
                    server.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    server.kill()
                    server.wait()


if __name__ == "__main__":
    main()
