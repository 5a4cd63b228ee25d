#!/usr/bin/env bash
# Fuzzes the tool-call block reader and validator with libFuzzer (clang) for a bounded time:
# ZEMBRA_FUZZ_SECONDS, default 60. Usage: scripts/test-fuzz-tools.sh [build-dir]. A finding is kept in
# <build>/fuzz/ and fails the run; copy it into tests/tools/fuzz/corpus/ once fixed so the ordinary tests
# replay it.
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
  "$root/tests/tools/fuzz/tools_fuzz.cpp" "$root/src/tools/tools.cpp" "$root/src/records/json_text.cpp" \
  "$root/src/records/json_writer.cpp" "$root/src/records/record.cpp" "$root/src/util/hex.cpp" \
  "$root/src/util/utf8.cpp" -licuuc -lfmt -o "$out/tools_fuzz"
work=$(mktemp -d "$out/tools-corpus.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "fuzz: tool-call reader for ${seconds}s"
"$out/tools_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$out/tools-" -print_final_stats=1 "$work" "$root/tests/tools/fuzz/corpus" 2>"$out/tools_fuzz.log" || {
  echo "fuzz: FAILED, see $out/tools_fuzz.log" >&2
  tail -40 "$out/tools_fuzz.log" >&2
  exit 1
}
grep -E '^stat::number_of_executed_units|^Done' "$out/tools_fuzz.log" || true
echo "fuzz: tool-call reader: no finding"
