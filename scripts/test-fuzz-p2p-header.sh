#!/usr/bin/env bash
# Fuzzes the head of a received file stream (name length and name) with libFuzzer (clang) for a bounded
# time: ZEMBRA_FUZZ_SECONDS, default 60. Usage: scripts/test-fuzz-p2p-header.sh [build-dir]. A finding is
# kept in <build>/fuzz/ and fails the run; copy it into tests/network/fuzz/p2p_header_corpus/ once fixed
# so the ordinary tests replay it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/fuzz-common.sh"
fuzz_target "${1:-$root/build}" p2p_header_fuzz "file stream head" tests/network/fuzz/p2p_header_corpus 4200 p2p-header- \
  p2p-header-corpus "tests/network/fuzz/p2p_header_fuzz.cpp src/network/p2p_header.cpp src/util/utf8.cpp" \
  "-licuuc -lfmt"
