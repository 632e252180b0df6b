#!/usr/bin/env python3
"""The benchmark suite: our tunnel side by side with the relays a user would otherwise run.

    bench/suite.py [--build build/release] [--rounds 3] [--quick] [--only SHAPE,...]
                   [--targets NAME,...] [--baseline OTHER_BUILD]
                   [--client-cores 0-3 --relay-cores 4-7 --backend-cores 8-11]

Targets: direct TCP to the backend, socat, HAProxy (mode tcp, splice-auto) and nginx's stream
proxy (plain TCP relays: the anchors), websockify and a Node `ws` relay (WebSocket-to-TCP
bridges), quarl-tunnel with one tunnel added through its API, and for two hops
quarl-client in front of quarl-tunnel against two chained socats; for wss://, quarl-tunnel ending
TLS itself against nginx ending TLS in front of a plain quarl-tunnel endpoint, with the same
self-signed certificate, made by the suite. Only the targets of the chosen rows are started. Every
load shape runs through every target that can carry it, in an order that alternates from round to
round; the figures are the medians over the rounds. All traffic stays on 127.0.0.1.
Every relay runs under `taskset -c <relay cores>` with one worker (nginx), thread (HAProxy) or
event loop (QUARL_THREADS for quarl-tunnel and quarl-client) per core of that set. The load tool
runs its client end on the client cores and its backend end, a process of its own (`--role
backend`), on the backend cores (the bulk rows of 64 connections: up to four of each); the udp rows, one process for both ends, on both sets. A machine with too few
cores for three disjoint sets shares all of them, and the report says so, as it states the core
count, the sets and the load average.
quarl-bench-load drives every run and checks every byte it gets back; a failed run stops the suite.
With --baseline, quarl-tunnel of another build runs beside ours as the target "before" in every row
ours is in, in the same interleaved rounds: a before-and-after comparison of a change.

Writes docs/benchmarks.md (table of medians and ratios, date and machine) and
docs/benchmarks.png (throughput and CPU per GB), and prints the table.
"""

import argparse
import datetime
import json
import os
import platform
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024

# Ports below the ephemeral range, so that no outgoing connection can hold one of them.
PORT_BASE = int(os.environ.get("PORT_BASE", "29600"))
BACKEND = PORT_BASE
PORTS = {
    "socat": PORT_BASE + 1,
    "websockify": PORT_BASE + 2,
    "node-ws": PORT_BASE + 3,
    "ours": PORT_BASE + 4,
    "api": PORT_BASE + 5,
    "client": PORT_BASE + 6,
    "socat-first": PORT_BASE + 7,
    "socat-second": PORT_BASE + 8,
    "before": PORT_BASE + 9,
    "api-before": PORT_BASE + 10,
    "ours-tls": PORT_BASE + 11,
    "api-tls": PORT_BASE + 12,
    "nginx": PORT_BASE + 13,
    "haproxy": PORT_BASE + 14,
    "nginx-stream": PORT_BASE + 15,
    "ours-events": PORT_BASE + 16,
    "api-events": PORT_BASE + 17,
    "ours-pp": PORT_BASE + 18,
    "api-pp": PORT_BASE + 19,
    "ours-agent": PORT_BASE + 20,
    "api-agent": PORT_BASE + 21,
    "nginx-first": PORT_BASE + 22,
    "nginx-second": PORT_BASE + 23,
}

PEERS = ["websockify", "node-ws"]
# The best plain TCP relays: what a relay can do on this machine.
ANCHORS = ["haproxy", "nginx-stream"]
ONE_HOP = ["direct", "socat"] + ANCHORS + ["websockify", "node-ws", "ours"]
TWO_HOPS = ["socat x2", "nginx-stream x2", "ours x2"]
WSS = ["ours tls", "nginx+ours"]
EVENTS = ["ours", "ours+events"]
PROXY_HEADER = ["ours", "ours+pp"]
AGENT = ["ours", "ours agent"]
NGINX = "/usr/sbin/nginx"
NGINX_STREAM_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"
OPENSSL_CLIENT = "openssl s_client -brief"

# What each target needs installed, beyond our own binaries.
TOOLS = {"socat": ["socat"], "socat x2": ["socat"], "websockify": ["websockify"],
         "haproxy": ["haproxy"], "nginx-stream": [NGINX, NGINX_STREAM_MODULE],
         "node-ws": ["node", "npm"], "nginx-stream x2": [NGINX, NGINX_STREAM_MODULE], "ours tls": ["openssl"], "ours+events": ["curl"], "nginx+ours": ["openssl", NGINX]}


def log(message):
    print(message, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# Core sets: which CPUs the load tool's client side, the relay under test and the backend run on.


def parse_cores(text):
    """A CPU list as taskset takes it ("0-3,8"): the sorted CPU numbers."""
    cores = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cores.update(range(int(first), int(last or first) + 1))
    return sorted(cores)


def cores_text(cores):
    """The CPU list of `cores` in taskset's form, ranges joined: [0, 1, 2, 5] -> "0-2,5"."""
    parts, start = [], None
    for i, core in enumerate(cores):
        if start is None:
            start = core
        if i + 1 == len(cores) or cores[i + 1] != core + 1:
            parts.append(str(start) if start == core else f"{start}-{core}")
            start = None
    return ",".join(parts)


@dataclass
class CoreSets:
    client: list
    relay: list
    backend: list

    @staticmethod
    def choose(client=None, relay=None, backend=None):
        """The sets given, the others from the CPUs this process may run on: four each for three
        disjoint sets when there are twelve or more, a third each from six, else all shared."""
        available = sorted(os.sched_getaffinity(0))
        size = 4 if len(available) >= 12 else len(available) // 3
        if size:
            defaults = [available[i * size:(i + 1) * size] for i in range(3)]
        else:
            defaults = [available] * 3
        sets = CoreSets(*(parse_cores(given) if given else default
                          for given, default in zip((client, relay, backend), defaults)))
        for name, cores in sets.named().items():
            if not cores or not set(cores) <= set(available):
                sys.exit(f"--{name}-cores {cores_text(cores)}: not within the CPUs this process "
                         f"may use ({cores_text(available)})")
        return sets

    def named(self):
        return {"client": self.client, "relay": self.relay, "backend": self.backend}

    def bulk_processes(self):
        """Client processes, and as many backend processes, of the bulk rows with many
        connections: one per core of the smaller set, at most 4."""
        return min(4, len(self.client), len(self.backend))

    def spare(self):
        """The CPUs this process may use that no role has: where a second program of a target
        (an agent) runs."""
        used = set(self.client) | set(self.relay) | set(self.backend)
        return [c for c in sorted(os.sched_getaffinity(0)) if c not in used]

    def both_ends(self):
        """Where a load tool holding both ends in one process runs: both sets."""
        return sorted(set(self.client) | set(self.backend))

    def shared(self):
        sets = list(self.named().values())
        return any(set(a) & set(b) for i, a in enumerate(sets) for b in sets[i + 1:])

    def description(self):
        text = ", ".join(f"{name} {cores_text(cores)}" for name, cores in self.named().items())
        if self.shared():
            return (f"{text} (too few cores for three disjoint sets: the roles share cores, and "
                    f"every figure includes the others' work on them)")
        return text


def pinned(cores, argv):
    return ["taskset", "-c", cores_text(cores)] + argv


def affinity_mask(cores):
    """nginx's worker_cpu_affinity mask of `cores`: one digit per CPU, the highest first."""
    return "".join("1" if c in cores else "0" for c in range(max(cores), -1, -1))


# ---------------------------------------------------------------------------------------------
# Process figures from /proc: CPU of a process and all its descendants (reaped children count
# through cutime/cstime), proportional memory of the same tree.


def descendants(pid):
    children = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return children
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                children += [int(c) for c in f.read().split()]
        except FileNotFoundError:
            pass
    result = list(children)
    for child in children:
        result += descendants(child)
    return result


def stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    return text[text.rindex(")") + 2:].split()


def tree_cpu_seconds(pid):
    fields = stat_fields(pid)
    ticks = sum(int(v) for v in fields[11:15])  # utime stime cutime cstime
    for child in descendants(pid):
        try:
            ticks += sum(int(v) for v in stat_fields(child)[11:13])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return ticks / CLK_TCK


def tree_pss_kib(pid):
    total = 0
    for p in [pid] + descendants(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def wait_for_children(pid, limit=15.0):
    """Per-connection children of forking relays add their CPU to the parent once reaped."""
    deadline = time.monotonic() + limit
    while descendants(pid) and time.monotonic() < deadline:
        time.sleep(0.05)


def wait_for_port(port, limit=10.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on 127.0.0.1:{port}")


# ---------------------------------------------------------------------------------------------
# Targets


@dataclass
class Target:
    name: str
    url: str                      # what the load tool dials
    ws_header: str = "none"       # "tcp": our tunnel's 00 01 opening message
    ca: str = None                # wss://: the certificate the load tool trusts
    forks: bool = False           # one child process per connection, gone after it
    pids: list = field(default_factory=list)  # relay processes whose CPU and memory count
    udp: bool = False
    proxy_header: bool = False    # the tunnel sends its backend a PROXY protocol v2 header

    def cpu(self):
        return sum(tree_cpu_seconds(p) for p in self.pids)

    def threads(self):
        """Threads of each relay process and its children (nginx: master and workers)."""
        return "+".join(str(sum(len(os.listdir(f"/proc/{q}/task")) for q in [p] + descendants(p)))
                        for p in self.pids)

    def settle(self):
        # nginx's workers stay: only per-connection children are waited for.
        if self.forks:
            for p in self.pids:
                wait_for_children(p)

    def pss_kib(self):
        return sum(tree_pss_kib(p) for p in self.pids)


class Relays:
    """Starts every relay once; they serve all rounds and are stopped at the end."""

    def __init__(self, build, work, cores, baseline=None):
        self.build = build
        self.cores = cores
        self.baseline = baseline
        self.work = work
        self.processes = []
        self.targets = {}
        self.ours = None

    def spawn(self, argv, env=None, port=None, cores=None):
        """Starts `argv` on `cores` (the relay set unless given); taskset runs it in its place, so
        the pid is the program's."""
        out = open(self.work / f"{Path(argv[0]).name}-{len(self.processes)}.log", "w")
        process = subprocess.Popen(pinned(cores or self.cores.relay, argv), stdout=out, stderr=subprocess.STDOUT, cwd=ROOT,
                                   env={**os.environ, **(env or {})}, start_new_session=True)
        self.processes.append(process)
        if port is not None:
            wait_for_port(port)
        return process.pid

    def start_tunnel(self, build, api, endpoint, tls=None, remote=None):
        """quarl-tunnel of `build` with one tunnel added through its API; its pid and URL. With
        `tls` (certificate and key files) the process and its tunnel serve wss:// themselves;
        `remote` adds to the record's remote part."""
        env = {"QUARL_API_ADDR": f"127.0.0.1:{PORTS[api]}", "QUARL_MODE": "release",
               "QUARL_THREADS": str(len(self.cores.relay))}
        local = {"host": "127.0.0.1", "port": PORTS[endpoint], "path": "bench"}
        if tls:
            env |= {"QUARL_TLS_CERT": str(tls[0]), "QUARL_TLS_KEY": str(tls[1])}
            local["tls"] = True
        server = self.spawn([str(build / "src/server/quarl-tunnel")], env=env, port=PORTS[api])
        record = {"local": local, "remote": {"host": "127.0.0.1", "port": BACKEND, **(remote or {})}}
        request = urllib.request.Request(f"http://127.0.0.1:{PORTS[api]}/server/add",
                                         data=json.dumps(record).encode(),
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as reply:
            if reply.status != 200:
                raise RuntimeError(f"adding the tunnel failed: {reply.status}")
        wait_for_port(PORTS[endpoint])
        scheme = "wss" if tls else "ws"
        return server, f"{scheme}://127.0.0.1:{PORTS[endpoint]}/bench"

    def start(self, names):
        """Starts the relays of the named targets and whatever they stand on."""
        for name in names:
            if name not in self.targets:
                self.targets[name] = getattr(self, "start_" + name.replace(" ", "_")
                                             .replace("+", "_").replace("-", "_"))()

    def nginx_workers(self):
        """One nginx worker per core of the relay set, each bound to one of them."""
        return {"workers": len(self.cores.relay), "mask": affinity_mask(self.cores.relay)}

    def start_direct(self):
        return Target("direct", f"tcp://127.0.0.1:{BACKEND}")

    def socat(self, port, to):
        opts = "bind=127.0.0.1,reuseaddr,fork,backlog=1024"
        return self.spawn(["socat", "-b", "65536", f"TCP-LISTEN:{port},{opts}", to], port=port)

    def start_socat(self):
        pid = self.socat(PORTS["socat"], f"TCP:127.0.0.1:{BACKEND}")
        return Target("socat", f"tcp://127.0.0.1:{PORTS['socat']}", pids=[pid], forks=True)

    def start_haproxy(self):
        config = self.work / "haproxy.cfg"
        relay = self.cores.relay
        config.write_text(HAPROXY_CONFIG.format(port=PORTS["haproxy"], backend=BACKEND,
                                                maxconn=IDLE_MAX + 20, threads=len(relay),
                                                cores=cores_text(relay)))
        pid = self.spawn(["haproxy", "-db", "-f", str(config)], port=PORTS["haproxy"])
        return Target("haproxy", f"tcp://127.0.0.1:{PORTS['haproxy']}", pids=[pid])

    def nginx_stream(self, name, hops):
        """nginx's stream proxy relaying each (port, to) of `hops`, its workers on the relay set;
        its pid."""
        prefix = self.work / name
        (prefix / "logs").mkdir(parents=True, exist_ok=True)
        config = prefix / "nginx.conf"
        config.write_text(NGINX_STREAM_CONFIG.format(
            prefix=prefix, module=NGINX_STREAM_MODULE, **self.nginx_workers(),
            hops="".join(NGINX_STREAM_HOP.format(port=port, to=to) for port, to in hops)))
        return self.spawn([NGINX, "-p", str(prefix), "-c", str(config),
                           "-e", str(prefix / "logs/error.log")], port=hops[0][0])

    def start_nginx_stream(self):
        pid = self.nginx_stream("nginx-stream", [(PORTS["nginx-stream"], BACKEND)])
        return Target("nginx-stream", f"tcp://127.0.0.1:{PORTS['nginx-stream']}", pids=[pid])

    def start_nginx_stream_x2(self):
        """Two nginx stream hops chained in one nginx (its workers on the relay set): the plain
        relays' two-hop figure beside quarl-client + quarl-tunnel."""
        pid = self.nginx_stream("nginx-stream-x2", [(PORTS["nginx-first"], PORTS["nginx-second"]),
                                                    (PORTS["nginx-second"], BACKEND)])
        return Target("nginx-stream x2", f"tcp://127.0.0.1:{PORTS['nginx-first']}", pids=[pid])

    def start_websockify(self):
        pid = self.spawn(["websockify", f"127.0.0.1:{PORTS['websockify']}", f"127.0.0.1:{BACKEND}"],
                         port=PORTS["websockify"])
        return Target("websockify", f"ws://127.0.0.1:{PORTS['websockify']}/", pids=[pid],
                      forks=True)

    def start_node_ws(self):
        peers = ROOT / "bench" / "peers"
        if not (peers / "node_modules" / "ws").is_dir():
            subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--silent"], cwd=peers, check=True)
        pid = self.spawn(["node", str(peers / "ws_relay.mjs"), str(PORTS["node-ws"]), str(BACKEND)],
                         port=PORTS["node-ws"])
        return Target("node-ws", f"ws://127.0.0.1:{PORTS['node-ws']}/", pids=[pid])

    def ours_server(self):
        """The plain quarl-tunnel that ours, ours x2 and nginx+ours share: its pid and URL."""
        if self.ours is None:
            self.ours = self.start_tunnel(self.build, "api", "ours")
        return self.ours

    def start_ours(self):
        server, url = self.ours_server()
        return Target("ours", url, ws_header="tcp", pids=[server], udp=True)

    def start_before(self):
        before, url = self.start_tunnel(self.baseline, "api-before", "before")
        return Target("before", url, ws_header="tcp", pids=[before], udp=True)

    def start_ours_x2(self):
        server, url = self.ours_server()
        client = self.spawn([str(self.build / "src/client/quarl-client"), "-q", "-L",
                             f"tcp://127.0.0.1:{PORTS['client']}={url}"], port=PORTS["client"],
                            env={"QUARL_THREADS": str(len(self.cores.relay))})
        return Target("ours x2", f"tcp://127.0.0.1:{PORTS['client']}", pids=[client, server])

    def start_socat_x2(self):
        second = self.socat(PORTS["socat-second"], f"TCP:127.0.0.1:{BACKEND}")
        first = self.socat(PORTS["socat-first"], f"TCP:127.0.0.1:{PORTS['socat-second']}")
        return Target("socat x2", f"tcp://127.0.0.1:{PORTS['socat-first']}", pids=[first, second],
                      forks=True)

    def certificate(self):
        """A self-signed EC P-256 certificate for 127.0.0.1, made once: certificate and key."""
        cert, key = self.work / "cert.pem", self.work / "key.pem"
        if not cert.exists():
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec",
                            "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                            "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                            "-keyout", str(key), "-out", str(cert)],
                           check=True, capture_output=True)
        return cert, key

    def start_ours_events(self):
        """A second plain quarl-tunnel with one subscriber reading its event stream throughout."""
        server, url = self.start_tunnel(self.build, "api-events", "ours-events")
        self.spawn(["curl", "-sN", "-o", "/dev/null", f"http://127.0.0.1:{PORTS['api-events']}/events"],
                   cores=self.cores.client)
        return Target("ours+events", url, ws_header="tcp", pids=[server])

    def start_ours_pp(self):
        """A second plain quarl-tunnel whose tunnel sends its backend a PROXY protocol v2 header."""
        server, url = self.start_tunnel(self.build, "api-pp", "ours-pp",
                                        remote={"proxy_protocol": "v2"})
        return Target("ours+pp", url, ws_header="tcp", pids=[server], udp=True, proxy_header=True)

    def start_ours_agent(self):
        """A second quarl-tunnel whose tunnel's backend is its agent: quarl-client -R on the cores
        left over (else the backend's), next to the backend it reaches."""
        # AGENT_SPARES: the data connections the agent keeps open ahead (0: one per relay, asked
        # for when the relay comes), for comparing the two.
        env = {"QUARL_API_ADDR": f"127.0.0.1:{PORTS['api-agent']}", "QUARL_MODE": "release",
               "QUARL_THREADS": str(len(self.cores.relay)),
               "QUARL_AGENT_SPARES": os.environ.get("AGENT_SPARES", "1")}
        api = f"http://127.0.0.1:{PORTS['api-agent']}"
        server = self.spawn([str(self.build / "src/server/quarl-tunnel")], env=env,
                            port=PORTS["api-agent"])
        record = {"local": {"host": "127.0.0.1", "port": PORTS["ours-agent"], "path": "bench"},
                  "remote": {"agent": True}}
        added = json.loads(urllib.request.urlopen(urllib.request.Request(
            f"{api}/server/add?reply=record", data=json.dumps(record).encode(),
            headers={"Content-Type": "application/json"}), timeout=10).read())
        tunnel = added["data"]["id"]
        minted = json.loads(urllib.request.urlopen(urllib.request.Request(
            f"{api}/server/auth/mint/{tunnel}?for=agent", data=b"", method="POST"),
            timeout=10).read())
        token = self.work / "agent.token"
        token.write_text(minted["data"]["token"] + "\n")
        url = f"ws://127.0.0.1:{PORTS['ours-agent']}/bench"
        agent_cores = self.cores.spare() or self.cores.backend
        agent = self.spawn([str(self.build / "src/client/quarl-client"), "-q", "--agent-token-file",
                            str(token), "-R", f"{url}=127.0.0.1:{BACKEND}"], cores=agent_cores,
                           env={"QUARL_THREADS": str(len(agent_cores))})
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with urllib.request.urlopen(f"{api}/server/agents/{tunnel}", timeout=5) as reply:
                if json.loads(reply.read()):
                    break
            time.sleep(0.05)
        else:
            raise RuntimeError("the agent did not connect")
        return Target("ours agent", url, ws_header="tcp", pids=[server, agent])

    def start_ours_tls(self):
        cert, key = self.certificate()
        server, url = self.start_tunnel(self.build, "api-tls", "ours-tls", tls=(cert, key))
        return Target("ours tls", url, ws_header="tcp", ca=str(cert), pids=[server])

    def start_nginx_ours(self):
        cert, key = self.certificate()
        server, url = self.ours_server()
        prefix = self.work / "nginx"
        (prefix / "logs").mkdir(parents=True, exist_ok=True)
        config = prefix / "nginx.conf"
        config.write_text(NGINX_CONFIG.format(prefix=prefix, port=PORTS["nginx"], cert=cert, key=key,
                                              upstream=PORTS["ours"], **self.nginx_workers()))
        pid = self.spawn([NGINX, "-p", str(prefix), "-c", str(config),
                          "-e", str(prefix / "logs/error.log")], port=PORTS["nginx"])
        return Target("nginx+ours", f"wss://127.0.0.1:{PORTS['nginx']}/bench", ws_header="tcp",
                      ca=str(cert), pids=[pid, server])

    def tls_session(self, target):
        """What a TLS target negotiates with an OpenSSL client, e.g. "TLSv1.3
        TLS_AES_256_GCM_SHA384 X25519"; a certificate the client cannot verify stops the suite."""
        port = target.url.split(":")[2].split("/")[0]
        err = subprocess.run(OPENSSL_CLIENT.split() + ["-connect", f"127.0.0.1:{port}",
                                                       "-CAfile", target.ca],
                             input="", capture_output=True, text=True, timeout=20).stderr
        fields = dict(line.split(": ", 1) for line in err.splitlines() if ": " in line)
        if fields.get("Verification") != "OK":
            raise RuntimeError(f"{target.name}: TLS session not verified:\n{err}")
        return " ".join(fields.get(k, "?").split(",")[0]
                        for k in ("Protocol version", "Ciphersuite", "Server Temp Key"))

    def restart(self, name):
        """The relay processes of target `name` stopped and started again, for a row whose figure
        is the growth of the relay's memory: a relay keeps what earlier connections freed and
        would hide it. Targets that share a process (ours x2, nginx+ours) get the new one."""
        old = self.targets.pop(name)
        stopping = [p for p in self.processes if p.pid in old.pids]
        self.stop(stopping)
        self.processes = [p for p in self.processes if p not in stopping]
        if self.ours and self.ours[0] in old.pids:
            self.ours = None
        self.start([name])
        renamed = dict(zip(old.pids, self.targets[name].pids))
        for target in self.targets.values():
            target.pids = [renamed.get(p, p) for p in target.pids]

    def stop(self, processes=None):
        processes = self.processes if processes is None else processes
        for process in processes:
            try:
                os.killpg(process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for process in processes:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)


# nginx in the foreground (its master and workers in the process group the suite stops), ending
# TLS 1.2/1.3 with the suite's certificate and passing the WebSocket upgrade through unbuffered to
# a plain quarl-tunnel endpoint. One worker per core of the relay set, bound to it: quarl-tunnel
# runs one event loop per core too.
NGINX_CONFIG = """
daemon off;
master_process on;
worker_processes {workers};
worker_cpu_affinity auto {mask};
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {prefix}/client_body;
  proxy_temp_path {prefix}/proxy;
  fastcgi_temp_path {prefix}/fastcgi;
  uwsgi_temp_path {prefix}/uwsgi;
  scgi_temp_path {prefix}/scgi;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.2 TLSv1.3;
    location / {{
      proxy_pass http://127.0.0.1:{upstream};
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection "upgrade";
      proxy_buffering off;
      proxy_read_timeout 1h;
      proxy_send_timeout 1h;
    }}
  }}
}}
"""


# HAProxy in the foreground, one process with a thread per core of the relay set, each bound to
# one of them, plain TCP with
# kernel splicing where it judges it worth it. Room for every connection the idle row holds (a
# proxy's own default is far lower); what the descriptor limit leaves beside them goes to the
# splice pipes (two descriptors each), enough for one per connection of the 64-connection rows.
HAPROXY_CONFIG = """
global
  log stderr format raw local0 emerg
  maxconn {maxconn}
  maxpipes 64
  nbthread {threads}
  cpu-map auto:1/1-{threads} {cores}
defaults
  mode tcp
  maxconn {maxconn}
  option splice-auto
  timeout connect 10s
  timeout client 1h
  timeout server 1h
listen relay
  bind 127.0.0.1:{port}
  server backend 127.0.0.1:{backend}
"""

# nginx's stream proxy (Debian's libnginx-mod-stream), one worker per core of the relay set, bound
# to it; each worker may hold every connection the descriptor limit allows. One server block per
# hop (NGINX_STREAM_HOP).
NGINX_STREAM_CONFIG = """
load_module {module};
daemon off;
master_process on;
worker_processes {workers};
worker_cpu_affinity auto {mask};
worker_rlimit_nofile 20000;
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log warn;
events {{ worker_connections 20000; }}
stream {{
{hops}}}
"""

NGINX_STREAM_HOP = """  server {{
    listen 127.0.0.1:{port} backlog=1024;
    proxy_pass 127.0.0.1:{to};
    proxy_timeout 1h;
  }}
"""


# ---------------------------------------------------------------------------------------------
# Load shapes: (row key, shape, connections, extra load-tool arguments, targets)


@dataclass
class Shape:
    key: str
    shape: str
    connections: int
    args: list
    targets: list
    # Client processes sharing the connections (and as many backend processes); None: the bulk
    # rows of many connections get one per client core, every other row one.
    clients: int = None


def shapes(quick):
    scale = 4 if quick else 1
    # Long enough for a relay on several cores to be measured in many CPU-clock ticks.
    one = str((1 << 30) // scale)
    each = str((32 << 20) // scale)
    seconds = "2" if quick else "4"
    idle = "2000" if quick else os.environ.get("IDLE_CONNECTIONS", str(IDLE_MAX))
    return [
        Shape("upload N=1", "upload", 1, ["--bytes", one], ONE_HOP),
        Shape("download N=1", "download", 1, ["--bytes", one], ONE_HOP),
        Shape("upload N=64", "upload", 64, ["--bytes", each], ONE_HOP),
        Shape("download N=64", "download", 64, ["--bytes", each], ONE_HOP),
        Shape("echo N=1", "echo", 1, ["--message-size", "64", "--duration", seconds], ONE_HOP),
        Shape("echo N=100", "echo", 100, ["--message-size", "64", "--duration", seconds], ONE_HOP),
        Shape("setup", "setup", 16, ["--duration", seconds], ONE_HOP),
        Shape("setup K=1", "setup", 1, ["--duration", seconds], ONE_HOP),
        # One load-tool process making WebSocket set-ups runs out of its core before a relay on
        # four does: the same 16 in flight from four client processes.
        Shape("setup 4 clients", "setup", 16, ["--duration", seconds], ONE_HOP, clients=4),
        Shape("idle 1000", "idle", 1000, ["--hold", "3"], ONE_HOP[1:]),
        Shape("idle", "idle", int(idle), ["--hold", "3"], ONE_HOP[1:]),
        Shape("udp 64 B", "udp", 10, ["--message-size", "64", "--rate", "50000", "--duration", seconds],
              ["ours"]),
        Shape("udp 1400 B", "udp", 10,
              ["--message-size", "1400", "--rate", "50000", "--duration", seconds], ["ours"]),
        Shape("two hops upload N=1", "upload", 1, ["--bytes", one], TWO_HOPS),
        Shape("two hops download N=1", "download", 1, ["--bytes", one], TWO_HOPS),
        Shape("two hops upload N=64", "upload", 64, ["--bytes", each], TWO_HOPS),
        Shape("two hops download N=64", "download", 64, ["--bytes", each], TWO_HOPS),
        Shape("two hops echo N=1", "echo", 1, ["--message-size", "64", "--duration", seconds],
              TWO_HOPS),
        Shape("wss upload N=1", "upload", 1, ["--bytes", one], WSS),
        Shape("wss download N=1", "download", 1, ["--bytes", one], WSS),
        Shape("wss upload N=64", "upload", 64, ["--bytes", each], WSS),
        Shape("wss download N=64", "download", 64, ["--bytes", each], WSS),
        Shape("events echo N=1", "echo", 1, ["--message-size", "64", "--duration", seconds], EVENTS),
        Shape("events echo N=100", "echo", 100, ["--message-size", "64", "--duration", seconds],
              EVENTS),
        Shape("events setup", "setup", 16, ["--duration", seconds], EVENTS),
        Shape("pp upload N=1", "upload", 1, ["--bytes", one], PROXY_HEADER),
        Shape("pp echo N=100", "echo", 100, ["--message-size", "64", "--duration", seconds],
              PROXY_HEADER),
        Shape("pp setup", "setup", 16, ["--duration", seconds], PROXY_HEADER),
        Shape("agent upload N=1", "upload", 1, ["--bytes", one], AGENT),
        Shape("agent download N=1", "download", 1, ["--bytes", one], AGENT),
        Shape("agent upload N=64", "upload", 64, ["--bytes", each], AGENT),
        Shape("agent echo N=1", "echo", 1, ["--message-size", "64", "--duration", seconds], AGENT),
        Shape("agent setup", "setup", 16, ["--duration", seconds], AGENT),
        Shape("agent setup K=1", "setup", 1, ["--duration", seconds], AGENT),
        Shape("pp udp 64 B", "udp", 10,
              ["--message-size", "64", "--rate", "50000", "--duration", seconds], PROXY_HEADER),
    ]


# Forking relays start one process per connection: hold fewer idle connections through them and
# report memory per connection, which is what the row compares. websockify waits with select(),
# which fails once a descriptor number passes 1023.
IDLE_LIMITS = {"socat": 1000, "websockify": 500}
# The most relayed connections this machine's limit of 20,000 descriptors leaves room for: the
# load tool holds both ends of each (client and backend), two descriptors per connection.
IDLE_MAX = 9900


def parse_line(line):
    return {k: v for k, v in (part.split("=", 1) for part in line.split() if "=" in part)}


def start_backend(argv, cores):
    """The load tool's backend end on the backend cores, once it listens. Bounded: it ends itself
    after its --timeout if nothing stops it."""
    process = subprocess.Popen(pinned(cores.backend, argv + ["--role", "backend", "--timeout", "300"]),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    ready = process.stdout.readline()
    if not ready.startswith("ready backend"):
        process.kill()
        raise RuntimeError(f"load tool backend: {ready!r} {process.stderr.read()}")
    return process


def stop_backend(process):
    """Stops the backend end; what it wrote to standard error. A backend that found a wrong byte
    has ended by itself, with a status other than the one SIGTERM leaves."""
    if process.poll() is None:
        process.terminate()
    _, err = process.communicate(timeout=10)
    return err


def run_shards(argv, connections, shards):
    """`shards` client processes at once, each with its share of the connections; their figures
    as one line: bytes and CPU summed, the time of the slowest."""
    share = argv.copy()
    share[share.index("--connections") + 1] = str(connections // shards)
    processes = [subprocess.Popen(share, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for _ in range(shards)]
    outputs = [process.communicate(timeout=240) for process in processes]
    status = next((p.returncode for p in processes if p.returncode != 0), 0)
    err = "".join(e for _, e in outputs)
    if status != 0:
        return [], err, status
    parts = [parse_line(out.splitlines()[-1]) for out, _ in outputs]
    seconds = max(float(f["seconds"]) for f in parts)
    if parts[0]["shape"] == "setup":
        # The processes run the same load: the median of their medians, the worst of their p99s.
        setups = sum(int(f["setups"]) for f in parts)
        line = (f"shape=setup connections={connections} client_processes={shards} "
                f"setups={setups} seconds={seconds:.4f} setups_per_second={setups / seconds:.0f} "
                f"p50_us={statistics.median(float(f['p50_us']) for f in parts):.1f} "
                f"p99_us={max(float(f['p99_us']) for f in parts):.1f} "
                f"load_cpu_seconds={sum(float(f['load_cpu_seconds']) for f in parts):.3f}")
        return [line], err, status
    total = sum(int(f["bytes"]) for f in parts)
    line = (f"shape={parts[0]['shape']} connections={connections} client_processes={shards} "
            f"bytes={total} seconds={seconds:.4f} bytes_per_second={total / seconds:.0f} "
            f"load_cpu_seconds={sum(float(f['load_cpu_seconds']) for f in parts):.3f}")
    return [line], err, status


def run_load(load, target, shape, cores):
    connections = shape.connections
    if shape.shape == "idle" and target.name in IDLE_LIMITS:
        connections = min(connections, IDLE_LIMITS[target.name])
    argv = [str(load), "--target", target.url, "--shape", shape.shape,
            "--connections", str(connections), "--backend-port", str(BACKEND)] + shape.args
    if target.url.startswith(("ws://", "wss://")):
        argv += ["--ws-header", target.ws_header]
    if target.ca:
        argv += ["--ca", target.ca]
    if target.proxy_header:
        argv += ["--backend-proxy-header", "v2"]
    if target.name == "websockify":
        # It accepts only a few dozen connections a second; more at once run into the dial time-out.
        argv += ["--connect-parallel", "50"]

    split = shape.shape != "udp"
    # One load-tool thread checking 64 streams is slower than the relays: the bulk rows with many
    # connections share them among one client process per client core and as many backend
    # processes sharing the port (at most 4 of each).
    shards = cores.bulk_processes() if split and shape.shape in ("upload", "download") else 1
    if split and shape.clients:
        shards = min(shape.clients, cores.bulk_processes())
    if connections % shards or connections < 2 * shards:
        shards = 1
    backends = []
    try:
        for _ in range(shards if split else 0):
            backends.append(start_backend(argv, cores))
        argv = pinned(cores.client if split else cores.both_ends(),
                      argv + ["--timeout", "180"] + (["--role", "client"] if split else []))

        target.settle()
        cpu_before = target.cpu()
        pss_before = target.pss_kib()
        if shape.shape == "idle":
            process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            ready = process.stdout.readline()
            if not ready.startswith("ready"):
                process.kill()
                raise RuntimeError(f"{target.name} idle: {ready!r} {process.stderr.read()}")
            time.sleep(1)
            pss_held = target.pss_kib()
            out, err = process.communicate(timeout=240)
            lines = [ready] + out.splitlines()
            status = process.returncode
        elif shards > 1:
            lines, err, status = run_shards(argv, connections, shards)
        else:
            done = subprocess.run(argv, capture_output=True, text=True, timeout=240)
            lines, err, status = done.stdout.splitlines(), done.stderr, done.returncode
        for backend in backends:
            err += stop_backend(backend)
            status = status or (0 if backend.returncode == -signal.SIGTERM else 1)
        if status != 0:
            raise RuntimeError(f"load run failed: {target.name} {shape.key}: {' '.join(argv)}\n{err}")
    finally:
        # A failed run leaves no backend behind, which would share the port with the next run's.
        for backend in backends:
            if backend.poll() is None:
                backend.kill()
                backend.wait()
    target.settle()
    figures = parse_line(lines[-1])
    figures["relay_cpu_seconds"] = target.cpu() - cpu_before if target.pids else None
    if shape.shape == "idle":
        figures["kib_per_connection"] = (pss_held - pss_before) / connections
    return figures


# ---------------------------------------------------------------------------------------------
# Metrics per row: (label, unit, function of the figures, higher is better)


def per_gb(f):
    cpu = f.get("relay_cpu_seconds")
    return None if cpu is None else cpu / (float(f["bytes"]) / 1e9)


def per_second_percent(key):
    """CPU seconds of `key` per second of the run, in per cent of one core."""
    def value(f):
        cpu = f.get(key)
        return None if cpu is None else 100 * float(cpu) / float(f["seconds"])
    return value


def per_setup_us(f):
    cpu = f.get("relay_cpu_seconds")
    return None if cpu is None else 1e6 * cpu / float(f["setups"])


def metrics_for(shape):
    if shape.shape in ("upload", "download"):
        return [("MB/s", lambda f: float(f["bytes_per_second"]) / 1e6, True),
                ("relay CPU s/GB", per_gb, False),
                ("relay CPU %", per_second_percent("relay_cpu_seconds"), False),
                ("load tool CPU %", per_second_percent("load_cpu_seconds"), False)]
    if shape.shape == "echo":
        return [("round trips/s", lambda f: float(f["round_trips_per_second"]), True),
                ("p50 µs", lambda f: float(f["p50_us"]), False),
                ("p99 µs", lambda f: float(f["p99_us"]), False),
                ("p99.9 µs", lambda f: float(f["p999_us"]), False)]
    if shape.shape == "setup":
        return [("set-ups/s", lambda f: float(f["setups_per_second"]), True),
                ("relay CPU µs per set-up", per_setup_us, False),
                ("p50 µs", lambda f: float(f["p50_us"]), False),
                ("p99 µs", lambda f: float(f["p99_us"]), False),
                ("load tool CPU %", per_second_percent("load_cpu_seconds"), False)]
    if shape.shape == "idle":
        return [("KiB per connection", lambda f: f["kib_per_connection"], False)]
    return [("datagrams/s back", lambda f: float(f["datagrams_per_second"]), True),
            ("lost", lambda f: float(f["lost"]), False),
            ("altered", lambda f: float(f["altered"]), False)]


def fmt_value(v):
    if v is None:
        return "–"
    if abs(v) >= 100:
        return f"{v:,.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def ratio(a, b):
    if a is None or b is None or b == 0:
        return "–"
    return f"{a / b:.2f}"


def median_or_none(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


# ---------------------------------------------------------------------------------------------


def machine_description(cores):
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    return (f"{os.cpu_count()} cores ({model}), {memory:.0f} GiB, Linux {platform.release()}; "
            f"cores by role: {cores.description()}; the load tool's client end on the client "
            f"cores and its backend, a process of its own, on the backend cores (the bulk rows "
            f"of 64 connections: {cores.bulk_processes()} client processes of "
            f"{64 // cores.bulk_processes()} and as many backend processes sharing the port; udp rows: one process for both ends, on both sets); nginx "
            f"`worker_processes {len(cores.relay)}` with `worker_cpu_affinity`, HAProxy "
            f"`nbthread {len(cores.relay)}` with `cpu-map`, quarl-tunnel and quarl-client with "
            f"`QUARL_THREADS={len(cores.relay)}`, all under `taskset -c {cores_text(cores.relay)}`")


def load_average():
    return " ".join(f"{v:.2f}" for v in os.getloadavg())


def tool_version(argv):
    """The first line a tool prints about itself."""
    try:
        out = subprocess.run(argv, capture_output=True, text=True, timeout=10)
        return (out.stdout or out.stderr).strip().splitlines()[0]
    except (OSError, IndexError):
        return "?"


def tool_versions():
    first_line = tool_version
    ws = json.loads((ROOT / "bench/peers/package.json").read_text())["dependencies"]["ws"]
    return {
        "socat": first_line(["sh", "-c", "socat -V | grep 'socat version'"]),
        "websockify": first_line(["sh", "-c", "dpkg-query -W -f='${Version}' websockify"]),
        "haproxy": first_line(["sh", "-c", "haproxy -v | head -1 | cut -d' ' -f3"]),
        "nginx": tool_version([NGINX, "-v"]).removeprefix("nginx version: "),
        "node": first_line(["node", "--version"]),
        "ws": ws,
    }


# One colour per target, the same in both panels.
COLOURS = {"direct": "#7f7f7f", "socat": "#1f77b4", "haproxy": "#8c564b", "nginx-stream": "#e377c2", "websockify": "#9467bd", "node-ws": "#ff7f0e",
           "ours": "#2ca02c", "socat x2": "#aec7e8", "ours x2": "#98df8a", "before": "#bcbd22",
           "ours tls": "#006400", "nginx+ours": "#d62728", "nginx-stream x2": "#f7b6d2",
           "ours agent": "#17becf"}


def write_chart(rows, medians, path, work):
    """Throughput and relay CPU per GB of the bulk rows, one bar per target."""
    bulk = [s for s in rows if s.shape in ("upload", "download")]
    if not bulk:
        return
    panels = []
    for metric, label in (("MB/s", "MB/s (higher is better)"),
                          ("relay CPU s/GB", "relay CPU seconds per GB (lower is better)")):
        names = [n for n in ONE_HOP + ["before"] + TWO_HOPS + WSS
                 if any(medians.get((s.key, n, metric)) is not None for s in bulk)]
        data = work / f"chart-{len(panels)}.dat"
        with open(data, "w") as f:
            f.write('"row" ' + " ".join(f'"{n}"' for n in names) + "\n")
            for s in bulk:
                values = [medians.get((s.key, n, metric)) for n in names]
                f.write(f'"{s.key}" ' + " ".join("?" if v is None else f"{v:.4f}" for v in values) + "\n")
        series = ", ".join(
            f'"{data}" using {i + 2}{":xtic(1)" if i == 0 else ""} title "{n}" lc rgb "{COLOURS[n]}"'
            for i, n in enumerate(names))
        panels.append(f'set ylabel "{label}"\nplot {series}')
    script = "\n".join([
        f'set terminal pngcairo size 1700,900 font "sans,10"',
        f'set output "{path}"',
        'set multiplot layout 2,1 title "quarl-tunnel and peers on loopback, medians"',
        'set datafile missing "?"',
        "set style data histograms",
        "set style histogram clustered gap 1",
        "set style fill solid 0.9 border -1",
        "set key outside right top noenhanced",
        "set xtics noenhanced",
        "set grid ytics",
        "set yrange [0:*]",
    ] + panels + ["unset multiplot"])
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def targets_check(medians):
    def m(row, target, metric):
        return medians.get((row, target, metric))

    def best_peer(row, metric, higher):
        values = [m(row, p, metric) for p in PEERS if m(row, p, metric) is not None]
        return (max if higher else min)(values) if values else None

    checks = []

    def check(text, ok):
        checks.append(f"- {'met' if ok else '**not met**'}: {text}")

    for row in ("upload N=1", "download N=64"):
        ours, best = m(row, "ours", "MB/s"), best_peer(row, "MB/s", True)
        check(f"{row}: ours {ratio(ours, best)}× the best peer's bytes/s (≥ 1.5)",
              ours and best and ours >= 1.5 * best)
        ours, best = m(row, "ours", "relay CPU s/GB"), best_peer(row, "relay CPU s/GB", False)
        check(f"{row}: ours {ratio(ours, best)}× the best peer's CPU per GB (≤ 0.6)",
              ours and best and ours <= 0.6 * best)
    ours, best = m("echo N=100", "ours", "p99 µs"), best_peer("echo N=100", "p99 µs", False)
    check(f"echo N=100: ours p99 {ratio(ours, best)}× the best peer's (≤ 1)", ours and best and ours <= best)
    ours, best = m("echo N=100", "ours", "round trips/s"), best_peer("echo N=100", "round trips/s", True)
    check(f"echo N=100: ours {ratio(ours, best)}× the best peer's round trips/s (≥ 1.3)",
          ours and best and ours >= 1.3 * best)
    ours, best = m("setup", "ours", "set-ups/s"), best_peer("setup", "set-ups/s", True)
    check(f"set-up rate: ours {ratio(ours, best)}× the best peer's (≥ 1.5)", ours and best and ours >= 1.5 * best)
    for row in ("two hops upload N=1", "two hops download N=1"):
        ours, socat = m(row, "ours x2", "MB/s"), m(row, "socat x2", "MB/s")
        check(f"{row}: quarl-client + quarl-tunnel {ratio(ours, socat)}× two chained socats (≥ 1.2)",
              ours and socat and ours >= 1.2 * socat)
    # Beside the plain relays: on download nothing (no unmasking) keeps a WebSocket relay behind.
    for row in ("download N=1", "download N=64"):
        ours = m(row, "ours", "relay CPU s/GB")
        nginx, node = m(row, "nginx-stream", "relay CPU s/GB"), m(row, "node-ws", "relay CPU s/GB")
        check(f"{row}: ours {ratio(ours, nginx)}× nginx-stream's CPU per GB (≤ 0.75)",
              ours and nginx and ours <= 0.75 * nginx)
        check(f"{row}: ours {ratio(ours, node)}× node-ws's CPU per GB (≤ 0.5)",
              ours and node and ours <= 0.5 * node)
    ours = m("download N=64", "ours", "MB/s")
    for anchor, at_least in (("nginx-stream", 1), ("haproxy", 1), ("node-ws", 1.2)):
        other = m("download N=64", anchor, "MB/s")
        check(f"download N=64: ours {ratio(ours, other)}× {anchor}'s bytes/s (≥ {at_least})",
              ours and other and ours >= at_least * other)
    for row in ("idle 1000", "idle"):
        ours = m(row, "ours", "KiB per connection")
        check(f"{row}: ours {fmt_value(ours)} KiB per connection held (≤ 4)", ours is not None and ours <= 4)
    for row in ("udp 64 B", "udp 1400 B"):
        lost, altered = m(row, "ours", "lost"), m(row, "ours", "altered")
        check(f"{row} at 50,000 datagrams/s: {fmt_value(lost)} lost, {fmt_value(altered)} altered (0 and 0)",
              lost == 0 and altered == 0)
    return checks


def render_wss(rows, medians, sessions):
    """The wss rows: ours ending TLS itself beside nginx ending it in front of ours."""
    seen = "; ".join(f"{name}: {session}" for name, session in sessions.items()) or "not recorded"
    lines = ["", "## wss: our TLS beside nginx in front", "",
             "`ours tls`: quarl-tunnel with `QUARL_TLS_CERT`/`QUARL_TLS_KEY` and a `\"tls\":true` "
             f"tunnel; `nginx+ours`: {tool_version([NGINX, '-v']).removeprefix('nginx version: ')} "
             "(one worker per core of the relay set, as quarl-tunnel runs one event loop per "
             "core) ending TLS and proxying the "
             "upgrade unbuffered to a plain quarl-tunnel endpoint. The same self-signed EC P-256 "
             f"certificate; {tool_version(['openssl', 'version']).split(' (')[0]}. Negotiated "
             f"({OPENSSL_CLIENT}): "
             f"{seen}. CPU per GB counts every process of the target (nginx master and workers "
             "plus quarl-tunnel; quarl-tunnel alone), not the load tool's.", "",
             "| row | metric | ours tls | nginx+ours | ours tls / nginx+ours |", "|---|---|---|---|---|"]
    checks = []
    for s in rows:
        for label, _, higher in metrics_for(s):
            ours, nginx = medians.get((s.key, "ours tls", label)), medians.get((s.key, "nginx+ours", label))
            lines.append(f"| {s.key} | {label} | {fmt_value(ours)} | {fmt_value(nginx)} | "
                         f"{ratio(ours, nginx)} |")
            if ours is None or nginx is None:
                continue
            if higher:
                checks.append((f"{s.key}: ours tls {ratio(ours, nginx)}× nginx+ours's bytes/s (≥ 1.2)",
                               ours >= 1.2 * nginx))
            else:
                checks.append((f"{s.key}: ours tls {ratio(ours, nginx)}× nginx+ours's CPU per GB (≤ 0.8)",
                               ours <= 0.8 * nginx))
    lines += ["", "Targets:", ""]
    lines += [f"- {'met' if ok else '**not met**'}: {text}" for text, ok in checks]
    return lines


def pair_table(rows, medians, first, second, headings):
    """Two targets side by side on every metric of `rows` that either has, with their ratio."""
    one, other = headings
    lines = [f"| row | metric | {one} | {other} | {other} / {one} |", "|---|---|---|---|---|"]
    for s in rows:
        for label, _, _ in metrics_for(s):
            a, b = medians.get((s.key, first, label)), medians.get((s.key, second, label))
            if a is not None or b is not None:
                lines.append(f"| {s.key} | {label} | {fmt_value(a)} | {fmt_value(b)} | {ratio(b, a)} |")
    return lines


def render_events(rows, medians):
    """The cost of one event-stream subscriber: the same build with and without one."""
    return ["", "## With an event subscriber", "",
            "`ours+events`: a second quarl-tunnel of the same build with one `curl -sN .../events` "
            "subscriber reading every event for the whole run (each connection publishes two: "
            "opened and closed); `ours` has none. Interleaved in the same rounds.", ""] + \
        pair_table(rows, medians, "ours", "ours+events", ("ours", "ours+events"))


def render_proxy_header(rows, medians):
    """The cost of the PROXY protocol toward the backend: the same build with and without it."""
    return ["", "## With a PROXY protocol header toward the backend", "",
            "`ours+pp`: a second quarl-tunnel of the same build whose tunnel has "
            "`\"remote\":{…,\"proxy_protocol\":\"v2\"}` (a v2 header before each connection's "
            "first byte and each datagram's payload, read and checked by the load tool's backend); "
            "`ours` sends none. Interleaved in the same rounds.", ""] + \
        pair_table(rows, medians, "ours", "ours+pp", ("ours", "ours+pp"))


def render_agent(rows, medians):
    """A tunnel whose backend is its agent beside the same build relaying to the backend itself."""
    return ["", "## Through an agent", "",
            "`ours agent`: a second quarl-tunnel of the same build whose tunnel has "
            "`\"remote\":{\"agent\":true}`, and its agent, `quarl-client -R URL=backend`, on the "
            "cores no role has (else the backend's); relay CPU is both processes'. `ours` relays "
            "to the backend itself. Interleaved in the same rounds.", ""] + \
        pair_table(rows, medians, "ours", "ours agent", ("ours", "ours agent"))


def render(rows, medians, rounds, chart_path, started, sessions, machine):
    lines = [
        "# Benchmarks: quarl-tunnel beside the relays a user would otherwise run",
        "",
        f"Run on {started:%Y-%m-%d %H:%M} UTC by `bench/suite.py` ({rounds} interleaved rounds, medians). "
        "Machine: " + "; ".join(f"{k}: {v}" if k != "machine" else v for k, v in machine.items())
        + ".",
    ]
    plain = [s for s in rows if not s.key.startswith(("wss ", "events ", "pp ", "agent "))]
    if plain:
        lines += ["",
                  "Peers: " + ", ".join(f"{k} {v}" for k, v in tool_versions().items()) + ". "
                  "`direct` is the load tool talking to its own backend, the limit of the machine. "
                  "HAProxy runs `mode tcp` with `option splice-auto` (one process, a thread per core of the relay set), "
                  "nginx's stream proxy one worker per core of it: the plain TCP relays that bound what a "
                  "relay can do here. "
                  "Ratios compare ours with the best WebSocket peer (websockify or the Node `ws` "
                  "relay, whichever is better on that row), with socat, the two anchors and direct; the two-hop "
                  "rows compare quarl-client + quarl-tunnel with two chained socats. Relay CPU is "
                  "user+system time of the relay processes (and their per-connection children) "
                  "from /proc.",
                  "",
                  "| row | metric | direct | socat | haproxy | nginx-stream | websockify | node-ws | ours "
                  "| ours / best peer | ours / socat | ours / nginx-stream | ours / haproxy "
                  "| ours / direct |",
                  "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for s in plain:
        for label, _, higher in metrics_for(s):
            if s.key.startswith("two hops "):
                ours = medians.get((s.key, "ours x2", label))
                socat = medians.get((s.key, "socat x2", label))
                nginx = medians.get((s.key, "nginx-stream x2", label))
                lines.append(f"| {s.key} | {label} | – | {fmt_value(socat)} (socat x2) | – | "
                             f"{fmt_value(nginx)} (nginx-stream x2) | – | – | {fmt_value(ours)} | – | "
                             f"{ratio(ours, socat)} | {ratio(ours, nginx)} | – | – |")
                continue
            values = {n: medians.get((s.key, n, label)) for n in ONE_HOP}
            peers = [values[p] for p in PEERS if values[p] is not None]
            best = ((max if higher else min)(peers)) if peers else None
            cells = " | ".join(fmt_value(values[n]) if n in s.targets else "–" for n in ONE_HOP)
            lines.append(f"| {s.key} | {label} | {cells} | {ratio(values['ours'], best)} | "
                         + " | ".join(ratio(values["ours"], values[n])
                                      for n in ("socat", "nginx-stream", "haproxy", "direct"))
                         + " |")
    if any(n == "before" for (_, n, _) in medians):
        lines += ["", "## Before and after", "",
                  "quarl-tunnel of the build given with --baseline (\"before\") and of this build, "
                  "in the same interleaved rounds.", ""]
        lines += pair_table(plain, medians, "before", "ours", ("before", "after"))
    wss = [s for s in rows if s.key.startswith("wss ")]
    if wss:
        lines += render_wss(wss, medians, sessions)
    events = [s for s in rows if s.key.startswith("events ")]
    if events:
        lines += render_events(events, medians)
    proxy_header = [s for s in rows if s.key.startswith("pp ")]
    if proxy_header:
        lines += render_proxy_header(proxy_header, medians)
    through_agent = [s for s in rows if s.key.startswith("agent ")]
    if through_agent:
        lines += render_agent(through_agent, medians)
    # The targets compare ours with the peers: only where the peers ran.
    if any(n in PEERS for (_, n, _) in medians):
        lines += ["", "## Targets", ""] + targets_check(medians)
    lines += [
        "",
        f"![throughput and CPU per GB]({chart_path.name})",
        "",
        "## Load shapes",
        "",
        "- bulk: one stream per connection, 32 KiB writes (messages), upload = client to backend, "
        "download = backend to client; 1 GiB for N=1, 32 MiB per connection for N=64 (512 MiB "
        "and 8 MiB in the runs before 2027-01-02 21:00 UTC).",
        "- echo: 64-byte messages, one round trip at a time per connection; latency from the send to "
        "the last byte back.",
        "- setup: 16 workers (row `setup K=1`: one), each repeatedly connecting (WebSocket handshake "
        "and our `00 01` header where the target is ours), one byte echoed, close; row `setup 4 "
        "clients`: the same 16 from four client processes of 4 (and four backend processes), "
        "since one process's WebSocket set-ups fill its core first (p50: the median of the "
        "processes' medians, p99: the worst of theirs).",
        f"- idle: connections opened and proven with a one-byte round trip, then held; memory is the "
        f"growth of the relay's proportional set size (PSS, its forked children included) divided by "
        f"the connections held. Row `idle 1000`: 1,000 through every target; row `idle`: the most "
        f"this machine allows, {os.environ.get('IDLE_CONNECTIONS', f'{IDLE_MAX:,}')} (its "
        f"20,000-descriptor limit leaves room for 9,900 relayed connections at two descriptors each "
        f"in the load tool); through the relays that fork one process per "
        "connection, 1,000 (socat) and 500 (websockify, whose select() fails past descriptor 1023).",
        "- udp: 10 tunnel connections (`00 00`) to a UDP echo backend, datagrams paced to 50,000/s in "
        "total; lost = not back within a second after the sending stopped.",
    ]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build/release"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="smaller loads, for a smoke run")
    parser.add_argument("--only", help="comma-separated row keys, e.g. 'upload N=1,setup'")
    parser.add_argument("--targets", help="comma-separated targets to keep, e.g. 'ours,before'")
    parser.add_argument("--baseline", metavar="OTHER_BUILD",
                        help="also run quarl-tunnel of this build as the target 'before'")
    for role, default in (("client", "0-3"), ("relay", "4-7"), ("backend", "8-11")):
        parser.add_argument(f"--{role}-cores", metavar="CPUS",
                            help=f"CPU list for the {role} (taskset form; default {default} on "
                                 "12 cores or more, a third of the cores from 6, all shared below)")
    parser.add_argument("--out", default=str(ROOT / "docs/benchmarks.md"))
    parser.add_argument("--replay", metavar="LOG",
                        help="render the report from the run lines of an earlier run's standard "
                             "error instead of running")
    args = parser.parse_args()

    build = Path(args.build).resolve()
    needed = [build / "bench/quarl-bench-load", build / "src/server/quarl-tunnel",
              build / "src/client/quarl-client"]
    for binary in [] if args.replay else needed:
        if not binary.exists():
            sys.exit(f"missing {binary}: cmake --preset release && cmake --build --preset release")
    rows = shapes(args.quick)
    if args.only:
        wanted = set(args.only.split(","))
        rows = [s for s in rows if s.key in wanted]
    for s in rows:
        if args.baseline and "ours" in s.targets:
            s.targets = s.targets[:s.targets.index("ours") + 1] + ["before"] + \
                s.targets[s.targets.index("ours") + 1:]
        if args.targets:
            s.targets = [t for t in s.targets if t in args.targets.split(",")]
    rows = [s for s in rows if s.targets]
    names = {n for s in rows for n in s.targets}
    tools = {t for n in ([] if args.replay else names) for t in TOOLS.get(n, [])}
    for tool in ["gnuplot"] + sorted(tools):
        if not (shutil.which(tool) or Path(tool).is_file()):
            sys.exit(f"{tool} is missing: scripts/install-deps.sh installs it")

    work = Path(tempfile.mkdtemp(prefix="quarl-bench-"))
    cores = CoreSets.choose(args.client_cores, args.relay_cores, args.backend_cores)
    machine = {"machine": machine_description(cores)}
    if args.replay:
        started = datetime.datetime.fromtimestamp(os.path.getmtime(args.replay), datetime.timezone.utc)
        with open(args.replay) as f:
            lines = f.readlines()
        runs = [parse_run(line) for line in lines if line.startswith("round ")]
        sessions = dict(tuple(part.strip() for part in line.split("|")[1:])
                        for line in lines if line.startswith("tls |"))
        machine = dict(tuple(part.strip() for part in line.split("|", 2)[1:])
                       for line in lines if line.startswith("machine |")) or machine
    else:
        started = datetime.datetime.now(datetime.timezone.utc)
        baseline = Path(args.baseline).resolve() if args.baseline else None
        machine["load average at the start"] = load_average()
        for key, value in machine.items():
            log(f"machine | {key} | {value}")
        runs, sessions = run_suite(build, rows, args.rounds, work, cores, machine, baseline)
        machine["at the end"] = load_average()
        log(f"machine | at the end | {machine['at the end']}")

    samples = {}
    for round_number, key, name, figures in runs:
        for s in rows:
            if s.key == key:
                for label, value_of, _ in metrics_for(s):
                    samples.setdefault((key, name, label), []).append(value_of(figures))
    rounds = max((r[0] for r in runs), default=0)
    medians = {key: median_or_none(values) for key, values in samples.items()}
    out = Path(args.out)
    chart = out.with_suffix(".png")
    report = render(rows, medians, rounds, chart, started, sessions, machine)
    out.write_text(report)
    write_chart(rows, medians, chart, work)
    print(report)
    log(f"written: {out} and {chart}; logs of the relays in {work}")


def run_suite(build, rows, rounds, work, cores, machine, baseline=None):
    """Every row through every target of it, `rounds` times; each run is logged as a line that
    --replay reads back, and so is what each TLS target negotiates and how many threads each relay
    runs (added to `machine`). The runs, and the TLS
    sessions by target."""
    load = build / "bench/quarl-bench-load"
    relays = Relays(build, work, cores, baseline)
    runs = []
    sessions = {}
    try:
        relays.start(dict.fromkeys(n for s in rows for n in s.targets))
        counted = ", ".join(f"{name} {target.threads()}" for name, target in relays.targets.items()
                            if target.pids and not target.forks)
        key = "threads of the relays as started (+ between processes)"
        machine[key] = counted
        log(f"machine | {key} | {counted}")
        for name, target in relays.targets.items():
            if target.ca:
                sessions[name] = relays.tls_session(target)
                log(f"tls | {name} | {sessions[name]}")
        for round_index in range(rounds):
            for s in rows:
                order = list(s.targets)
                shift = round_index % len(order)
                order = order[shift:] + order[:shift]
                # Reversing every other round varies the neighbours; with two targets it would
                # undo the rotation and leave the same one first in every round.
                if round_index % 2 and len(order) > 2:
                    order.reverse()
                for name in order:
                    if s.shape == "idle" and relays.targets[name].pids:
                        relays.restart(name)
                    figures = run_load(load, relays.targets[name], s, cores)
                    runs.append((round_index + 1, s.key, name, figures))
                    log(f"round {round_index + 1} | {s.key} | {name} | "
                        + " ".join(f"{k}={round(v, 3) if isinstance(v, float) else v}"
                                   for k, v in figures.items()))
    finally:
        relays.stop()
    return runs, sessions


def parse_run(line):
    """A run line as run_suite logs it: round, row key, target and the figures."""
    head, key, name, figures = (part.strip() for part in line.split("|"))
    values = {}
    for k, v in parse_line(figures).items():
        try:
            values[k] = None if v == "None" else float(v)
        except ValueError:
            values[k] = v
    return int(head.split()[1]), key, name, values


if __name__ == "__main__":
    main()
