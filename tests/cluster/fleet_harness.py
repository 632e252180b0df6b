"""A fleet on one machine for tests and measurements: a one-node etcd on 127.0.0.1, quarl-tunnel
instances on 127.0.0.2.. (each its own loopback address, all on the same ports) and HAProxy on
127.0.0.1 in front of two tunnel ports. Every process is ours and is ended by its pid."""

import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ports import free_port  # noqa: E402

SKIP = 77  # ctest's SKIP_RETURN_CODE


def missing_tools():
    return [tool for tool in ("etcd", "haproxy") if shutil.which(tool) is None]


def wait_until(what, check, timeout=10.0, step=0.05):
    """Waits (bounded) until check() is true; returns the seconds it took."""
    start = time.monotonic()
    while True:
        if check():
            return time.monotonic() - start
        if time.monotonic() - start > timeout:
            raise AssertionError(f"not within {timeout} s: {what}")
        time.sleep(step)


def http(method, url, body=None, timeout=5.0):
    """(status, parsed JSON or text) of one request; status 0 when nothing answered."""
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(url, data=data, method=method)
    if data is not None:
        request.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(request, timeout=timeout) as reply:
            status, text = reply.status, reply.read().decode()
    except urllib.error.HTTPError as error:
        status, text = error.code, error.read().decode()
    except (OSError, urllib.error.URLError):
        return 0, None
    try:
        return status, json.loads(text)
    except ValueError:
        return status, text


class EchoBackend:
    """A TCP echo server on 127.0.0.1: the tunnels' backend."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    @staticmethod
    def _echo(conn):
        with conn:
            while data := conn.recv(65536):
                conn.sendall(data)

    def close(self):
        self.listener.close()


def round_trip(port, payload=b"through the fleet", timeout=5.0):
    """True when a new TCP connection to 127.0.0.1:port echoes payload back."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as conn:
            conn.sendall(payload)
            got = b""
            while len(got) < len(payload):
                chunk = conn.recv(65536)
                if not chunk:
                    return False
                got += chunk
            return got == payload
    except OSError:
        return False


class Fleet:
    def __init__(self, server, client, instances=3):
        self.server, self.client = os.path.abspath(server), os.path.abspath(client)
        self.work = tempfile.mkdtemp(prefix="quarl-fleet.")
        self.etcd_port, self.peer_port = free_port(), free_port()
        self.api_port = free_port()
        self.tunnel_port = free_port()
        self.other_port = free_port()
        while self.other_port == self.tunnel_port:
            self.other_port = free_port()
        self.hosts = [f"127.0.0.{i}" for i in range(2, 2 + instances)]
        self.procs = {}
        self.logs = []
        self.echo = EchoBackend()

    # -- processes -------------------------------------------------------------------------
    def _spawn(self, name, argv, env=None):
        log = open(os.path.join(self.work, f"{name}.log"), "ab")
        self.logs.append(log)
        self.procs[name] = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT,
                                            env=env, cwd=self.work)
        return self.procs[name]

    def stop(self, name, sig=signal.SIGTERM):
        proc = self.procs.pop(name, None)
        if proc is None:
            return
        proc.send_signal(sig)
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()

    @property
    def etcd_url(self):
        return f"http://127.0.0.1:{self.etcd_port}"

    def start_etcd(self):
        peer = f"http://127.0.0.1:{self.peer_port}"
        self._spawn("etcd", ["etcd", "--name", "default", "--data-dir", os.path.join(self.work, "etcd"),
                             "--listen-client-urls", self.etcd_url,
                             "--advertise-client-urls", self.etcd_url,
                             "--listen-peer-urls", peer, "--initial-advertise-peer-urls", peer,
                             "--initial-cluster", f"default={peer}"])
        wait_until("etcd answers", lambda: http("POST", self.etcd_url + "/v3/kv/range",
                                                 {"key": "AA=="})[0] == 200, timeout=20)

    def api(self, host):
        return f"http://{host}:{self.api_port}"

    def start_instance(self, host):
        env = dict(os.environ, QUARL_ETCD_ENDPOINTS=self.etcd_url, QUARL_ENDPOINT_ADDR=host,
                   QUARL_API_ADDR=f"{host}:{self.api_port}", QUARL_MODE="release")
        self._spawn(host, [self.server], env)
        wait_until(f"{host} answers", lambda: http("GET", self.api(host) + "/ping")[0] == 200)

    def start_haproxy(self):
        binds = "\n".join(f"    bind 127.0.0.1:{port}" for port in (self.tunnel_port, self.other_port))
        servers = "\n".join(f"    server {h} {h} check port {self.api_port} inter 500ms fall 2 rise 1"
                             for h in self.hosts)
        config = HAPROXY_CONFIG.format(binds=binds, servers=servers)
        path = os.path.join(self.work, "haproxy.cfg")
        with open(path, "w") as f:
            f.write(config)
        check = subprocess.run(["haproxy", "-c", "-f", path], capture_output=True, text=True)
        if check.returncode != 0:
            raise AssertionError(f"haproxy -c: {check.stdout}{check.stderr}")
        self._spawn("haproxy", ["haproxy", "-db", "-f", path])

    def start_client(self, name, url):
        """A quarl-client forwarding a fresh local port to url; returns the port."""
        port = free_port()
        self._spawn(name, [self.client, "-L", f"tcp://127.0.0.1:{port}={url}"])
        wait_until(f"{name} listens", lambda: _listening(port))
        return port

    def close(self):
        for name in list(self.procs):
            self.stop(name, signal.SIGKILL)
        for log in self.logs:
            log.close()
        self.echo.close()

    def log(self, name):
        with open(os.path.join(self.work, f"{name}.log"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def keep_work_on_failure(self):
        print(f"logs kept in {self.work}")

    def remove_work(self):
        shutil.rmtree(self.work, ignore_errors=True)

    # -- the registry ----------------------------------------------------------------------
    def add(self, host, port, path, backend_port=None, name=None):
        """Adds a tunnel to the echo backend (or to 127.0.0.1:backend_port), named if asked."""
        record = {"local": {"host": "0.0.0.0", "port": port, "path": path},
                  "remote": {"host": "127.0.0.1", "port": backend_port or self.echo.port,
                             "type": "tcp"}}
        if name is not None:
            record["name"] = name
        return http("POST", self.api(host) + "/server/add", record)

    def delete(self, host, tunnel_id):
        return http("POST", self.api(host) + f"/server/del/{tunnel_id}")

    def set_secret(self, host, tunnel_id, secret):
        """Sets the tunnel's secret on host, or removes it (None)."""
        if secret is None:
            return http("POST", self.api(host) + f"/server/auth/del/{tunnel_id}")
        return http("POST", self.api(host) + f"/server/auth/set/{tunnel_id}", {"token": secret})

    def protected(self, host, tunnel_id):
        """Whether host's endpoint of the tunnel asks for a secret."""
        status, body = http("GET", self.api(host) + "/server/stats")
        tunnels = body.get("tunnels", body) if status == 200 else {}
        return bool(tunnels.get(tunnel_id, {}).get("protected"))

    def open_errors(self):
        """{tunnel id: error} of what some instance reported it cannot open, read from etcd."""
        prefix = "/quarl/instances/"
        status, body = http("POST", self.etcd_url + "/v3/kv/range",
                            {"key": _b64(prefix), "range_end": _b64(prefix[:-1] + "0")})
        errors = {}
        for kv in (body or {}).get("kvs", []) if status == 200 else []:
            key = base64.b64decode(kv["key"]).decode()
            if "/open_errors/" in key:
                errors[key.rsplit("/", 1)[1]] = base64.b64decode(kv.get("value", "")).decode()
        return errors

    def listed(self, host):
        status, body = http("GET", self.api(host) + "/server/list")
        return body if status == 200 else None

    def serves(self, host, port):
        """True when host's endpoint on port answers /ping."""
        return http("GET", f"http://{host}:{port}/ping", timeout=2)[0] == 200


def _b64(text):
    return base64.b64encode(text.encode()).decode()


def _listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


# What docs/cluster.md shows, with the addresses filled in.
HAPROXY_CONFIG = """\
global
    maxconn 4000

defaults
    mode http
    timeout connect 5s
    timeout client 60s
    timeout server 60s
    # An upgraded (WebSocket) connection: the bound between two bytes in either direction.
    timeout tunnel 1h
    timeout http-request 10s
    retries 3
    option redispatch

frontend tunnels
{binds}
    # An agent's connections all go to one instance: its data connections must reach the
    # instance that holds its control connection (docs/cluster.md, "Agents in a fleet").
    use_backend quarl-agents if {{ req.hdr(Quarl-Agent) -m found }}
    default_backend quarl

backend quarl-agents
    balance source
{servers}

# No port on a server: the connection goes to the port the client came to, the same tunnel on
# every instance. The health check asks the instance's management API.
backend quarl
    balance leastconn
    option httpchk GET /ping
    http-check expect status 200
{servers}
"""
