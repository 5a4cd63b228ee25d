#!/usr/bin/env bash
# Fuzzes the JSON record reader with libFuzzer (clang) for a bounded time: ZEMBRA_FUZZ_SECONDS, default 60.
# Usage: scripts/test-fuzz-records.sh [build-dir]. A finding is kept in <build>/fuzz/ and fails the run;
# copy it into tests/records/fuzz/corpus/ once fixed so the ordinary tests replay it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/fuzz-common.sh"
fuzz_target "${1:-$root/build}" records_fuzz "records reader" tests/records/fuzz/corpus 4096 "" corpus \
  "tests/records/fuzz/records_fuzz.cpp src/records/json_text.cpp src/records/json_writer.cpp src/records/record.cpp
   src/util/hex.cpp" \
  "-lfmt"
