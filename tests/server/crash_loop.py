#!/usr/bin/env python3
"""The state file under kill -9: the real quarl-tunnel is killed at random moments while
clients add and delete tunnels as fast as it answers, then started again on the same file,
round after round. Every start must read the file, and every change the server acknowledged
(a 200 reply) must be there: an added tunnel listed until a delete of it was acknowledged.

Usage: crash_loop.py <quarl-tunnel binary> <scratch dir> [rounds]"""

import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ports import free_port  # noqa: E402

binary, scratch = os.path.abspath(sys.argv[1]), sys.argv[2]
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 12
os.makedirs(scratch, exist_ok=True)
work = tempfile.mkdtemp(dir=scratch)
state = os.path.join(work, "tunnels.json")
rng = random.Random(int(os.environ.get("SEED", time.time_ns())))


def call(api, method, route, body=None, timeout=5):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(api + route, data=data, method=method)
    with urllib.request.urlopen(request, timeout=timeout) as reply:
        return reply.status, json.loads(reply.read())


# One management port for every round: the tunnels' own ports were chosen while it was taken, so
# none of them restored at a start can be standing on it.
port = free_port()


def start():
    log = open(os.path.join(work, "server.log"), "ab")
    env = dict(os.environ, QUARL_API_ADDR="127.0.0.1:%d" % port, QUARL_MODE="release",
               QUARL_STATE_FILE=state)
    server = subprocess.Popen([binary], cwd=work, env=env, stdout=log, stderr=log)
    api = "http://127.0.0.1:%d" % port
    for _ in range(250):
        if server.poll() is not None:
            sys.exit("round %d: the server exited with %d at start; its log is in %s"
                     % (round_number, server.returncode, work))
        try:
            if urllib.request.urlopen(api + "/ping", timeout=1).read() == b"pong":
                return server, api
        except OSError:
            time.sleep(0.02)
    sys.exit("the server never answered /ping")


added = set()      # paths whose add was acknowledged
deleted = set()    # paths whose delete was acknowledged
attempted = set()  # paths a delete was sent for: gone or not, unless acknowledged
lock = threading.Lock()


def churn(api, worker, stop):
    n = 0
    while not stop.is_set():
        n += 1
        path = "r%d-w%d-%d" % (round_number, worker, n)
        try:
            if rng.random() < 0.6 or not (added - attempted):
                status, reply = call(api, "POST", "/server/add", {
                    "local": {"host": "127.0.0.1", "port": 0, "path": path},
                    "remote": {"host": "127.0.0.1", "port": 9}})
                if status == 200 and reply["status"] == "success":
                    with lock:
                        added.add(path)
            else:
                with lock:
                    victim = rng.choice(sorted(added - attempted))
                _, listed = call(api, "GET", "/server/list")
                ids = [t["id"] for t in listed if t["local"]["path"] == victim]
                if ids:
                    with lock:
                        attempted.add(victim)
                    status, reply = call(api, "POST", "/server/del/" + ids[0])
                    if status == 200 and reply["status"] == "success":
                        with lock:
                            deleted.add(victim)
        except (OSError, ValueError):
            return  # the server was killed


for round_number in range(rounds):
    server, api = start()
    _, listed = call(api, "GET", "/server/list")
    paths = [t["local"]["path"] for t in listed]
    lost = sorted(added - attempted - set(paths))
    revived = sorted(deleted & set(paths))
    if lost or revived or len(paths) != len(set(paths)):
        server.kill()
        sys.exit("round %d: lost %s, deleted but listed %s, listed %s"
                 % (round_number, lost, revived, paths))
    stop = threading.Event()
    workers = [threading.Thread(target=churn, args=(api, w, stop)) for w in range(3)]
    for w in workers:
        w.start()
    time.sleep(rng.uniform(0.05, 0.6))
    server.send_signal(signal.SIGKILL)
    server.wait()
    stop.set()
    for w in workers:
        w.join()
    print("round %d: %d listed at start, %d adds and %d deletes acknowledged so far"
          % (round_number, len(paths), len(added), len(deleted)))

print("crash loop passed: %d rounds" % rounds)
