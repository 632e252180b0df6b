#!/usr/bin/env bash
# The package's life in a throwaway Debian root: a first install (enabled, state folder made, a
# hand-started server keeping its tunnels there), an upgrade to a greater version (the edited
# settings and the state kept), a remove (the unit masked, settings and state kept) and a purge
# (nothing of the package left). The root is made with debootstrap once and kept as a tarball in
# the cache folder. Must run as root.
# Usage: lifecycle.sh <package.deb> <cache dir> <scratch dir>
set -euo pipefail

deb=$(realpath "$1")
cache=$(mkdir -p "$2" && realpath "$2")
scratch=$(rm -rf "$3" && mkdir -p "$3" && realpath "$3")

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() {  # check <description> <command...>
  local what=$1
  shift
  "$@" || fail "$what"
}

# The libraries the package depends on are in the tree, so installing needs no network.
suite=bookworm
include=libboost-json1.81.0,libboost-url1.81.0,libfmt9,libssl3,libyaml-cpp0.7,init-system-helpers
tarball=$cache/$suite-$(sha1sum <<<"$include" | cut -c1-12).tar
if [ ! -f "$tarball" ]; then
  tree=$scratch/debootstrap
  debootstrap --variant=minbase --include="$include" "$suite" "$tree" http://deb.debian.org/debian \
    >"$scratch/debootstrap.log" 2>&1 || { cat "$scratch/debootstrap.log" >&2; exit 1; }
  tar -C "$tree" -cf "$tarball.part" . && mv "$tarball.part" "$tarball"
  rm -rf "$tree"
fi
root=$scratch/root
mkdir -p "$root"
tar -C "$root" -xf "$tarball"
in_root() { chroot "$root" "$@"; }

version=$(dpkg-deb -f "$deb" Version)
# The next commit's package: the same files under the version one more commit gives.
[[ $version =~ ^(.*\.)([0-9]+)(\.g[0-9a-f]+)$ ]] || { echo "unexpected version $version" >&2; exit 1; }
next=${BASH_REMATCH[1]}$((BASH_REMATCH[2] + 1)).g0000000
dpkg-deb -R "$deb" "$scratch/next"
sed -i "s/^Version: .*/Version: $next/" "$scratch/next/DEBIAN/control"
dpkg-deb --root-owner-group -b "$scratch/next" "$root/tmp/next.deb" >/dev/null
cp "$deb" "$root/tmp/first.deb"
check "$next sorts after $version" dpkg --compare-versions "$next" gt "$version"

installedVersion() { in_root dpkg-query -W -f='${Version}' quarl-tunnel 2>/dev/null || true; }
wants=etc/systemd/system/multi-user.target.wants/quarl-tunnel.service

# ---- First install ----
in_root dpkg -i /tmp/first.deb >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log" >&2; exit 1; }
check "installed $version" test "$(installedVersion)" = "$version"
check "enabled: $wants" test -L "$root/$wants"
check "state folder is the dynamic user's" test "$(readlink "$root/var/lib/quarl-tunnel")" = private/quarl-tunnel
check "private state folder" test -d "$root/var/lib/private/quarl-tunnel"
check "settings file" test -f "$root/etc/default/quarl-tunnel"
check "manual page" test -f "$root/usr/share/man/man1/quarl-tunnel.1.gz"

# The binary started by hand with the unit's state file: its tunnel is kept there.
port=$(python3 "$(dirname "$0")/../support/ports.py")
tunnelPort=$(python3 "$(dirname "$0")/../support/ports.py")
chroot "$root" env QUARL_MODE=release QUARL_API_ADDR="127.0.0.1:$port" \
  QUARL_STATE_FILE=/var/lib/quarl-tunnel/tunnels.json /usr/bin/quarl-tunnel >"$scratch/server.log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
python3 - "$port" "$tunnelPort" <<'PY' || fail "hand-started server in the installed root"
import json, sys, time, urllib.request
port, tunnel = sys.argv[1], int(sys.argv[2])
base = f"http://127.0.0.1:{port}"
for _ in range(250):  # up to ~10 s
    try:
        if urllib.request.urlopen(base + "/ping", timeout=2).read() == b"pong":
            break
    except OSError:
        time.sleep(0.04)
else:
    sys.exit("no /ping answer")
body = json.dumps({"local": {"host": "127.0.0.1", "port": tunnel, "path": "t"},
                   "remote": {"host": "127.0.0.1", "port": 22}}).encode()
reply = urllib.request.urlopen(urllib.request.Request(base + "/server/add", body), timeout=5)
if reply.status != 200:
    sys.exit(f"add: {reply.status}")
PY
kill "$server"
wait "$server" 2>/dev/null || true
trap - EXIT
state=$root/var/lib/private/quarl-tunnel/tunnels.json
check "the hand-started server saved its tunnel in the state folder" grep -q "\"port\":$tunnelPort" "$state"

# ---- Upgrade: the operator's settings and the state survive ----
echo "QUARL_API_ADDR=127.0.0.1:8081" >>"$root/etc/default/quarl-tunnel"
in_root dpkg -i --force-confold /tmp/next.deb >"$scratch/upgrade.log" 2>&1 || fail "upgrade: $(cat "$scratch/upgrade.log")"
check "upgraded to $next" test "$(installedVersion)" = "$next"
check "edited settings kept" grep -q '^QUARL_API_ADDR=127.0.0.1:8081$' "$root/etc/default/quarl-tunnel"
check "state kept over the upgrade" test -f "$state"
check "still enabled" test -L "$root/$wants"

# ---- Remove: the programs go, settings and state stay, the unit is masked ----
in_root dpkg -r quarl-tunnel >"$scratch/remove.log" 2>&1 || fail "remove: $(cat "$scratch/remove.log")"
check "removed: no binary" test ! -e "$root/usr/bin/quarl-tunnel"
check "removed: settings kept" test -f "$root/etc/default/quarl-tunnel"
check "removed: state kept" test -f "$state"
check "removed: unit masked" test "$(readlink "$root/etc/systemd/system/quarl-tunnel.service")" = /dev/null

# ---- Purge: nothing of the package is left ----
in_root dpkg -P quarl-tunnel >"$scratch/purge.log" 2>&1 || fail "purge: $(cat "$scratch/purge.log")"
for path in etc/default/quarl-tunnel var/lib/quarl-tunnel var/lib/private/quarl-tunnel "$wants" \
            etc/systemd/system/quarl-tunnel.service; do
  check "purged: $path" test ! -e "$root/$path" -a ! -L "$root/$path"
done
check "purged: dpkg knows nothing of it" test -z "$(installedVersion)"

rm -rf "$root"
if [ "$failures" -gt 0 ]; then
  echo "lifecycle: $failures check(s) failed; logs in $scratch" >&2
  exit 1
fi
echo "lifecycle: install, upgrade, remove and purge passed"
