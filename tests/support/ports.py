"""Loopback ports for tests, chosen below the kernel's ephemeral range.

A port bound to 0 and closed again is soon handed by the kernel to another test's outgoing
connection or port-0 bind; one below the ephemeral range is only ever taken on purpose.
Run as a program, prints N such ports (default 1), one per line.
"""
import random
import socket
import sys

_LOWEST = 10000


def _first_ephemeral():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as ports:
            return int(ports.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _bindable(host, port):
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        with socket.socket(socket.AF_INET, kind) as probe:
            try:
                probe.bind((host, port))
            except OSError:
                return False
    return True


def free_port(host="127.0.0.1"):
    end = max(_first_ephemeral(), _LOWEST + 1000)
    span = end - _LOWEST
    start = random.randrange(span)
    for step in range(span):
        port = _LOWEST + (start + step) % span
        if _bindable(host, port):
            return port
    raise RuntimeError("no unused port below the ephemeral range")


if __name__ == "__main__":
    chosen = set()
    while len(chosen) < (int(sys.argv[1]) if len(sys.argv) > 1 else 1):
        chosen.add(free_port())
    print("\n".join(map(str, sorted(chosen))))
