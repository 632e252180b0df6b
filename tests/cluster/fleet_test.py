#!/usr/bin/env python3
"""The fleet end to end: one etcd, three quarl-tunnel instances on 127.0.0.2-4 sharing their
tunnels through it, HAProxy on 127.0.0.1 in front. Exits 77 (skipped) without etcd or haproxy."""

import argparse
import os
import signal
import socket
import subprocess
import sys
import time

from fleet_harness import SKIP, Fleet, free_port, http, missing_tools, round_trip, wait_until


def check(condition, what):
    if not condition:
        raise AssertionError(what)
    print(f"ok: {what}")


def ids(listing):
    return [entry["id"] for entry in listing or []]


def documented_haproxy_config():
    """The haproxy.cfg block of docs/cluster.md's "HAProxy in front"."""
    docs = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "cluster.md")
    with open(docs) as f:
        text = f.read()
    return text[text.index("## HAProxy in front"):].split("```")[1].lstrip("\n")


def documented_agents_config():
    """docs/cluster.md's HAProxy configuration with its "Agents in a fleet" block in place of the
    frontend: what an operator whose agents dial HAProxy runs."""
    docs = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "cluster.md")
    with open(docs) as f:
        text = f.read()
    agents = text[text.index("## Agents in a fleet"):].split("```")[1].lstrip("\n")
    base = documented_haproxy_config()
    start = base.index("frontend tunnels")
    end = base.index("\n\n", start)
    return base[:start] + agents.rstrip("\n") + base[end:]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--client", required=True)
    args = parser.parse_args()
    missing = missing_tools()
    if missing:
        print(f"skipped: {' and '.join(missing)} not installed (scripts/install-deps.sh test)")
        return SKIP

    fleet = Fleet(args.server, args.client)
    passed = False
    try:
        two, three, four = fleet.hosts
        # A state file beside etcd is refused at start, in one line.
        refused = subprocess.run(
            [fleet.server], capture_output=True, text=True, timeout=10,
            env=dict(os.environ, QUARL_ETCD_ENDPOINTS=fleet.etcd_url,
                     QUARL_STATE_FILE=os.path.join(fleet.work, "tunnels.json")))
        check(refused.returncode == 2 and len(refused.stderr.splitlines()) == 1
              and "QUARL_STATE_FILE" in refused.stderr,
              f"a state file and etcd together: exit {refused.returncode}, {refused.stderr.strip()}")
        # The configuration docs/cluster.md gives for production is one HAProxy accepts.
        documented = os.path.join(fleet.work, "documented-haproxy.cfg")
        with open(documented, "w") as f:
            f.write(documented_haproxy_config())
        accepted = subprocess.run(["haproxy", "-c", "-f", documented], capture_output=True, text=True)
        check(accepted.returncode == 0, f"docs/cluster.md's haproxy.cfg: {accepted.stderr.strip()}")
        with open(documented, "w") as f:
            f.write(documented_agents_config())
        accepted = subprocess.run(["haproxy", "-c", "-f", documented], capture_output=True, text=True)
        check(accepted.returncode == 0,
              f"docs/cluster.md's haproxy.cfg for agents that dial HAProxy: {accepted.stderr.strip()}")
        fleet.start_etcd()
        for host in fleet.hosts:
            fleet.start_instance(host)
        fleet.start_haproxy()

        # An add on instance 2 is served by all three, and through HAProxy.
        status, reply = fleet.add(two, fleet.tunnel_port, "t")
        check(status == 200 and reply["status"] == "success", f"add on {two}: {status} {reply}")
        tunnel = ids(fleet.listed(two))[0]
        for host in fleet.hosts:
            wait_until(f"{host} serves the tunnel", lambda h=host: fleet.serves(h, fleet.tunnel_port),
                       timeout=2)
            check(ids(fleet.listed(host)) == [tunnel], f"{host} lists the tunnel")
        direct = {host: fleet.start_client(f"client-{host}", f"ws://{host}:{fleet.tunnel_port}/t")
                  for host in fleet.hosts}
        for host, port in direct.items():
            check(round_trip(port), f"a relay through {host} directly")
        front = fleet.start_client("client-front", f"ws://127.0.0.1:{fleet.tunnel_port}/t")
        wait_until("HAProxy relays", lambda: round_trip(front, timeout=2), timeout=10)
        check(True, "a relay through HAProxy")

        # Identifiers of different instances never meet, and list order is identifier order.
        status, reply = fleet.add(three, fleet.other_port, "u")
        check(status == 200, f"a second add, on {three}")
        other = [i for i in ids(fleet.listed(three)) if i != tunnel][0]
        check(int(other) > int(tunnel), "the later add has the greater identifier")
        status, reply = fleet.add(four, fleet.other_port, "clash")
        check(status == 500 and "taken" in reply["message"], f"a clashing port is refused: {reply}")
        for host in fleet.hosts:
            wait_until(f"{host} lists both in order", lambda h=host: ids(fleet.listed(h)) == [tunnel, other],
                       timeout=2)

        # A secret set on one instance holds on every one; removed on another, it is gone on all.
        status, reply = fleet.set_secret(four, other, "a-fleet-secret-0123")
        check(status == 200, f"a secret set on {four}: {reply}")
        for host in fleet.hosts:
            wait_until(f"{host} asks for it", lambda h=host: fleet.protected(h, other), timeout=2)
        status, reply = fleet.set_secret(two, other, None)
        check(status == 200, f"the secret removed on {two}: {reply}")
        for host in fleet.hosts:
            wait_until(f"{host} no longer asks", lambda h=host: not fleet.protected(h, other), timeout=2)

        # A delete on instance 3 is gone everywhere within a second.
        status, reply = fleet.delete(three, other)
        check(status == 200, f"delete on {three}")
        deleted = time.monotonic()
        for host in fleet.hosts:
            wait_until(f"{host} forgets it", lambda h=host: ids(fleet.listed(h)) == [tunnel]
                       and not fleet.serves(h, fleet.other_port), timeout=1)
        check(time.monotonic() - deleted <= 1.0, "the delete reached every instance within 1 s")

        # Agents: an agent tunnel (on the port HAProxy serves besides the first tunnel's, free
        # again since the delete above). An agent that dials instance 2 itself, and one that
        # dials HAProxy (which keeps an agent's connections on one instance). Every instance
        # lists both; an instance relays through its own agents; one without any refuses at once
        # (no hop between instances). The agents gone, no instance lists them.
        agent_port = fleet.other_port
        status, reply = http("POST", fleet.api(two) + "/server/add?reply=record",
                             {"local": {"host": "0.0.0.0", "port": agent_port, "path": "a"},
                              "remote": {"agent": True}})
        check(status == 200 and reply["data"]["remote"] == {"agent": True},
              f"an agent tunnel added on {two}: {status} {reply}")
        agent_tunnel = reply["data"]["id"]
        status, minted = http("POST", fleet.api(three) + f"/server/auth/mint/{agent_tunnel}?for=agent")
        check(status == 200, f"its agent secret minted on {three}: {minted}")
        token = os.path.join(fleet.work, "agent.token")
        with open(token, "w") as f:
            f.write(minted["data"]["token"] + "\n")
        for host in fleet.hosts:
            wait_until(f"{host} serves the agent tunnel", lambda h=host: fleet.serves(h, agent_port),
                       timeout=2)
        target = f"127.0.0.1:{fleet.echo.port}"
        fleet._spawn("agent", [fleet.client, "--agent-token-file", token, "-R",
                               f"ws://{two}:{agent_port}/a={target}"])
        fleet._spawn("agent-front", [fleet.client, "--agent-token-file", token, "-R",
                                     f"ws://127.0.0.1:{agent_port}/a={target}"])
        agents_on = lambda h: http("GET", fleet.api(h) + f"/server/agents/{agent_tunnel}")[1]  # noqa: E731
        for host in fleet.hosts:
            wait_until(f"{host} lists both agents", lambda h=host: len(agents_on(h) or []) == 2,
                       timeout=5)
        own = {h: [a for a in agents_on(h) if "relays" in a] for h in fleet.hosts}
        check(len(own[two]) >= 1 and sum(len(a) for a in own.values()) == 2,
              f"each agent is its instance's own and the others' remote one: {own}")
        for host in fleet.hosts:
            relayed = round_trip(fleet.start_client(f"client-agent-{host}", f"ws://{host}:{agent_port}/a"),
                                 timeout=2)
            check(relayed == bool(own[host]),
                  f"{host} {'relays through its agent' if own[host] else 'refuses: no agent of its own'}")
        fleet.stop("agent", signal.SIGKILL)
        fleet.stop("agent-front", signal.SIGKILL)
        for host in fleet.hosts:
            wait_until(f"{host} no longer lists the agents", lambda h=host: agents_on(h) == [],
                       timeout=5)
        check(fleet.delete(two, agent_tunnel)[0] == 200, "the agent tunnel deleted")
        for host in fleet.hosts:
            wait_until(f"{host} lists only the first tunnel again",
                       lambda h=host: ids(fleet.listed(h)) == [tunnel]
                       and not fleet.serves(h, agent_port), timeout=2)

        # A name is the fleet's: taken on one instance, refused on another until it is deleted.
        named_port, second_port = free_port("127.0.0.2"), free_port("127.0.0.3")
        status, reply = fleet.add(two, named_port, "named", name="shared")
        check(status == 200, f"a named add on {two}: {reply}")
        named = ids(fleet.listed(two))[-1]
        for host in fleet.hosts:
            wait_until(f"{host} lists the name",
                       lambda h=host: any(e.get("name") == "shared" for e in fleet.listed(h)),
                       timeout=2)
        status, reply = fleet.add(four, second_port, "again", name="shared")
        check(status == 409 and reply["message"] == f'the name "shared" is taken by tunnel {named}',
              f"the name again, on {four}: {status} {reply}")
        check(fleet.delete(three, named)[0] == 200, "the named tunnel deleted")
        status, reply = fleet.add(four, second_port, "again", name="shared")
        check(status == 200, f"the name free again: {status} {reply}")
        check(fleet.delete(four, ids(fleet.listed(four))[-1])[0] == 200, "and deleted again")
        for host in fleet.hosts:
            wait_until(f"{host} lists only the first tunnel",
                       lambda h=host: ids(fleet.listed(h)) == [tunnel], timeout=2)

        # A port taken on instance 4 alone: reported under 4's own key, retried, and served once
        # it is free; the others serve the tunnel all along.
        taken_port = free_port("127.0.0.4")
        taker = socket.create_server(("127.0.0.4", taken_port))
        status, reply = fleet.add(two, taken_port, "taken")
        check(status == 200, f"an add whose port is taken on {four}: {reply}")
        taken = ids(fleet.listed(two))[-1]
        # The adding instance serves it before its reply; another, once its watch brings it.
        check(fleet.serves(two, taken_port), f"{two} serves it")
        wait_until(f"{three} serves it", lambda: fleet.serves(three, taken_port), timeout=2)
        wait_until(f"{four} reports it", lambda: taken in fleet.open_errors(), timeout=2)
        check("address" in fleet.open_errors()[taken].lower(),
              f"its error: {fleet.open_errors()[taken]}")
        taker.close()
        wait_until(f"{four} serves it once free", lambda: fleet.serves(four, taken_port), timeout=5)
        wait_until("and its report is gone", lambda: taken not in fleet.open_errors(), timeout=2)
        check(fleet.delete(three, taken)[0] == 200, "deleted again")

        # Instance 2 killed: new connections through HAProxy still succeed.
        fleet.stop(two, signal.SIGKILL)
        check(all(round_trip(front) for _ in range(10)), "10 new relays through HAProxy without 2")

        # Restarted, it serves the current set.
        fleet.start_instance(two)
        check(ids(fleet.listed(two)) == [tunnel], "the restarted instance lists the current set")
        check(fleet.serves(two, fleet.tunnel_port), "and serves it")
        check(not fleet.serves(two, fleet.other_port), "and not what was deleted meanwhile")
        check(round_trip(direct[two]), "a relay through the restarted instance")

        # etcd stopped: relays keep going, adds answer 503 with an error record.
        held = socket.create_connection(("127.0.0.1", front), timeout=5)
        held.sendall(b"first")
        check(held.recv(16) == b"first", "a long relay through HAProxy")
        fleet.stop("etcd")
        held.sendall(b"second")
        check(held.recv(16) == b"second", "the long relay goes on without etcd")
        for host, port in direct.items():
            check(round_trip(port), f"new relays through {host} without etcd")
        status, reply = fleet.add(three, fleet.other_port, "u")
        check(status == 503 and reply["status"] == "error" and reply["message"],
              f"an add without etcd: {status} {reply}")
        status, reply = fleet.delete(four, tunnel)
        check(status == 503, f"a delete without etcd: {status} {reply}")
        check(all(ids(fleet.listed(h)) == [tunnel] for h in fleet.hosts),
              "every instance keeps its set")

        # etcd back: adds work again and reach everyone, through HAProxy too; the open tunnel was
        # not reopened.
        fleet.start_etcd()
        wait_until("an add succeeds again", lambda: fleet.add(three, fleet.other_port, "u")[0] == 200,
                   timeout=20, step=0.5)
        for host in fleet.hosts:
            wait_until(f"{host} has the new add", lambda h=host: len(ids(fleet.listed(h))) == 2
                       and fleet.serves(h, fleet.other_port), timeout=5)
        through_other = fleet.start_client("client-other", f"ws://127.0.0.1:{fleet.other_port}/u")
        check(round_trip(through_other), "a relay through HAProxy to the tunnel added after")
        held.sendall(b"third")
        check(held.recv(16) == b"third", "the long relay outlived the outage")
        held.close()
        for host in (three, four):
            opened = fleet.log(host).count(f"监听端口: {fleet.tunnel_port}\n")
            check(opened == 1, f"{host} opened the first tunnel's endpoint once ({opened})")
        passed = True
    finally:
        fleet.close()
        if passed:
            fleet.remove_work()
        else:
            fleet.keep_work_on_failure()
    print("fleet test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
