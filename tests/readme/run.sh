#!/usr/bin/env bash
# Runs the README's commands as written: every ```sh block right after a `<!-- tested -->`
# line, in order, from a scratch folder that stands in for the project root (its scripts/ and
# build/ are the checkout's), so that the files they make stay out of the checkout.
#   <!-- tested -->                        must exit 0 and print no {"status":"error"...} reply
#   <!-- tested: background until PORT -->  keeps running (a server, a client); the next block
#                                          starts once 127.0.0.1:PORT accepts connections
# Background blocks end with their section (the next heading); each must still be running then.
# Usage: run.sh <source dir> <build dir> <scratch dir>
set -euo pipefail

source=$(realpath "$1")
build=$(realpath "$2")
scratch=$(rm -rf "$3" && mkdir -p "$3" && realpath "$3")
work=$scratch/root
mkdir -p "$work" "$scratch/blocks"
ln -s "$source/scripts" "$work/scripts"
ln -s "$(dirname "$build")" "$work/build"

# One file per block, named <index>, its first line "<section> <kind> [port]".
python3 - "$source/README.md" "$scratch/blocks" <<'PY'
import re, sys
lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
section, marker, index, i = 0, None, 0, 0
while i < len(lines):
    line = lines[i]
    if line.startswith("#"):
        section += 1
    found = re.fullmatch(r"<!-- tested(?:: background until (\d+))? -->", line.strip())
    if found:
        marker = found.group(1) or ""
    elif line.startswith("```sh") and marker is not None:
        body = []
        i += 1
        while not lines[i].startswith("```"):
            body.append(lines[i])
            i += 1
        kind = f"background {marker}" if marker else "run"  # "" is a plain tested block
        with open(f"{sys.argv[2]}/{index:03}", "w", encoding="utf-8") as out:
            out.write(f"{section} {kind}\n" + "\n".join(body) + "\n")
        index += 1
        marker = None
    elif line.strip():
        marker = None
    i += 1
if index == 0:
    sys.exit("no tested block in the README")
PY

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# scripts/run.sh itself: a taken management port stops it before anything is built.
holder=$(python3 "$(dirname "$0")/../support/ports.py")
python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); time.sleep(120)' "$holder" &
listener=$!
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$holder") 2>/dev/null && break; sleep 0.05; done
status=0
err=$(cd "$work" && QUARL_API_ADDR="127.0.0.1:$holder" scripts/run.sh 2>&1 >/dev/null) || status=$?
kill "$listener"
wait "$listener" 2>/dev/null || true
[ "$status" -eq 1 ] && [[ $err == *"127.0.0.1:$holder is taken"* ]] ||
  fail "scripts/run.sh on a taken port: status $status, '$err'"
running=()  # "pid block" of the background blocks of the current section

stopSection() {
  local entry pid block
  for entry in "${running[@]}"; do
    read -r pid block <<<"$entry"
    if ! kill -0 "$pid" 2>/dev/null; then
      fail "block $block ended early: $(tail -5 "$scratch/$block.log")"
      continue
    fi
    kill -TERM -- "-$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  running=()
}
trap stopSection EXIT

accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

section=
for file in "$scratch"/blocks/*; do
  block=$(basename "$file")
  read -r blockSection kind port < <(head -1 "$file")
  tail -n +2 "$file" >"$scratch/$block.sh"
  [ "$blockSection" = "$section" ] || stopSection
  section=$blockSection
  echo "---- block $block ($kind${port:+ $port}):"
  cat "$scratch/$block.sh"
  if [ "$kind" = background ]; then
    if accepts "$port"; then
      fail "block $block: port $port is taken before it starts"
      break
    fi
    (cd "$work" && exec setsid bash -e "$scratch/$block.sh") >"$scratch/$block.log" 2>&1 &
    pid=$!
    running+=("$pid $block")
    # Up to ten minutes: the first block builds the programs.
    for _ in $(seq 3000); do
      accepts "$port" && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.2
    done
    if ! accepts "$port"; then
      fail "block $block: nothing accepts on $port: $(tail -20 "$scratch/$block.log")"
      break
    fi
  else
    status=0
    out=$(cd "$work" && bash -e "$scratch/$block.sh" 2>&1) || status=$?
    echo "$out"
    [ "$status" -eq 0 ] || fail "block $block: status $status"
    if grep -q '"status":"error"' <<<"$out"; then fail "block $block: an error reply"; fi
  fi
done
stopSection
trap - EXIT

if [ "$failures" -gt 0 ]; then
  echo "README: $failures check(s) failed; scratch: $scratch" >&2
  exit 1
fi
echo "README: every tested block ran as written"
