#!/usr/bin/env bash
# iperf3 UDP through quarl-client and quarl-tunnel on loopback, against the same run direct:
# the loss each run reports (iperf3's receiver line). Each process is pinned to its own cores.
#   bench/iperf3_udp.sh [QUARL_CLIENT] [RUNS]   (default: this build's quarl-client, 3 runs)
# iperf3 -u keeps a TCP control connection beside the datagrams: the client forwards both.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build/release}
client=${1:-$build/src/client/quarl-client}
runs=${2:-3}
read -r api endpoint forward backend <<<"$(python3 "$here/tests/support/ports.py" 4 | tr '\n' ' ')"
work=$(mktemp -d)
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

taskset -c 2 iperf3 -s -B 127.0.0.1 -p "$backend" >"$work/server.log" 2>&1 & pids+=($!)
QUARL_API_ADDR=127.0.0.1:$api taskset -c 4,5 "$build/src/server/quarl-tunnel" >"$work/tunnel.log" 2>&1 & pids+=($!)
for _ in $(seq 50); do curl -sf "127.0.0.1:$api/ping" >/dev/null && break; sleep 0.1; done
curl -sf "127.0.0.1:$api/server/add" -d "{\"local\":{\"host\":\"127.0.0.1\",\"port\":$endpoint,\"path\":\"iperf\"},\"remote\":{\"host\":\"127.0.0.1\",\"port\":$backend}}" >/dev/null
url=ws://127.0.0.1:$endpoint/iperf
taskset -c 6,7 "$client" -v -L "tcp://$forward=$url" -L "udp://$forward=$url" >"$work/client.log" 2>&1 & pids+=($!)
sleep 0.5
# The system's count of datagrams dropped for a full receive buffer, over every UDP socket.
rcvbuf_errors() { awk '/^Udp:/ { if (!h) { for (i = 1; i <= NF; i++) if ($i == "RcvbufErrors") c = i; h = 1 } else print $c }' /proc/net/snmp; }
loss() { iperf3 -u -b 1G -l 8000 -t 10 -c 127.0.0.1 -p "$1" -J | python3 -c 'import json,sys; print("%.2f" % json.load(sys.stdin)["end"]["sum"]["lost_percent"])'; }
for run in $(seq "$runs"); do
  direct=$(taskset -c 3 bash -c "$(declare -f loss); loss $backend")
  before=$(rcvbuf_errors)
  tunnel=$(taskset -c 3 bash -c "$(declare -f loss); loss $forward")
  echo "run $run: direct $direct % lost, through the tunnel $tunnel % lost" \
    "(RcvbufErrors +$(($(rcvbuf_errors) - before)) during the tunnel run)"
done
# Where they were dropped: each UDP socket with drops (/proc/net/udp's last column), by its port.
echo "sockets with drops (local port: drops): iperf3 server $backend, client forward $forward:"
awk 'NR > 1 && $NF > 0 { split($2, a, ":"); print a[2], $NF }' /proc/net/udp |
  while read -r port drops; do echo "  $((16#$port)): $drops"; done
client_pid=${pids[2]}
kill -TERM "$client_pid" && wait "$client_pid" || true
grep -hE "socket buffers|datagrams dropped" "$work/client.log" || true
