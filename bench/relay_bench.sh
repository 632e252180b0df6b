#!/usr/bin/env bash
# Relay throughput and CPU: our tunnel server (quarl-bench-relay) against socat, on loopback.
#
#   bench/relay_bench.sh [BUILD_DIR]        # BUILD_DIR defaults to build/release
#
# Builds nothing: expects BUILD_DIR/bench/quarl-bench-relay and quarl-bench-load, i.e.
#   cmake --preset release && cmake --build --preset release
# Environment: ROUNDS (5), BYTES_ONE (bytes for the single-connection runs, 1 GiB),
# BYTES_EACH (bytes per connection for the 64-connection runs, 16 MiB), PORT_BASE (29400, below the ephemeral range so no outgoing connection holds it).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
relayBin=$build/bench/quarl-bench-relay
loadBin=$build/bench/quarl-bench-load
rounds=${ROUNDS:-5}
bytesOne=${BYTES_ONE:-1073741824}
bytesEach=${BYTES_EACH:-16777216}
many=64
portBase=${PORT_BASE:-29400}
backendPort=$portBase
socatPort=$((portBase + 1))
ticks=$(getconf CLK_TCK)

for tool in "$relayBin" "$loadBin"; do
  [[ -x $tool ]] || { echo "missing $tool: build the release preset first" >&2; exit 1; }
done
command -v socat >/dev/null || { echo "socat is not installed" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# utime+stime of the process plus those of its reaped children (socat's per-connection forks).
cpuTicks() {
  local stat
  stat=$(<"/proc/$1/stat")
  stat=${stat##*) }  # fields after the command name, which may hold spaces
  awk '{ print $12 + $13 + $14 + $15 }' <<<"$stat"
}

# Children still running have not been added to cutime/cstime yet: wait (bounded) for them.
waitChildren() {
  local deadline=$((SECONDS + 10))
  while pgrep -P "$1" >/dev/null && ((SECONDS < deadline)); do sleep 0.05; done
}

"$relayBin" "$backendPort" >"$work/relay.port" &
oursPid=$!
pids+=("$oursPid")
for _ in $(seq 50); do [[ -s $work/relay.port ]] && break; sleep 0.1; done
oursPort=$(head -1 "$work/relay.port")
[[ -n $oursPort ]] || { echo "quarl-bench-relay printed no port" >&2; exit 1; }

socat -b 65536 "TCP-LISTEN:$socatPort,bind=127.0.0.1,reuseaddr,fork,backlog=128" "TCP:127.0.0.1:$backendPort" &
socatPid=$!
pids+=("$socatPid")
sleep 0.3

results=$work/results.txt
: >"$results"

# runOne RELAY SHAPE CONNECTIONS BYTES_PER_CONNECTION
runOne() {
  local relay=$1 shape=$2 n=$3 bytes=$4 pid target line before after
  if [[ $relay == ours ]]; then
    pid=$oursPid target=ws://127.0.0.1:$oursPort/bench
  else
    pid=$socatPid target=tcp://127.0.0.1:$socatPort
  fi
  waitChildren "$pid"
  before=$(cpuTicks "$pid")
  if ! line=$("$loadBin" --target "$target" --shape "$shape" --connections "$n" --bytes "$bytes" \
    --backend-port "$backendPort" --timeout 60); then
    echo "load run failed: $relay $shape N=$n" >&2
    exit 1
  fi
  waitChildren "$pid"
  after=$(cpuTicks "$pid")
  # relay shape n total_bytes bytes_per_second relay_cpu_seconds load_cpu_seconds
  awk -v relay="$relay" -v cpu="$(((after - before)))" -v ticks="$ticks" '{
      for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      printf "%s %s %s %s %s %.3f %s\n", relay, v["shape"], v["connections"], v["bytes"],
             v["bytes_per_second"], cpu / ticks, v["load_cpu_seconds"]
    }' <<<"$line" | tee -a "$results" >&2
}

echo "relay shape connections total_bytes bytes_per_second relay_cpu_s load_cpu_s" >&2
for round in $(seq "$rounds"); do
  for shape in upload download; do
    for n in 1 $many; do
      bytes=$bytesOne
      ((n == 1)) || bytes=$bytesEach
      if ((round % 2)); then order="ours socat"; else order="socat ours"; fi
      for relay in $order; do runOne "$relay" "$shape" "$n" "$bytes"; done
    done
  done
done

# Medians per relay, shape and N: MB/s (10^6) and relay CPU seconds per GB (10^9 bytes).
median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
stat() {  # stat RELAY SHAPE N COLUMN(mbps|cpugb)
  awk -v r="$1" -v s="$2" -v n="$3" -v c="$4" '$1 == r && $2 == s && $3 == n {
      print (c == "mbps") ? $5 / 1e6 : $6 / ($4 / 1e9)
    }' "$results" | median
}

echo
echo "Medians of $rounds interleaved rounds; relay CPU = utime+stime (+ reaped children for socat)."
echo
echo "| shape | N | ours MB/s | socat MB/s | ours/socat MB/s | ours CPU s/GB | socat CPU s/GB | ours/socat CPU |"
echo "|---|---|---|---|---|---|---|---|"
for shape in upload download; do
  for n in 1 $many; do
    om=$(stat ours "$shape" "$n" mbps) sm=$(stat socat "$shape" "$n" mbps)
    oc=$(stat ours "$shape" "$n" cpugb) sc=$(stat socat "$shape" "$n" cpugb)
    awk -v s="$shape" -v n="$n" -v om="$om" -v sm="$sm" -v oc="$oc" -v sc="$sc" 'BEGIN {
        printf "| %s | %d | %.0f | %.0f | %.2f | %.2f | %.2f | %.2f |\n", s, n, om, sm, om / sm, oc, sc, oc / sc
      }'
  done
done
echo
echo "Targets for N=1: ours/socat MB/s >= 0.85 and ours/socat CPU <= 1.4. Raw runs: $results"
