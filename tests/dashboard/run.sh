#!/usr/bin/env bash
# Runs the dashboard's browser tests against the real quarl-tunnel, started from the project
# root on a free loopback port. Usage: run.sh <quarl-tunnel binary> <scratch dir>
set -euo pipefail

binary=$(realpath "$1")
scratch=$(mkdir -p "$2" && realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

for tool in node npm /usr/bin/chromium promtool python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (run scripts/install-deps.sh)" >&2; exit 1; }
done

cd "$here"
if [ ! -d node_modules/playwright-core ]; then
  # playwright-core never downloads a browser; Debian's chromium is used.
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
fi

port=$(python3 "$here/../support/ports.py")
log="$scratch/server.log"
(cd "$root" && QUARL_API_ADDR="127.0.0.1:$port" QUARL_MODE=release exec "$binary") >"$log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT

QUARL_API_URL="http://127.0.0.1:$port" QUARL_TUNNEL_BINARY="$binary" QUARL_PROJECT_ROOT="$root" \
  QUARL_SCRATCH="$scratch" node --test dashboard.test.mjs
