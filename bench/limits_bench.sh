#!/usr/bin/env bash
# A tunnel's bandwidth limit shared by parallel streams: N streams (64) each way through a
# tunnel limited to RATE bytes/s (20,000,000) for about SECONDS (10), the rate they got together
# beside the limit, and a connection limit's refusals. Loopback only, bounded by --timeout.
# Usage: bench/limits_bench.sh [build-dir]   (expects quarl-tunnel and quarl-bench-load there)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
base=${PORT_BASE:-29490}
api=$base tunnel=$((base + 1)) backend=$((base + 2))
streams=${STREAMS:-64}
rate=${RATE:-20000000}
seconds=${SECONDS_PER_RUN:-10}

QUARL_MODE=release QUARL_API_ADDR=127.0.0.1:$api "$build/src/server/quarl-tunnel" >/dev/null 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null || true' EXIT
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$api/ping" >/dev/null && break; sleep 0.1; done

add() {  # the limits object of a tunnel on $tunnel to the load tool's backend
  curl -sf -X POST "http://127.0.0.1:$api/server/add" -d "{\"local\":{\"host\":\"127.0.0.1\",\
\"port\":$tunnel,\"path\":\"t\"},\"remote\":{\"host\":\"127.0.0.1\",\"port\":$backend},\"limits\":$1}" \
    >/dev/null
}
delete_all() {
  for id in $(curl -sf "http://127.0.0.1:$api/server/list" | python3 -c \
      'import json,sys; print(" ".join(e["id"] for e in json.load(sys.stdin)))'); do
    curl -sf -X POST "http://127.0.0.1:$api/server/del/$id?mode=close" >/dev/null
  done
}

# Each stream carries its share of what the limit lets through in $seconds.
per_stream=$((rate * seconds / streams))
add "{\"bytes_per_second\":$rate}"
for shape in download upload; do
  line=$("$build/bench/quarl-bench-load" --target "ws://127.0.0.1:$tunnel/t" --backend-port "$backend" \
    --shape "$shape" --connections "$streams" --bytes "$per_stream" --timeout $((seconds * 6)))
  got=$(sed -n 's/.*bytes_per_second=\([0-9]*\).*/\1/p' <<<"$line")
  echo "$shape, $streams streams, limit $rate B/s: $line; $(python3 -c \
    "print(f'{$got / $rate * 100:.1f} % of the limit')")"
done
curl -sf "http://127.0.0.1:$api/metrics" | grep -E '^quarl_tunnel_throttled_seconds_total'
delete_all

# Per connection: the same streams, each limited to its share.
add "{\"bytes_per_second_per_connection\":$((rate / streams))}"
line=$("$build/bench/quarl-bench-load" --target "ws://127.0.0.1:$tunnel/t" --backend-port "$backend" \
  --shape download --connections "$streams" --bytes "$per_stream" --timeout $((seconds * 6)))
got=$(sed -n 's/.*bytes_per_second=\([0-9]*\).*/\1/p' <<<"$line")
echo "download, $streams streams, $((rate / streams)) B/s each: $line; $(python3 -c \
  "print(f'{$got / $rate * 100:.1f} % of {$rate} B/s')")"
delete_all
# What the server spent and held for all three runs: its CPU (user + system) and its peak RSS.
python3 - "$server" <<'PY'
import os, sys
pid = sys.argv[1]
fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
peak = next(line.split()[1] for line in open(f"/proc/{pid}/status") if line.startswith("VmHWM:"))
print(f"server for the three runs (600 MB relayed): cpu {cpu:.2f} s, peak rss {int(peak) / 1024:.1f} MiB")
PY
