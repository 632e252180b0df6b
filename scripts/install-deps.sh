#!/usr/bin/env bash
# Installs, with apt-get, only the Debian packages this project needs that are missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  socat wrk python3 python3-websockets nginx openssl
)

# The dashboard's browser tests (chromium, driven from Node) and promtool (package prometheus)
# for checking the /metrics scrape.
packages+=(chromium prometheus)

# The benchmark suite's peers and its chart.
packages+=(websockify gnuplot-nox)

# The libFuzzer targets (preset fuzz): clang and the runtime that ships libclang_rt.fuzzer.
packages+=(clang-14 libclang-rt-14-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node and npm by command: a nodejs build that bundles npm must not be swapped for Debian's pair.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
