#!/usr/bin/env bash
# Fuzzes the sync transport's frame parser with libFuzzer (clang) for a bounded time: ZEMBRA_FUZZ_SECONDS,
# default 30 (a small state machine, which the fuzzer covers in seconds). Usage:
# scripts/test-fuzz-frame.sh [build-dir]. A finding is kept in <build>/fuzz/ and fails the run; copy it
# into tests/tcp_sync/fuzz/corpus/ once fixed so the ordinary tests replay it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export ZEMBRA_FUZZ_SECONDS=${ZEMBRA_FUZZ_SECONDS:-30}
source "$root/scripts/fuzz-common.sh"
fuzz_target "${1:-$root/build}" frame_fuzz "sync frame parser" tests/tcp_sync/fuzz/corpus 4200 frame- \
  frame-corpus "tests/tcp_sync/fuzz/frame_fuzz.cpp src/tcp_sync/frame_parser.cpp" "-lfmt"
