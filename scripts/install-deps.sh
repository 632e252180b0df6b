#!/usr/bin/env bash
# Installs, with apt-get, only the Debian packages this project needs that are missing.
# Usage: scripts/install-deps.sh [run|package|test]
#   run      building and running the server, quarl-client and quarlctl (scripts/run.sh)
#   package  and building the Debian package (scripts/package.sh)
#   test     and every test, benchmark and fuzz target (the default)
set -euo pipefail
purpose=${1:-test}
case "$purpose" in
  run | package | test) ;;
  *) echo "usage: scripts/install-deps.sh [run|package|test]" >&2; exit 2 ;;
esac

# Debian keeps Boost 1.81 beside the default 1.74: the 1.81 packages by name.
packages=(
  g++ cmake ninja-build ccache pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libfmt-dev
  libyaml-cpp-dev libcli11-dev
)

# cpack's DEB generator asks dpkg-shlibdeps (dpkg-dev) for the package's Depends; help2man
# makes the manual pages from the programs' --help.
[ "$purpose" = run ] || packages+=(dpkg-dev help2man)

if [ "$purpose" = test ]; then
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev socat wrk python3 python3-websockets nginx openssl
             iperf3)

  # The dashboard's browser tests (chromium, driven from Node) and promtool (package prometheus)
  # for checking the /metrics scrape.
  packages+=(chromium prometheus)

  # The packaging tests: lintian on the package, systemd-analyze on the unit, debootstrap for the
  # throwaway root the package is installed, upgraded and purged in.
  packages+=(lintian systemd debootstrap)

  # The fleet test: etcd holds the shared tunnel set, HAProxy spreads the clients.
  packages+=(etcd-server etcd-client haproxy)

  # quarl-client behind proxies: tinyproxy for HTTP CONNECT, Dante for SOCKS5.
  packages+=(tinyproxy dante-server)

  # The benchmark suite's peers, its plain-relay anchors (HAProxy, nginx's stream proxy) and
  # its chart.
  packages+=(websockify libnginx-mod-stream gnuplot-nox)

  # quarl-client's test of a name that is not found runs it in a network namespace (ip netns);
  # the agents' test puts sshd behind one that only the agent reaches.
  packages+=(iproute2 openssh-server openssh-client)

  # The libFuzzer targets (preset fuzz): clang and the runtime that ships libclang_rt.fuzzer.
  packages+=(clang-14 libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "$purpose" = test ]; then
  # Node and npm by command: a nodejs build that bundles npm must not be swapped for Debian's pair.
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
