#!/usr/bin/env python3
"""A service that the server cannot reach, exposed through agents that dial out.

Three kinds of network namespace, made here and removed at the end:
  pub     quarl-tunnel and its clients (quarl-client -L, ssh, scp)
  agentN  one quarl-client -R each, with a link to pub and a link to svc; agent2 reaches pub
          only through tinyproxy (HTTP CONNECT) on its own loopback
  svc     sshd and a UDP echo (socat), reachable from the agents only
No namespace forwards packets, so pub has no route to svc: the test checks that first. Then
ssh, scp (checksums both ways) and UDP go through the public endpoint; an agent killed with
SIGKILL and an agent whose link goes down (silently: no reset reaches the server) are lost while relays run, and new
connections go to the other agent; the lost one leaves the list within two ping intervals.

Usage: behind_nat_test.py <quarl-tunnel> <quarl-client> <scratch dir>; exit 77 without root,
ip netns, sshd, socat or tinyproxy."""

import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import waiting  # noqa: E402

TUNNEL, CLIENT = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
SSHD = shutil.which("sshd") or "/usr/sbin/sshd"
for tool in ("ip", "ssh", "scp", "ssh-keygen", "socat", "tinyproxy", "curl"):
    if not shutil.which(tool):
        print(tool + " is not installed")
        sys.exit(77)
if os.geteuid() != 0 or not os.access(SSHD, os.X_OK):
    print("needs root and sshd")
    sys.exit(77)

os.makedirs(sys.argv[3], exist_ok=True)
work = tempfile.mkdtemp(dir=sys.argv[3])
tag = "qa%d" % os.getpid()
PUB, SVC = tag + "pub", tag + "svc"
AGENTS = [tag + "ag1", tag + "ag2"]
PING = 1.0  # the server's ping interval, seconds
API = "http://127.0.0.1:8080"
children = {}
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def sh(command, ns=None, check_status=True):
    argv = (["ip", "netns", "exec", ns] if ns else []) + ["sh", "-c", command]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    if check_status and done.returncode != 0:
        raise RuntimeError("%s: %s%s" % (command, done.stdout, done.stderr))
    return done


def start(name, ns, argv, env=None):
    log = open(os.path.join(work, name + ".log"), "wb")
    children[name] = subprocess.Popen(["ip", "netns", "exec", ns] + argv, cwd=work,
                                      env=dict(os.environ, **(env or {})), stdout=log,
                                      stderr=subprocess.STDOUT)
    return children[name]


def stop(name, sig=signal.SIGTERM):
    child = children.pop(name)
    child.send_signal(sig)
    child.wait(timeout=15)



def wait_until(predicate, what, seconds=15):
    return waiting.wait_until(predicate, what, seconds, work)


def api(method, route, body=None):
    command = "curl -s -m 5 -X %s %s%s" % (method, API, route)
    if body is not None:
        command += " -H 'Content-Type: application/json' --data '%s'" % json.dumps(body)
    return json.loads(sh(command, PUB).stdout)


def agents(tunnel):
    listed = api("GET", "/server/agents/" + tunnel)
    return listed if isinstance(listed, list) else []


def link(a, b, a_addr, b_addr, name):
    sh("ip link add %sa netns %s type veth peer name %sb netns %s" % (name, a, name, b))
    sh("ip addr add %s/24 dev %sa && ip link set %sa up" % (a_addr, name, name), a)
    sh("ip addr add %s/24 dev %sb && ip link set %sb up" % (b_addr, name, name), b)


def reachable(ns, host, port):
    probe = "import socket; socket.create_connection(('%s', %d), timeout=2)" % (host, port)
    return sh("python3 -c \"%s\"" % probe, ns, check_status=False).returncode == 0


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def ssh_argv(*rest):
    return ["-i", key, "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "BatchMode=yes", "-o", "LogLevel=ERROR"] + list(rest)


def ssh(command, timeout=30):
    argv = ["ip", "netns", "exec", PUB, "ssh"] + ssh_argv("-p", "2222", "root@127.0.0.1", command)
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout)


def scp(source, target):
    argv = ["ip", "netns", "exec", PUB, "scp", "-q"] + ssh_argv("-P", "2222", source, target)
    return subprocess.run(argv, capture_output=True, text=True, timeout=60).returncode == 0


def udp_echo(payload):
    code = ("import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
            "s.settimeout(3); s.sendto(%r, ('127.0.0.1', 5300)); print(s.recv(2048).decode())"
            % payload.encode())
    for _ in range(20):  # the forward's first datagram waits for its tunnel connection
        done = sh("python3 -c \"%s\"" % code, PUB, check_status=False)
        if done.returncode == 0:
            return done.stdout.strip()
        time.sleep(0.2)
    return None


try:
    for ns in [PUB, SVC] + AGENTS:
        sh("ip netns add %s && ip netns exec %s ip link set lo up" % (ns, ns))
    for i, ns in enumerate(AGENTS, start=1):
        link(PUB, ns, "10.203.%d.1" % i, "10.203.%d.2" % i, "%sp%d" % (tag, i))
        link(ns, SVC, "10.201.%d.1" % i, "10.201.%d.2" % i, "%ss%d" % (tag, i))

    # The service: sshd with a key of this run, and a UDP echo.
    key = os.path.join(work, "id_ed25519")
    sh("ssh-keygen -q -t ed25519 -N '' -f %s && ssh-keygen -q -t ed25519 -N '' -f %s/host_key"
       % (key, work))
    shutil.copy(key + ".pub", os.path.join(work, "authorized_keys"))
    with open(os.path.join(work, "sshd_config"), "w") as config:
        config.write("Port 22\nListenAddress 0.0.0.0\nHostKey %s/host_key\nPidFile %s/sshd.pid\n"
                     "AuthorizedKeysFile %s/authorized_keys\nPermitRootLogin prohibit-password\n"
                     "PasswordAuthentication no\nUsePAM no\nStrictModes no\n"
                     "Subsystem sftp internal-sftp\n" % (work, work, work))
    os.makedirs("/run/sshd", exist_ok=True)
    start("sshd", SVC, [SSHD, "-D", "-e", "-f", os.path.join(work, "sshd_config")])
    start("udp-echo", SVC, ["socat", "UDP4-RECVFROM:7,fork", "PIPE"])
    wait_until(lambda: reachable(AGENTS[0], "10.201.1.2", 22), "sshd")
    check(not reachable(PUB, "10.201.1.2", 22) and not reachable(PUB, "10.201.2.2", 22),
          "the server's namespace cannot reach the service")

    # agent2 reaches the server through tinyproxy only.
    with open(os.path.join(work, "tinyproxy.conf"), "w") as config:
        config.write("Port 8888\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\nConnectPort 9000\n")
    start("tinyproxy", AGENTS[1], ["tinyproxy", "-d", "-c", os.path.join(work, "tinyproxy.conf")])
    wait_until(lambda: reachable(AGENTS[1], "127.0.0.1", 8888), "tinyproxy")

    start("quarl-tunnel", PUB, [TUNNEL], {"QUARL_API_ADDR": "127.0.0.1:8080",
                                          "QUARL_MODE": "release", "QUARL_PING_INTERVAL": "1s"})
    wait_until(lambda: reachable(PUB, "127.0.0.1", 8080), "quarl-tunnel's API")
    tunnels = {}
    for path, port in (("ssh", 9000), ("udp", 9001)):
        added = api("POST", "/server/add?reply=record",
                    {"local": {"host": "0.0.0.0", "port": port, "path": path},
                     "remote": {"agent": True}})
        check(added.get("status") == "success" and added["data"]["remote"] == {"agent": True},
              "an agent tunnel is added and listed as given: %s" % added)
        tunnel = added["data"]["id"]
        tunnels[path] = tunnel
        minted = api("POST", "/server/auth/mint/%s?for=agent" % tunnel)
        with open(os.path.join(work, path + ".token"), "w") as token:
            token.write(minted["data"]["token"] + "\n")

    start("agent1", AGENTS[0], [CLIENT, "--ping-interval", "1s",
                                "-R", "ws://10.203.1.1:9000/ssh=10.201.1.2:22",
                                "--agent-token-file", os.path.join(work, "ssh.token")])
    wait_until(lambda: len(agents(tunnels["ssh"])) == 1, "agent1")
    start("agent2", AGENTS[1], [CLIENT, "--ping-interval", "1s", "--proxy", "http://127.0.0.1:8888",
                                "-R", "ws://10.203.2.1:9000/ssh=10.201.2.2:22",
                                "--agent-token-file", os.path.join(work, "ssh.token")])
    wait_until(lambda: len(agents(tunnels["ssh"])) == 2, "agent2, behind tinyproxy")
    check(True, "an agent behind an HTTP proxy (tinyproxy) reaches the server")
    start("udp-agent", AGENTS[0], [CLIENT, "-R", "ws://10.203.1.1:9001/udp=10.201.1.2:7",
                                   "--agent-token-file", os.path.join(work, "udp.token")])
    wait_until(lambda: len(agents(tunnels["udp"])) == 1, "the UDP tunnel's agent")

    start("client-ssh", PUB, [CLIENT, "-L", "tcp://127.0.0.1:2222=ws://127.0.0.1:9000/ssh"])
    start("client-udp", PUB, [CLIENT, "-L", "udp://127.0.0.1:5300=ws://127.0.0.1:9001/udp"])
    wait_until(lambda: reachable(PUB, "127.0.0.1", 2222), "the ssh forward")

    answer = ssh("echo through-the-agent")
    check(answer.returncode == 0 and answer.stdout.strip() == "through-the-agent",
          "ssh through the public endpoint: %r %r" % (answer.stdout, answer.stderr))
    upload = os.path.join(work, "upload.bin")
    with open(upload, "wb") as f:
        f.write(os.urandom(8 << 20))
    check(scp(upload, "root@127.0.0.1:%s/uploaded.bin" % work)
          and sha256(os.path.join(work, "uploaded.bin")) == sha256(upload),
          "scp up: 8 MiB, checksums equal")
    check(scp("root@127.0.0.1:%s/uploaded.bin" % work, os.path.join(work, "downloaded.bin"))
          and sha256(os.path.join(work, "downloaded.bin")) == sha256(upload),
          "scp down: 8 MiB, checksums equal")
    check(udp_echo("datagram through the agent") == "datagram through the agent",
          "UDP through the public endpoint")

    # SIGKILL one agent while a relay runs: new connections go to the other.
    running = subprocess.Popen(["ip", "netns", "exec", PUB, "ssh"]
                               + ssh_argv("-p", "2222", "root@127.0.0.1", "sleep 20"))
    wait_until(lambda: sum(a["relays"] for a in agents(tunnels["ssh"])) >= 1, "a running relay")
    stop("agent1", signal.SIGKILL)
    lost_at = time.monotonic()
    wait_until(lambda: len(agents(tunnels["ssh"])) == 1, "agent1 listed as lost", 5)
    print("agent1 (SIGKILL) lost after %.2f s" % (time.monotonic() - lost_at))
    answer = ssh("echo after-the-kill")
    check(answer.stdout.strip() == "after-the-kill", "a new connection after SIGKILL: %r"
          % answer.stderr)
    running.kill()
    running.wait()

    # A silent network: agent2's link goes down, so nothing tells the server it is gone.
    start("agent1", AGENTS[0], [CLIENT, "--ping-interval", "1s",
                                "-R", "ws://10.203.1.1:9000/ssh=10.201.1.2:22",
                                "--agent-token-file", os.path.join(work, "ssh.token")])
    wait_until(lambda: len(agents(tunnels["ssh"])) == 2, "agent1 again")
    sh("ip link set dev %sp2b down" % tag, AGENTS[1])
    silenced = time.monotonic()
    wait_until(lambda: len(agents(tunnels["ssh"])) == 1, "agent2 listed as lost", 10)
    silent_for = time.monotonic() - silenced
    print("agent2 (its link down) lost after %.2f s; ping interval %.1f s" % (silent_for, PING))
    check(silent_for <= 2 * PING + 0.5, "a silent agent is lost within two ping intervals "
          "(%.2f s)" % silent_for)
    answer = ssh("echo after-the-silence")
    check(answer.stdout.strip() == "after-the-silence", "a new connection after the silence")
    conns = api("GET", "/server/conns/" + tunnels["ssh"])
    held = conns if isinstance(conns, list) else conns.get("conns", [])
    check(len(held) <= 1, "nothing else is held: %d relays listed" % len(held))
finally:
    for name in list(children):
        children[name].kill()
        children[name].wait()
    for ns in [PUB, SVC] + AGENTS:
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)

if failures:
    print("%d failed; logs in %s" % (len(failures), work))
    sys.exit(1)
shutil.rmtree(work, ignore_errors=True)
print("all passed")
