#!/usr/bin/env python3
"""The caller's address at the backend, read by real PROXY protocol readers: quarl-tunnel and
quarl-client carry connections to nginx (stream, `listen ... proxy_protocol`) and HAProxy
(`accept-proxy`), each of which answers with the address its PROXY header named; HAProxy in
front of an endpoint (`send-proxy-v2`, and in http mode with `option forwardfor`) names the
caller to quarl-tunnel; a UDP backend parses each datagram's v2 header. Every address is on
loopback: the endpoint on 127.0.0.5, HAProxy's connections to it from 127.0.0.8, the only
address QUARL_TRUSTED_PROXIES trusts.

Usage: readers_test.py <quarl-tunnel> <quarl-client> <scratch dir>; exit 77 without nginx or
haproxy."""

import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ports import free_port  # noqa: E402
import waiting  # noqa: E402

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"
if not (os.access(NGINX, os.X_OK) and os.access(HAPROXY, os.X_OK)):
    print("nginx or haproxy is not installed")
    sys.exit(77)

tunnel_binary, client_binary = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
os.makedirs(sys.argv[3], exist_ok=True)
work = tempfile.mkdtemp(dir=sys.argv[3])
ENDPOINT_HOST = "127.0.0.5"
TRUSTED = "127.0.0.8"
children = []
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        failures.append(what)



def wait_until(predicate, what, seconds=10):
    return waiting.wait_until(predicate, what, seconds, work)


def start(name, argv, env=None):
    log = open(os.path.join(work, name + ".log"), "wb")
    child = subprocess.Popen(argv, cwd=work, env=env, stdout=log, stderr=subprocess.STDOUT)
    children.append(child)
    return child


def listening(host, port):
    try:
        socket.create_connection((host, port), timeout=1).close()
        return True
    except OSError:
        return False


def call(method, route, body=None):
    """The status and JSON reply; an add's reply carries the new tunnel's id as "id"."""
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(API + route, data=data, method=method)
    try:
        with urllib.request.urlopen(request, timeout=5) as reply:
            answer = json.loads(reply.read())
            location = reply.headers.get("Location") or ""
            if location.startswith("/server/get/"):
                answer["id"] = location[len("/server/get/"):]
            return reply.status, answer
    except urllib.error.HTTPError as refused:
        return refused.code, json.loads(refused.read())


def add(path, remote_port, remote_extra=None, local_extra=None):
    local = {"host": ENDPOINT_HOST, "port": free_port(ENDPOINT_HOST), "path": path}
    local.update(local_extra or {})
    remote = {"host": "127.0.0.1", "port": remote_port}
    remote.update(remote_extra or {})
    status, reply = call("POST", "/server/add", {"local": local, "remote": remote})
    assert status == 200, reply
    return reply["id"], local["port"]


def forward(kind, url):
    """A quarl-client forward of `kind` (tcp or udp) to `url`; returns its local port."""
    port = free_port()
    start("client-%s-%d" % (kind, port),
          [client_binary, "-L", "%s://127.0.0.1:%d=%s" % (kind, port, url)])
    if kind == "tcp":
        wait_until(lambda: listening("127.0.0.1", port), "quarl-client on %d" % port)
    else:
        time.sleep(0.3)  # nothing to connect to: a UDP forward answers only through its tunnel
    return port


def ask(port, send=b""):
    """What the reader behind a TCP forward answers (it closes after answering)."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        if send:
            s.sendall(send)
        answer = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return answer.decode()
            answer += chunk


try:
    # A bad trust list stops the server at start, with one line on stderr.
    bad = subprocess.run([tunnel_binary], env=dict(os.environ, QUARL_TRUSTED_PROXIES="10.0.0.0/40",
                                                   QUARL_API_ADDR="127.0.0.1:%d" % free_port()),
                         capture_output=True, timeout=10)
    check(bad.returncode == 2 and bad.stderr.decode().count("\n") == 1
          and "QUARL_TRUSTED_PROXIES" in bad.stderr.decode(),
          "a bad QUARL_TRUSTED_PROXIES stops the server: %r" % bad.stderr.decode())

    api_port = free_port()
    API = "http://127.0.0.1:%d" % api_port
    start("quarl-tunnel", [tunnel_binary],
          dict(os.environ, QUARL_API_ADDR="127.0.0.1:%d" % api_port, QUARL_MODE="release",
               QUARL_TRUSTED_PROXIES=TRUSTED))
    wait_until(lambda: listening("127.0.0.1", api_port), "quarl-tunnel's API")

    # The record: only v1 and v2, shown only when sent.
    for value, expected in (("v3", 400), (2, 400), (None, 200)):
        status, reply = call("POST", "/server/add", {
            "local": {"host": ENDPOINT_HOST, "port": 0, "path": "bad%r" % (value,)},
            "remote": {"host": "127.0.0.1", "port": 9, "proxy_protocol": value}})
        check(status == expected, "proxy_protocol %r: %d %s" % (value, status, reply["message"]))
        if status == 200:
            listed = call("GET", "/server/get/" + reply["id"])[1]
            check("proxy_protocol" not in json.dumps(listed), "null is not shown: %s" % listed)

    # A dry run shows both fields as sent.
    status, planned = call("POST", "/server/add?dry_run=1", {
        "local": {"host": ENDPOINT_HOST, "port": 0, "path": "planned", "proxy_protocol": True},
        "remote": {"host": "127.0.0.1", "port": 9, "proxy_protocol": "v2"}})
    check(status == 200 and planned["data"]["local"]["proxy_protocol"] is True
          and planned["data"]["remote"]["proxy_protocol"] == "v2",
          "a dry run shows the PROXY protocol fields: %s" % planned)

    # nginx as the backend, one stream server per version, answering with what the header said.
    nginx_v1, nginx_v2 = free_port(), free_port()
    with open(os.path.join(work, "nginx.conf"), "w") as conf:
        conf.write("""
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
daemon off; pid %(work)s/nginx.pid; error_log %(work)s/nginx-error.log info;
events { worker_connections 64; }
stream {
  server { listen 127.0.0.1:%(v1)d proxy_protocol;
           return "$proxy_protocol_addr:$proxy_protocol_port>$proxy_protocol_server_addr:$proxy_protocol_server_port"; }
  server { listen 127.0.0.1:%(v2)d proxy_protocol;
           return "$proxy_protocol_addr:$proxy_protocol_port>$proxy_protocol_server_addr:$proxy_protocol_server_port"; }
}
""" % {"work": work, "v1": nginx_v1, "v2": nginx_v2})
    start("nginx", [NGINX, "-p", work, "-c", os.path.join(work, "nginx.conf")])
    wait_until(lambda: listening("127.0.0.1", nginx_v2), "nginx")

    # HAProxy: a backend that accepts the header and answers with the source it gave, and the
    # load balancer in front of endpoints (send-proxy-v2; http mode with X-Forwarded-For).
    haproxy_backend, front_pp, front_xff = free_port(), free_port(), free_port()
    pp_endpoint_port, xff_endpoint_port = free_port(ENDPOINT_HOST), free_port(ENDPOINT_HOST)
    with open(os.path.join(work, "haproxy.cfg"), "w") as conf:
        conf.write("""
global
  log stdout format raw local0
defaults
  timeout connect 5s
  timeout client 10s
  timeout server 10s
  timeout tunnel 10s
frontend reader
  mode http
  bind 127.0.0.1:%(backend)d accept-proxy
  http-request return status 200 content-type text/plain lf-string "%%[src]:%%[src_port]>%%[dst]:%%[dst_port]"
frontend lb
  mode tcp
  bind 127.0.0.1:%(front_pp)d
  default_backend to_endpoint
backend to_endpoint
  mode tcp
  server endpoint %(host)s:%(pp_port)d send-proxy-v2 source %(trusted)s
frontend lb_http
  mode http
  bind 127.0.0.1:%(front_xff)d
  option forwardfor
  default_backend to_xff_endpoint
backend to_xff_endpoint
  mode http
  server endpoint %(host)s:%(xff_port)d source %(trusted)s
""" % {"backend": haproxy_backend, "front_pp": front_pp, "front_xff": front_xff,
       "host": ENDPOINT_HOST, "pp_port": pp_endpoint_port, "xff_port": xff_endpoint_port,
       "trusted": TRUSTED})
    start("haproxy", [HAPROXY, "-db", "-f", os.path.join(work, "haproxy.cfg")])
    wait_until(lambda: listening("127.0.0.1", haproxy_backend), "haproxy")

    # 1. Each reader learns the WebSocket client's address and the endpoint's own.
    readers = (("nginx", "v1", nginx_v1, b""), ("nginx", "v2", nginx_v2, b""),
               ("haproxy", "v1", haproxy_backend, b"GET / HTTP/1.0\r\n\r\n"),
               ("haproxy", "v2", haproxy_backend, b"GET / HTTP/1.0\r\n\r\n"))
    for reader, version, port, request in readers:
        tunnel_id, endpoint_port = add("%s-%s" % (reader, version), port,
                                       {"proxy_protocol": version})
        status, listed = call("GET", "/server/get/" + tunnel_id)
        check('"proxy_protocol": "%s"' % version in json.dumps(listed),
              "%s: the record shows proxy_protocol as sent" % version)
        local = forward("tcp", "ws://%s:%d/%s-%s" % (ENDPOINT_HOST, endpoint_port, reader, version))
        answer = ask(local, request)
        said = answer.strip().splitlines()[-1] if answer.strip() else ""
        source, _, destination = said.partition(">")
        check(destination == "%s:%d" % (ENDPOINT_HOST, endpoint_port),
              "%s %s: the header's destination is the endpoint (%s)" % (reader, version, said))
        check(source.startswith("127.0.0.1:") and source != "127.0.0.1:0",
              "%s %s: the header's source is quarl-client's address (%s)" % (reader, version, said))

    # 2. HAProxy in front with send-proxy-v2: the caller it names is the relay's client, in
    # conns and in the header the backend gets.
    tunnel_id = call("POST", "/server/add", {
        "local": {"host": ENDPOINT_HOST, "port": pp_endpoint_port, "path": "behind",
                  "proxy_protocol": True},
        "remote": {"host": "127.0.0.1", "port": haproxy_backend,
                   "proxy_protocol": "v2"}})[1]["id"]
    local = forward("tcp", "ws://127.0.0.1:%d/behind" % front_pp)
    # An HTTP/1.1 exchange keeps the relay open while conns is read.
    with socket.create_connection(("127.0.0.1", local), timeout=5) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: reader\r\n\r\n")
        reply = b""
        while b"\r\n\r\n" not in reply or not reply.rstrip().endswith(
                (":%d" % pp_endpoint_port).encode()):
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
        answer = reply.decode().split("\r\n\r\n", 1)[-1]
        listed = json.dumps(call("GET", "/server/conns/" + tunnel_id)[1])
    caller = answer.split(">")[0]
    check(caller.startswith("127.0.0.1:") and answer.endswith(">%s:%d" % (ENDPOINT_HOST, pp_endpoint_port)),
          "behind HAProxy: the backend learns the caller, not the balancer (%s)" % answer)
    check('"%s"' % caller in listed and TRUSTED not in listed,
          "behind HAProxy: conns lists the caller %s: %s" % (caller, listed))
    # The log leaves through a writer of its own, which gathers lines for a moment before it
    # writes them: the line is waited for, within a bound.
    named = False
    for _ in range(100):
        with open(os.path.join(work, "quarl-tunnel.log"), "rb") as log:
            named = caller in log.read().decode(errors="replace")
        if named:
            break
        time.sleep(0.05)
    check(named, "behind HAProxy: quarl-tunnel's log names the caller %s" % caller)
    # Straight to the endpoint: quarl-client (127.0.0.1) is no trusted balancer.
    direct = forward("tcp", "ws://%s:%d/behind" % (ENDPOINT_HOST, pp_endpoint_port))
    check(ask(direct) == "", "an untrusted peer of a PROXY-protocol endpoint is refused")
    # A trusted peer's header may come in pieces and be a health check's (v2 LOCAL): what
    # follows it is the HTTP request, answered as usual.
    ping = b"GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    local_header = b"\r\n\r\n\x00\r\nQUIT\n\x20\x00\x00\x00"
    for what, pieces in (("a v1 header in pieces", [b"PROXY TCP4 192.0.2.1 ", b"127.0.0.5 1234 80\r",
                                                   b"\n" + ping]),
                         ("a v2 LOCAL header", [local_header + ping])):
        with socket.socket() as s:
            s.bind((TRUSTED, 0))
            s.settimeout(5)
            s.connect((ENDPOINT_HOST, pp_endpoint_port))
            for piece in pieces:
                s.sendall(piece)
                time.sleep(0.1)
            got = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
            check(got.startswith(b"HTTP/1.1 200") and got.endswith(b"pong"),
                  "a trusted peer with %s is served (%r)" % (what, got[-40:]))
    # A trusted peer that sends no header, or a bad one, is cut too.
    # One that stops half way is cut at the wait for the first byte (10 s).
    for what, first in (("no header", b"GET /behind HTTP/1.1\r\nHost: x\r\n\r\n"),
                        ("a bad header", b"PROXY TCP4 1.2.3.4\r\n"),
                        ("half a header", b"PROXY TCP4 1.2.3.4 ")):
        with socket.socket() as s:
            s.bind((TRUSTED, 0))
            s.settimeout(20)
            s.connect((ENDPOINT_HOST, pp_endpoint_port))
            s.sendall(first)
            began = time.monotonic()
            try:
                got = s.recv(100)
            except ConnectionResetError:
                got = b""
            check(got == b"", "a trusted peer with %s is cut (%r after %.1f s)"
                  % (what, got, time.monotonic() - began))

    # 3. X-Forwarded-For from the trusted HAProxy names the caller; from anyone else it does not.
    add_reply = call("POST", "/server/add", {
        "local": {"host": ENDPOINT_HOST, "port": xff_endpoint_port, "path": "xff"},
        "remote": {"host": "127.0.0.1", "port": nginx_v1, "proxy_protocol": "v1"}})
    check(add_reply[0] == 200, "the X-Forwarded-For endpoint is added")
    local = forward("tcp", "ws://127.0.0.1:%d/xff" % front_xff)
    answer = ask(local)
    # X-Forwarded-For has no port: the header says 0, which nginx shows as nothing.
    check(answer.split(">")[0] in ("127.0.0.1:", "127.0.0.1:0"),
          "through a trusted proxy, X-Forwarded-For is the caller (no port): %s" % answer)
    local = forward("tcp", "ws://%s:%d/xff" % (ENDPOINT_HOST, xff_endpoint_port))
    answer = ask(local)
    check(answer.split(">")[0] not in ("127.0.0.1:", "127.0.0.1:0") and answer.startswith("127.0.0.1:"),
          "straight to the endpoint, the peer is the caller: %s" % answer)

    # 4. UDP: a backend that parses the v2 DGRAM header of each datagram and answers with it.
    udp_backend = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp_port = free_port()
    udp_backend.bind(("127.0.0.1", udp_port))
    udp_backend.settimeout(10)
    headers_seen = []

    def serve_udp():
        for _ in range(3):
            try:
                datagram, peer = udp_backend.recvfrom(65536)
            except OSError:
                return
            signature = b"\r\n\r\n\x00\r\nQUIT\n"
            if not datagram.startswith(signature) or datagram[12] != 0x21:
                headers_seen.append("no v2 PROXY header: %r" % datagram[:16])
                continue
            family, length = datagram[13], struct.unpack("!H", datagram[14:16])[0]
            block, payload = datagram[16:16 + length], datagram[16 + length:]
            src, dst = socket.inet_ntoa(block[0:4]), socket.inet_ntoa(block[4:8])
            sport, dport = struct.unpack("!HH", block[8:12])
            headers_seen.append("%02x %s:%d>%s:%d %s" % (family, src, sport, dst, dport,
                                                         payload.decode()))
            udp_backend.sendto(b"reply to " + payload, peer)

    threading.Thread(target=serve_udp, daemon=True).start()
    tunnel_id, endpoint_port = add("udp", udp_port, {"proxy_protocol": "v2"})
    local = forward("udp", "ws://%s:%d/udp" % (ENDPOINT_HOST, endpoint_port))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
        peer.settimeout(5)
        replies = []
        for payload in (b"one", b"two"):
            peer.sendto(payload, ("127.0.0.1", local))
            replies.append(peer.recv(100))
    check(replies == [b"reply to one", b"reply to two"],
          "UDP: the backend's replies carry no header (%r)" % replies)
    check(len(headers_seen) == 2 and all(
        h.startswith("12 127.0.0.1:") and (">%s:%d" % (ENDPOINT_HOST, endpoint_port)) in h
        for h in headers_seen) and headers_seen[0].endswith(" one"),
        "UDP: each datagram leads with a v2 DGRAM header: %s" % headers_seen)
    # A v1 tunnel refuses UDP relays: v1 has no datagram form.
    tunnel_id, endpoint_port = add("udp-v1", udp_port, {"proxy_protocol": "v1"})
    local = forward("udp", "ws://%s:%d/udp-v1" % (ENDPOINT_HOST, endpoint_port))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
        peer.settimeout(2)
        peer.sendto(b"three", ("127.0.0.1", local))
        try:
            got = peer.recv(100)
        except socket.timeout:
            got = None
    check(got is None and len(headers_seen) == 2, "UDP on a v1 tunnel reaches no backend")
finally:
    for child in children:
        child.terminate()
    for child in children:
        try:
            child.wait(timeout=10)
        except subprocess.TimeoutExpired:
            child.kill()

if failures:
    print("%d failed; logs in %s" % (len(failures), work))
    sys.exit(1)
print("all passed")
