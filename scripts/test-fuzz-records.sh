#!/usr/bin/env bash
# Fuzzes the JSON record reader with libFuzzer (clang) for a bounded time: ZEMBRA_FUZZ_SECONDS, default 60.
# Usage: scripts/test-fuzz-records.sh [build-dir]. A finding is kept in <build>/fuzz/ and fails the run;
# copy it into tests/records/fuzz/corpus/ once fixed so the ordinary tests replay it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${ZEMBRA_FUZZ_SECONDS:-60}
out="$build/fuzz"
mkdir -p "$out"
if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found; skipped" >&2
  exit 0
fi
clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DZEMBRA_LIBFUZZER -I "$root/tests/records/fuzz/clang14" -I "$root/src" \
  "$root/tests/records/fuzz/records_fuzz.cpp" "$root/src/records/json_text.cpp" \
  "$root/src/records/json_writer.cpp" "$root/src/records/record.cpp" "$root/src/util/hex.cpp" -lfmt -o "$out/records_fuzz"
work=$(mktemp -d "$out/corpus.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "fuzz: records reader for ${seconds}s"
"$out/records_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$out/" -print_final_stats=1 "$work" "$root/tests/records/fuzz/corpus" 2>"$out/records_fuzz.log" || {
  echo "fuzz: FAILED, see $out/records_fuzz.log" >&2
  tail -40 "$out/records_fuzz.log" >&2
  exit 1
}
grep -E '^stat::number_of_executed_units|^Done' "$out/records_fuzz.log" || true
echo "fuzz: records reader: no finding"
