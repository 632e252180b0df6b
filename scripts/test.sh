#!/usr/bin/env bash
# Installs what is missing, builds the optimised preset and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
# Paths relative to the checkout, so that another clone of the same tree hits the same cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake --preset release >/dev/null
cmake --build --preset release
ctest --preset release --no-tests=error "$@"
