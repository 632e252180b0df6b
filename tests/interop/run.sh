#!/usr/bin/env bash
# Runs one interop client suite against the real quarl-tunnel, started from a fresh working
# directory with its management API on a free loopback port. The suite starts its own echo
# backend and adds (and deletes) its tunnels through the API.
# Usage: run.sh <quarl-tunnel binary> <scratch dir> python|node|browser
set -euo pipefail

binary=$(realpath "$1")
scratch=$(mkdir -p "$2" && realpath "$2")
client=$3
here=$(cd "$(dirname "$0")" && pwd)

# Debian's interpreter, where python3-websockets is installed (not whatever python3 is on PATH).
python=/usr/bin/python3
fail() { echo "missing: $1 (run scripts/install-deps.sh)" >&2; exit 1; }
[ -x "$python" ] || fail "$python"
case "$client" in
  python)
    "$python" -c 'import websockets' 2>/dev/null || fail "python3-websockets" ;;
  node | browser)
    for tool in node npm; do command -v "$tool" >/dev/null || fail "$tool"; done
    if [ "$client" = browser ]; then [ -x /usr/bin/chromium ] || fail /usr/bin/chromium; fi
    # One install at a time: the node and browser entries share the folder (ctest -j).
    exec 9>"$(dirname "$scratch")/npm-ci.lock"
    flock -w 300 9 || { echo "npm ci lock not acquired" >&2; exit 1; }
    if [ ! -d "$here/node/node_modules/ws" ] || [ ! -d "$here/node/node_modules/playwright-core" ]; then
      # playwright-core never downloads a browser; Debian's chromium is used.
      (cd "$here/node" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
    fi
    exec 9>&- ;;
  *) echo "usage: run.sh <binary> <scratch dir> python|node|browser" >&2; exit 2 ;;
esac

work=$(mktemp -d "$scratch/work.XXXXXX")
port=$("$python" "$here/../support/ports.py")
log="$scratch/server.log"
# A self-signed certificate for 127.0.0.1: tunnels added with tls end TLS in the server itself.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
  -keyout "$work/tls.key" -out "$work/tls.pem" 2>/dev/null || fail "openssl"
(cd "$work" && QUARL_API_ADDR="127.0.0.1:$port" QUARL_MODE=release \
  QUARL_TLS_CERT="$work/tls.pem" QUARL_TLS_KEY="$work/tls.key" exec "$binary") >"$log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; rm -rf "$work"' EXIT

export QUARL_API_URL="http://127.0.0.1:$port" QUARL_SERVER_LOG="$log" QUARL_TLS_CA="$work/tls.pem"
case "$client" in
  python) cd "$here/python" && "$python" -B -m unittest -v test_interop ;;
  node) cd "$here/node" && node --test ws.test.mjs ;;
  browser) cd "$here/node" && QUARL_SCRATCH="$scratch" node --test browser.test.mjs ;;
esac
