#!/usr/bin/env bash
# Builds the C++ test suites with a sanitizer preset (asan: AddressSanitizer + UBSan; tsan:
# ThreadSanitizer) and runs them; any report fails the run.
# Usage: scripts/sanitize.sh asan|tsan
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:?usage: scripts/sanitize.sh asan|tsan}
scripts/install-deps.sh test
# Paths relative to the checkout, so that another clone of the same tree hits the same cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
suites=(quarl_logx_tests quarl_runtime_tests quarl_utf8_tests quarl_base64_tests quarl_duration_tests quarl_stream_tests quarl_proxy_protocol_tests quarl_tls_tests quarl_http_tests quarl_websocket_tests quarl_agent_tests quarl_tunnel_tests
        quarl_management_tests quarl_cluster_tests quarl_client_tests quarl_client_proxy_tests quarl_forward_proxy_tests
        quarl_ctl_file_tests quarl_ctl_tests
        quarl-client quarl-tunnel quarlctl)
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target "${suites[@]}"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
ctest --preset "$preset" -R 'quarl_(logx|runtime|utf8|base64|duration|stream|proxy_protocol|tls|http|websocket|agent|tunnel|management|cluster|client|client_proxy|forward_proxy|ctl_file|ctl)_tests|quarl_cluster_fleet_tests'
