#!/usr/bin/env bash
# Builds the fuzz preset and runs every libFuzzer target for a bounded time on a copy of its
# seed corpus (the committed corpus is never grown). Fails on any crash.
# Usage: fuzz/run.sh [seconds-per-target, default 60]
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

targets=(fuzz_frame fuzz_ws_connection fuzz_management_bind fuzz_router fuzz_tunnel_packet
         fuzz_management_engine fuzz_endpoint fuzz_state_file fuzz_tls_endpoint fuzz_etcd_reply
         fuzz_tunnels_file fuzz_socks5_reply fuzz_proxy_header
         fuzz_client_forward fuzz_cpu_cgroup fuzz_agent_control)

scripts/install-deps.sh test
# Paths relative to the checkout, so that another clone of the same tree hits the same cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j8 --target "${targets[@]}"

work="$(mktemp -d "${TMPDIR:-/tmp}/quarl-fuzz.XXXXXX")"
echo "work directory: $work (crash inputs and logs stay there)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

failed=0
summary=()
for t in "${targets[@]}"; do
  corpus="$work/$t/corpus"
  mkdir -p "$corpus" "$work/$t/artifacts"
  cp -r "fuzz/corpus/$t/." "$corpus/"
  log="$work/$t/log.txt"
  status=ok
  if ! "build/fuzz/fuzz/$t" -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$work/$t/artifacts/" "$corpus" >"$log" 2>&1; then
    status=CRASH
    failed=1
    tail -n 60 "$log"
  fi
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1 || true)
  artifacts=$(ls "$work/$t/artifacts" 2>/dev/null | tr '\n' ' ')
  summary+=("$(printf '%-22s %-6s execs=%s exec/s=%s %s %s' "$t" "$status" "${execs:-?}" \
    "${rate:-?}" "${cov:-cov: ?}" "${artifacts:+artifacts: $artifacts}")")
done

echo
echo "fuzz summary (${seconds}s per target):"
printf '  %s\n' "${summary[@]}"
exit "$failed"
