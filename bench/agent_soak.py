#!/usr/bin/env python3
"""A soak run of agents coming and going while clients keep connecting through them.

quarl-tunnel serves one tunnel whose backend is its agents (`"remote":{"agent":true}`); AGENTS
quarl-client -R processes reach the load tool's echo backend. For DURATION seconds, every CHURN
seconds one agent goes, by turns killed (SIGKILL), stopped (SIGTERM) or frozen (SIGSTOP: its
sockets stay open and silent, so only the keep-alive can tell), and a new one comes. CLIENTS
threads meanwhile connect through quarl-client -L, echo 4 KiB and close, over and over.
Afterwards: every connection succeeds again, the tunnel lists exactly the live agents, no relay
is left, and the server's descriptors and threads are back where they started.

Usage: bench/agent_soak.py [BUILD_DIR]   (DURATION=60 AGENTS=4 CHURN=0.5 CLIENTS=8)
Exit status 0 when every check passed."""

import json
import os
import random
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "support"))
from ports import free_port  # noqa: E402

BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "release").resolve()
DURATION = float(os.environ.get("DURATION", "60"))
AGENT_COUNT = int(os.environ.get("AGENTS", "4"))
CHURN = float(os.environ.get("CHURN", "0.5"))
CLIENTS = int(os.environ.get("CLIENTS", "8"))
PING = 1.0
work = Path(tempfile.mkdtemp(prefix="quarl-agent-soak."))
api_port, endpoint_port, backend_port, forward_port = free_port(), free_port(), free_port(), free_port()
API = f"http://127.0.0.1:{api_port}"
processes = []
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def spawn(name, argv, env=None):
    log = open(work / f"{name}.log", "ab")
    process = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT,
                               env={**os.environ, **(env or {})})
    processes.append(process)
    return process


def call(method, route, body=None):
    data = b"" if body is None and method == "POST" else (json.dumps(body).encode() if body else None)
    request = urllib.request.Request(API + route, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=5) as reply:
        return json.loads(reply.read())


def wait_until(predicate, what, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise RuntimeError(f"gave up waiting for {what}; logs in {work}")


def reachable(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def figures(pid):
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    status = dict(line.split(":", 1) for line in open(f"/proc/{pid}/status"))
    return fds, int(status["Threads"]), int(status["VmRSS"].split()[0])


def echo_once():
    payload = os.urandom(4096)
    with socket.create_connection(("127.0.0.1", forward_port), timeout=5) as s:
        s.settimeout(5)
        s.sendall(payload)
        got = b""
        while len(got) < len(payload):
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        return got == payload


counts = {"ok": 0, "failed": 0}
lock = threading.Lock()
stop_clients = threading.Event()


def client_loop():
    while not stop_clients.is_set():
        try:
            ok = echo_once()
        except OSError:
            ok = False
        with lock:
            counts["ok" if ok else "failed"] += 1


def main():
    server = spawn("quarl-tunnel", [str(BUILD / "src/server/quarl-tunnel")],
                   {"QUARL_API_ADDR": f"127.0.0.1:{api_port}", "QUARL_MODE": "release",
                    "QUARL_PING_INTERVAL": "1s"})
    wait_until(lambda: reachable(api_port), "the API")
    added = call("POST", "/server/add?reply=record",
                 {"local": {"host": "127.0.0.1", "port": endpoint_port, "path": "soak"},
                  "remote": {"agent": True}})
    tunnel = added["data"]["id"]
    token = work / "agent.token"
    token.write_text(call("POST", f"/server/auth/mint/{tunnel}?for=agent")["data"]["token"] + "\n")
    spawn("backend", [str(BUILD / "bench/quarl-bench-load"), "--role", "backend", "--shape", "echo",
                      "--target", "tcp://127.0.0.1:1", "--backend-port", str(backend_port),
                      "--timeout", str(int(DURATION) + 120)])
    wait_until(lambda: reachable(backend_port), "the echo backend")
    url = f"ws://127.0.0.1:{endpoint_port}/soak"

    def new_agent():
        return spawn("agents", [str(BUILD / "src/client/quarl-client"), "-q", "--ping-interval", "1s",
                                "--agent-token-file", str(token), "-R",
                                f"{url}=127.0.0.1:{backend_port}"])

    agents = [new_agent() for _ in range(AGENT_COUNT)]
    listed = lambda: call("GET", f"/server/agents/{tunnel}")  # noqa: E731
    wait_until(lambda: len(listed()) == AGENT_COUNT, "the agents")
    spawn("forward", [str(BUILD / "src/client/quarl-client"), "-q", "-L",
                      f"tcp://127.0.0.1:{forward_port}={url}"])
    wait_until(lambda: reachable(forward_port), "the forward")
    time.sleep(0.5)
    start_fds, start_threads, start_rss = figures(server.pid)
    print(f"server at start: fds={start_fds} threads={start_threads} rss_kib={start_rss}")

    clients = [threading.Thread(target=client_loop) for _ in range(CLIENTS)]
    for c in clients:
        c.start()
    frozen = []
    ways = {"SIGKILL": 0, "SIGTERM": 0, "SIGSTOP": 0}
    end = time.monotonic() + DURATION
    turn = 0
    while time.monotonic() < end:
        time.sleep(CHURN)
        victim = agents.pop(random.randrange(len(agents)))
        way = ("SIGKILL", "SIGTERM", "SIGSTOP")[turn % 3]
        turn += 1
        ways[way] += 1
        victim.send_signal(getattr(signal, way))
        if way == "SIGSTOP":
            frozen.append(victim)
        agents.append(new_agent())
        # A frozen agent is lost within two ping intervals; then it is ended for good.
        while len(frozen) > 3:
            gone = frozen.pop(0)
            gone.kill()
    stop_clients.set()
    for c in clients:
        c.join()
    for gone in frozen:
        gone.kill()
    during = dict(counts)
    print(f"churn: {sum(ways.values())} agents went ({ways}); "
          f"{during['ok']} echoes ok, {during['failed']} failed while agents went")

    wait_until(lambda: len(listed()) == AGENT_COUNT, "exactly the live agents listed", 2 * PING + 5)
    check(len(listed()) == AGENT_COUNT, f"the tunnel lists exactly the {AGENT_COUNT} live agents")
    after = sum(1 for _ in range(200) if echo_once())
    check(after == 200, f"after the churn every connection succeeds ({after}/200)")
    relays = lambda: call("GET", f"/server/conns/{tunnel}")["conns"]  # noqa: E731
    wait_until(lambda: not relays(), "no relay left", 10)
    check(not relays(), "no relay is left")
    time.sleep(1)
    fds, threads, rss = figures(server.pid)
    print(f"server at the end: fds={fds} threads={threads} rss_kib={rss} "
          f"(growth {rss - start_rss} KiB)")
    check(fds <= start_fds + 2 * AGENT_COUNT, f"descriptors back: {start_fds} -> {fds}")
    check(threads == start_threads, f"threads unchanged: {start_threads} -> {threads}")


try:
    main()
finally:
    for process in processes:
        if process.poll() is None:
            process.kill()
            process.wait()
if failures:
    print(f"{len(failures)} failed; logs in {work}")
    sys.exit(1)
print("all passed")
