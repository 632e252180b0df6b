#!/usr/bin/env bash
# Management API load: GET /ping and GET /server/list (100 entries) under concurrent keep-alive
# clients (wrk), and the time to add and delete 1000 tunnel servers. Loopback only, bounded.
# Usage: bench/management_bench.sh [build-dir]   (expects quarl-tunnel built there)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
port=${PORT:-29480}
duration=${DURATION:-5s}
command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)" >&2; exit 1; }

QUARL_MODE=release QUARL_API_ADDR=127.0.0.1:$port "$build/src/server/quarl-tunnel" >/dev/null 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null || true' EXIT
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$port/ping" >/dev/null && break; sleep 0.1; done

/usr/bin/python3 - "$port" <<'PY'
import http.client, json, sys, time
port = int(sys.argv[1])
conn = http.client.HTTPConnection("127.0.0.1", port)
def call(method, path, body=None):
    conn.request(method, path, body=body)
    reply = conn.getresponse()
    data = reply.read()
    if reply.status != 200:
        raise SystemExit(f"{method} {path}: {reply.status} {data!r}")
    return data
record = json.dumps({"local": {"host": "127.0.0.1", "port": 0, "path": "t"},
                     "remote": {"host": "127.0.0.1", "port": 9}})
start = time.monotonic()
for _ in range(1000):
    call("POST", "/server/add", record)
added = time.monotonic() - start
ids = [entry["id"] for entry in json.loads(call("GET", "/server/list"))]
start = time.monotonic()
for ident in ids:
    call("POST", f"/server/del/{ident}")
deleted = time.monotonic() - start
print(f"add 1000 tunnel servers: {added:.2f} s ({1000 / added:.0f}/s); "
      f"delete 1000: {deleted:.2f} s ({1000 / deleted:.0f}/s)")
for _ in range(100):
    call("POST", "/server/add", record)
PY

for path in /ping /server/list; do
  for connections in 1 64; do
    result=$(wrk -t1 -c$connections -d"$duration" "http://127.0.0.1:$port$path" | awk '/Requests\/sec/ {print $2} /Latency/ {print $2}' | tr '\n' ' ')
    echo "GET $path, $connections keep-alive connections: latency avg, requests/s = $result"
  done
done
