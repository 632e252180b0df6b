#!/usr/bin/env bash
# Installs what is missing, builds the optimised preset (the server and quarlctl) and runs the
# server in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh run
cmake --preset release >/dev/null
cmake --build --preset release --target quarl-tunnel quarlctl
exec build/release/src/server/quarl-tunnel
