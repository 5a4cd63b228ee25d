#!/usr/bin/env bash
# Builds every benchmark and runs each once on a tiny size (ZEMBRA_BENCH_SMOKE=1), so that a change that
# breaks one, in its build or its run, is red. The figures of these runs mean nothing; each benchmark's
# own full run measures. Usage: test-bench.sh <build folder> [name ...] (names as bench_db, mail_store).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
shift || true
export ZEMBRA_BENCH_SMOKE=1
export ZEMBRA_SOURCE_DIR="$root"

if ! cmake --build "$build" -j"$(nproc)" --target benchmarks >&2; then
  echo "[bench] FAILED: the benchmarks do not build"
  exit 1
fi

# Each run gets this long; a smoke run takes seconds, so a hang is a failure, not a wait.
limit=${ZEMBRA_BENCH_SMOKE_TIMEOUT:-180}
selected=("$@")
status=0
ran=0
run() {
  local name=$1
  shift
  wanted_one "$name" || return 0
  local log start rc
  log=$(mktemp)
  start=$(date +%s.%N)
  timeout --kill-after=10 "$limit" "$@" > "$log" 2>&1
  rc=$?
  ran=$((ran + 1))
  local took
  took=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  if [[ $rc -eq 0 ]]; then
    # The last ratio line, without the console reporter's colour codes.
    echo "[bench] ok   $name (${took} s): $(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -aE '^ratio' | tail -n 1)"
  else
    status=1
    [[ $rc -eq 124 ]] && echo "[bench] FAILED $name: still running after ${limit} s" || echo "[bench] FAILED $name (exit $rc, ${took} s)"
    tail -n 40 "$log"
  fi
  rm -f "$log"
}
wanted_one() { [[ ${#selected[@]} -eq 0 ]] || [[ " ${selected[*]} " == *" $1 "* ]]; }

for src in "$root"/bench/*.cpp; do
  name=bench_$(basename "$src" .cpp)
  if [[ ! -x "$build/$name" ]]; then
    wanted_one "$name" || continue
    echo "[bench] FAILED $name: not built"
    status=1
    continue
  fi
  run "$name" "$build/$name"
done
for src in "$root"/bench/*.mjs; do
  run "$(basename "$src" .mjs)" node "$src"
done
run chat_stream_ui "$root/bench/chat_stream_ui.sh"

echo "[bench] $ran smoke runs, $([[ $status -eq 0 ]] && echo "all passed" || echo "some FAILED")"
exit $status
