#!/usr/bin/env bash
# The programs' command lines, the installed tree started as the systemd unit starts it, the
# unit itself and the Debian package, from an optimised build directory; then the package's life
# in a throwaway Debian root (debootstrap, cached beside the build directory): install, upgrade
# to a greater version, remove, purge. No systemd runs there as PID 1, so what the maintainer
# scripts do only under a running systemd (daemon-reload, start, restart, stop) is not exercised;
# everything they do without one is. That part needs root; without root it is skipped (status 77).
# Usage: run.sh <build dir> <version> <scratch dir>
set -euo pipefail

build=$(realpath "$1")
version=$2
scratch=$(rm -rf "$3" && mkdir -p "$3" && realpath "$3")

for tool in cpack dpkg-deb systemd-analyze lintian python3 help2man; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (run scripts/install-deps.sh)" >&2; exit 1; }
done

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() {  # check <description> <command...>
  local what=$1
  shift
  "$@" || fail "$what"
}
contains() { grep -qF -- "$2" <<<"$1"; }

# ---- Command lines ----
tunnel=$build/src/server/quarl-tunnel
client=$build/src/client/quarl-client
ctl=$build/src/ctl/quarlctl
for program in quarl-tunnel quarl-client quarlctl; do
  case $program in
    quarl-tunnel) binary=$tunnel ;;
    quarl-client) binary=$client ;;
    quarlctl) binary=$ctl ;;
  esac
  out=$("$binary" --version) || fail "$program --version exits 0"
  [[ $out =~ ^$program\ $version(\ \(g[0-9a-f]+(-dirty)?\))?$ ]] || fail "$program --version: '$out'"
done
help=$("$tunnel" --help) || fail "quarl-tunnel --help exits 0"
for setting in QUARL_API_ADDR QUARL_API_TOKEN QUARL_API_HOSTS QUARL_MODE QUARL_PING_INTERVAL \
               QUARL_PROFILER_KEY QUARL_PROFILER_URL QUARL_TLS_CERT QUARL_TLS_KEY QUARL_TLS_CLIENT_CA \
               QUARL_API_TLS QUARL_STATE_FILE QUARL_DRAIN QUARL_THREADS QUARL_LOG_FORMAT resources/; do
  check "quarl-tunnel --help names $setting" contains "$help" "$setting"
done
for args in "bogus" "--help --version" "--version extra" "-x"; do
  status=0
  # shellcheck disable=SC2086
  err=$("$tunnel" $args 2>&1 >/dev/null) || status=$?
  [ "$status" -eq 2 ] || fail "quarl-tunnel $args: status $status, expected 2"
  if [ "$(wc -l <<<"$err")" -ne 1 ] || [[ $err != "quarl-tunnel: "* ]]; then
    fail "quarl-tunnel $args: '$err'"
  fi
done

for args in "" "bogus" "rm" "-o yaml ls"; do
  status=0
  # shellcheck disable=SC2086
  err=$("$ctl" $args 2>&1 >/dev/null) || status=$?
  [ "$status" -eq 2 ] || fail "quarlctl $args: status $status, expected 2"
  [[ $err == "quarlctl: "* ]] || fail "quarlctl $args: '$err'"
done

# ---- The installed tree, as the package lays it out ----
root=$scratch/root
DESTDIR=$root cmake --install "$build" --prefix /usr >"$scratch/install.log"
for file in usr/bin/quarl-tunnel usr/bin/quarl-client usr/bin/quarlctl \
            usr/share/bash-completion/completions/quarlctl usr/share/quarl-tunnel/resources/index.html \
            usr/share/quarl-tunnel/resources/app.js usr/share/quarl-tunnel/resources/style.css \
            usr/lib/systemd/system/quarl-tunnel.service usr/share/doc/quarl-tunnel/copyright \
            usr/share/doc/quarl-tunnel/changelog.gz usr/share/doc/quarl-tunnel/quarl-tunnel.env.example \
            usr/share/man/man1/quarl-tunnel.1.gz usr/share/man/man1/quarl-client.1.gz \
            usr/share/man/man1/quarlctl.1.gz \
            etc/default/quarl-tunnel; do
  check "installed: $file" test -f "$root/$file"
done
# The manual pages are the programs' --help: every setting is in quarl-tunnel's.
manual=$(zcat "$root/usr/share/man/man1/quarl-tunnel.1.gz")
for setting in QUARL_API_ADDR QUARL_STATE_FILE QUARL_TLS_CERT; do
  check "quarl-tunnel.1 names $setting" contains "$manual" "$setting"
done
check "quarl-client.1 names --forward" contains "$(zcat "$root/usr/share/man/man1/quarl-client.1.gz")" "forward"
check "quarlctl.1 names apply" contains "$(zcat "$root/usr/share/man/man1/quarlctl.1.gz")" "apply"
# The settings file changes nothing until an operator edits it.
check "/etc/default/quarl-tunnel is all comments" \
  test -z "$(grep -v '^[[:space:]]*\(#.*\)\?$' "$root/etc/default/quarl-tunnel")"

# ---- The unit: systemd-analyze warns (on stderr, status 0 for unknown keys) about anything it
# would not take. ExecStart points at the installed copy, which it checks for. ----
unit=$root/usr/lib/systemd/system/quarl-tunnel.service
sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$scratch/quarl-tunnel.service"
verify=$(cd "$scratch" && systemd-analyze verify ./quarl-tunnel.service 2>&1) || fail "systemd-analyze verify failed"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"
unitValue() { sed -n "s/^$1=//p" "$unit"; }
check "unit ExecStart" test "$(unitValue ExecStart)" = /usr/bin/quarl-tunnel
check "unit WorkingDirectory" test "$(unitValue WorkingDirectory)" = /usr/share/quarl-tunnel
check "unit DynamicUser" test "$(unitValue DynamicUser)" = yes
check "unit QUARL_MODE" contains "$(unitValue Environment)" "QUARL_MODE=release"
check "unit QUARL_STATE_FILE" contains "$(unitValue Environment)" "QUARL_STATE_FILE=%S/quarl-tunnel/tunnels.json"

# ---- The installed server started as the unit starts it: the dashboard and --version ----
port=$(python3 "$(dirname "$0")/../support/ports.py")
(cd "$root$(unitValue WorkingDirectory)" &&
  QUARL_MODE=release QUARL_API_ADDR="127.0.0.1:$port" exec "$root/usr/bin/quarl-tunnel") \
  >"$scratch/server.log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
python3 - "$port" "$root/usr/share/quarl-tunnel/resources/index.html" <<'PY' || fail "installed server"
import sys, time, urllib.request
port, index = sys.argv[1], open(sys.argv[2], "rb").read()
base = f"http://127.0.0.1:{port}"
for _ in range(250):  # up to ~10 s
    try:
        if urllib.request.urlopen(base + "/ping", timeout=2).read() == b"pong":
            break
    except OSError:
        time.sleep(0.04)
else:
    sys.exit("no /ping answer")
reply = urllib.request.urlopen(base + "/resources/", timeout=5)
body = reply.read()
if reply.status != 200 or body != index:
    sys.exit(f"GET /resources/: {reply.status}, {len(body)} bytes")
PY
out=$("$root/usr/bin/quarl-tunnel" --version)
[[ $out == "quarl-tunnel $version"* ]] || fail "installed --version: '$out'"
kill "$server"
wait "$server" 2>/dev/null || true
trap - EXIT

# ---- The Debian package ----
cpack --config "$build/CPackConfig.cmake" -B "$scratch/package" >"$scratch/cpack.log"
# Every commit gets a greater version: dpkg orders the previous commit's below this one's.
versionOf() { "$source/scripts/package-version.sh" "$version" "$@"; }
source=$(realpath "$(dirname "$0")/../..")
if git -C "$source" rev-parse --verify --quiet HEAD~1 >/dev/null; then
  check "version of HEAD~1 ($(versionOf HEAD~1)) < version of HEAD ($(versionOf HEAD))" \
    dpkg --compare-versions "$(versionOf HEAD~1)" lt "$(versionOf HEAD)"
fi
debs=("$scratch"/package/quarl-tunnel_*_amd64.deb)
deb=${debs[0]}
if [ ! -f "$deb" ]; then
  fail "no $deb"
else
  check "Package" test "$(dpkg-deb -f "$deb" Package)" = quarl-tunnel
  packageVersion=$(dpkg-deb -f "$deb" Version)
  [[ $packageVersion =~ ^$version\+git[0-9]{8}\.[0-9]+\.g[0-9a-f]{7}$ ]] || fail "Version: $packageVersion"
  check "Architecture" test "$(dpkg-deb -f "$deb" Architecture)" = amd64
  check "Section" test "$(dpkg-deb -f "$deb" Section)" = net
  depends=$(dpkg-deb -f "$deb" Depends)
  for library in libc6 libstdc++6 libssl3 libfmt9 libboost-json1.81.0 libboost-url1.81.0 \
                 libyaml-cpp0.7; do
    check "Depends names $library: $depends" contains "$depends" "$library "
  done
  check "Depends names no -dev package: $depends" test -z "$(grep -o -- '-dev\b' <<<"$depends")"
  # Every file lies under /usr or is the settings file, which is a conffile.
  files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
  expected=$(cd "$root" && find . -type f | sort)
  check "package files = installed tree: $files" test "$files" = "$expected"
  check "conffiles" test "$(dpkg-deb -I "$deb" conffiles)" = /etc/default/quarl-tunnel
  findings=$(lintian "$deb" 2>&1 | grep -v '^running with root privileges' || true)
  [ -z "$findings" ] || fail "lintian: $findings"
fi

# ---- The package's life in a throwaway root ----
skipped=0
if [ "$(id -u)" -ne 0 ] || ! command -v debootstrap >/dev/null; then
  echo "skipped: install, upgrade, remove and purge (need root and debootstrap)" >&2
  skipped=1
elif [ -f "$deb" ]; then
  "$(dirname "$0")/lifecycle.sh" "$deb" "$(dirname "$build")/debootstrap" "$scratch/lifecycle" ||
    fail "install, upgrade, remove, purge (above)"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed; scratch: $scratch" >&2
  exit 1
fi
if [ "$skipped" -gt 0 ]; then exit 77; fi
echo "packaging: every check passed"
