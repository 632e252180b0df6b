#!/usr/bin/env bash
# A soak run with injected faults against the real quarl-tunnel process; see docs/reliability.md.
#
#   bench/soak.sh [BUILD_DIR]      (default build/release)
#   DURATION=600 TCP=500 UDP=100 TUNNELS=10 bench/soak.sh build/release
#
# Starts the server on a free loopback port, runs quarl-soak against it, and checks the server
# process from /proc before and after. Exit status: 0 when every check passed.
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build/release}
SERVER=$BUILD_DIR/src/server/quarl-tunnel
SOAK=$BUILD_DIR/bench/quarl-soak
DURATION=${DURATION:-30}
TCP=${TCP:-500}
UDP=${UDP:-100}
TUNNELS=${TUNNELS:-10}
MAX_PAYLOAD=${MAX_PAYLOAD:-65536}
# Short keep-alive pings, so that a client that stops reading is ended within the run.
PING_MS=${PING_MS:-2000}
for binary in "$SERVER" "$SOAK"; do
  [[ -x $binary ]] || { echo "soak.sh: $binary is missing; build it first" >&2; exit 2; }
done

# The soak tool opens about 3 descriptors per connection, the server about 2.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

PORT=$("$SOAK" --free-port)
LOG=$(mktemp /tmp/quarl-soak-server.XXXXXX.log)
# A state file, so that the churn of many tunnels is saved as an operator's would be.
STATE_DIR=$(mktemp -d /tmp/quarl-soak-state.XXXXXX)
QUARL_API_ADDR=127.0.0.1:$PORT QUARL_MODE=release QUARL_PING_INTERVAL=${PING_MS}ms \
  QUARL_STATE_FILE=$STATE_DIR/tunnels.json "$SERVER" >"$LOG" 2>&1 &
PID=$!
cleanup() {
  if kill -0 "$PID" 2>/dev/null; then kill "$PID"; wait "$PID" 2>/dev/null || true; fi
  rm -rf "$STATE_DIR"
}
trap cleanup EXIT

for _ in $(seq 1 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then break; fi
  sleep 0.1
done

proc_figures() {
  local fds threads rss
  fds=$(ls /proc/"$PID"/fd | wc -l)
  threads=$(awk '/^Threads:/ {print $2}' /proc/"$PID"/status)
  rss=$(awk '/^VmRSS:/ {print $2}' /proc/"$PID"/status)
  echo "fds=$fds threads=$threads rss_kib=$rss"
}
echo "soak.sh: server pid $PID on 127.0.0.1:$PORT, duration ${DURATION}s, $TUNNELS tunnels, $TCP TCP + $UDP UDP clients"
echo "soak.sh: server at start: $(proc_figures)"

status=0
"$SOAK" --api "127.0.0.1:$PORT" --pid "$PID" --duration "$DURATION" --tunnels "$TUNNELS" \
  --tcp "$TCP" --udp "$UDP" --max-payload "$MAX_PAYLOAD" --ping-interval-ms "$PING_MS" \
  --server-log "$LOG" || status=$?

if kill -0 "$PID" 2>/dev/null; then
  echo "soak.sh: server after the run: alive $(proc_figures)"
else
  echo "soak.sh: FAILED: the server process is gone; its log: $LOG" >&2
  status=1
fi
if grep -qiE "panic|terminate called|Segmentation|AddressSanitizer" "$LOG"; then
  echo "soak.sh: FAILED: the server log reports a crash: $LOG" >&2
  status=1
fi
if [[ $status -eq 0 ]]; then rm -f "$LOG"; else echo "soak.sh: server log kept at $LOG" >&2; fi
exit $status
