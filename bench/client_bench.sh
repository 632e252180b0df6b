#!/usr/bin/env bash
# One TCP stream through quarl-client and a tunnel server (two relay hops) against two chained
# socat relays carrying the same load, on loopback, in one run.
#
#   bench/client_bench.sh [BUILD_DIR]      # BUILD_DIR defaults to build/release
#
# Builds nothing: expects quarl-client, quarl-bench-relay and quarl-bench-load in BUILD_DIR, e.g.
#   cmake --preset release && cmake --build --preset release --target quarl-bench-client
# Environment: ROUNDS (5), BYTES (bytes per run, 1 GiB), PORT_BASE (29450).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
clientBin=$build/src/client/quarl-client
relayBin=$build/bench/quarl-bench-relay
loadBin=$build/bench/quarl-bench-load
rounds=${ROUNDS:-5}
bytes=${BYTES:-1073741824}
portBase=${PORT_BASE:-29450}
backendPort=$portBase
clientPort=$((portBase + 1))
socatFirst=$((portBase + 2))
socatSecond=$((portBase + 3))

for tool in "$clientBin" "$relayBin" "$loadBin"; do
  [[ -x $tool ]] || { echo "missing $tool: build the release preset first" >&2; exit 1; }
done
command -v socat >/dev/null || { echo "socat is not installed" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$relayBin" "$backendPort" >"$work/relay.port" &
pids+=($!)
for _ in $(seq 50); do [[ -s $work/relay.port ]] && break; sleep 0.1; done
relayPort=$(head -1 "$work/relay.port")
[[ -n $relayPort ]] || { echo "quarl-bench-relay printed no port" >&2; exit 1; }

"$clientBin" -q -L "tcp://127.0.0.1:$clientPort=ws://127.0.0.1:$relayPort/bench" &
pids+=($!)
socat -b 65536 "TCP-LISTEN:$socatFirst,bind=127.0.0.1,reuseaddr,fork" "TCP:127.0.0.1:$socatSecond" &
pids+=($!)
socat -b 65536 "TCP-LISTEN:$socatSecond,bind=127.0.0.1,reuseaddr,fork" "TCP:127.0.0.1:$backendPort" &
pids+=($!)
sleep 0.5

results=$work/results.txt
: >"$results"
run() {  # run CHAIN SHAPE
  local port=$clientPort line
  [[ $1 == quarl ]] || port=$socatFirst
  line=$("$loadBin" --target "tcp://127.0.0.1:$port" --shape "$2" --connections 1 --bytes "$bytes" \
    --backend-port "$backendPort" --timeout 120) || { echo "load run failed: $1 $2" >&2; exit 1; }
  awk -v chain="$1" '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
                       print chain, v["shape"], v["bytes_per_second"] }' <<<"$line" | tee -a "$results" >&2
}

echo "chain shape bytes_per_second" >&2
for round in $(seq "$rounds"); do
  for shape in upload download; do
    if ((round % 2)); then order="quarl socat"; else order="socat quarl"; fi
    for chain in $order; do run "$chain" "$shape"; done
  done
done

median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
echo
echo "Medians of $rounds interleaved rounds, one TCP stream, two relay hops each."
echo
echo "| shape | quarl-client + server MB/s | socat + socat MB/s | ratio |"
echo "|---|---|---|---|"
for shape in upload download; do
  q=$(awk -v s="$shape" '$1 == "quarl" && $2 == s { print $3 }' "$results" | median)
  s=$(awk -v s="$shape" '$1 == "socat" && $2 == s { print $3 }' "$results" | median)
  awk -v sh="$shape" -v q="$q" -v s="$s" 'BEGIN { printf "| %s | %.0f | %.0f | %.2f |\n", sh, q / 1e6, s / 1e6, q / s }'
done
echo
echo "Target: ratio >= 0.7."
