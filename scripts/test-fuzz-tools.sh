#!/usr/bin/env bash
# Fuzzes the tool-call block reader and validator with libFuzzer (clang) for a bounded time:
# ZEMBRA_FUZZ_SECONDS, default 60. Usage: scripts/test-fuzz-tools.sh [build-dir]. A finding is kept in
# <build>/fuzz/ and fails the run; copy it into tests/tools/fuzz/corpus/ once fixed so the ordinary tests
# replay it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/fuzz-common.sh"
fuzz_target "${1:-$root/build}" tools_fuzz "tool-call reader" tests/tools/fuzz/corpus 8192 tools- tools-corpus \
  "tests/tools/fuzz/tools_fuzz.cpp src/tools/tools.cpp src/records/json_text.cpp src/records/json_writer.cpp
   src/records/record.cpp src/util/hex.cpp src/util/utf8.cpp" \
  "-licuuc -lfmt"
