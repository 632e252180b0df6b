#!/usr/bin/env bash
# Builds the optimised preset and packs it as a Debian package:
# build/package/quarl-tunnel_<version>_amd64.deb, its version from scripts/package-version.sh
# (install, as root: apt install ./build/package/quarl-tunnel_*.deb; prefix sudo otherwise).
# lintian's remaining findings, left on purpose, at --info level: hardening-no-bindnow and hardening-no-fortify-functions (the
# package carries the same optimised build the benchmarks measure), the dashboard's index.html
# taken for documentation outside /usr/share/doc, and no init.d script beside the systemd unit.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh package
# Paths relative to the checkout, so that another clone of the same tree hits the same cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake --preset release >/dev/null
cmake --build --preset release --target quarl-tunnel quarl-client quarl-man-pages
cpack --config build/release/CPackConfig.cmake -B build/package
