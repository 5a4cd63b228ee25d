#!/usr/bin/env bash
# Runs every test suite against a build: ctest, then the scripts/test-*.sh suites. The fuzzers, which run
# for a fixed time on one core each, run beside the others; their output is printed when they end.
# Usage: run-tests.sh <build folder>. test.sh calls it inside a private network namespace.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)

# Each suite runs in a process namespace of its own where possible: whatever a test leaves running
# (a server, a display, a child of a crashed test) ends with the suite instead of outliving the run.
isolated() {
  if [[ $(id -u) -eq 0 ]] && unshare --pid --fork --kill-child --mount-proc true 2>/dev/null; then
    unshare --pid --fork --kill-child --mount-proc "$@"
  else
    "$@"
  fi
}

status=0
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
declare -A background=()
for suite in "$root"/scripts/test-fuzz-*.sh; do
  [[ -x "$suite" ]] || continue
  name=$(basename "$suite" .sh)
  isolated "$suite" "$build" > "$logs/$name.log" 2>&1 &
  background[$name]=$!
done

# Most tests spend their time waiting on the programs and servers they start, not on a core: ctest runs
# more of them at once than there are cores (twice as many on a small machine, four more on a large one).
cores=$(nproc)
jobs=$((cores + (cores < 4 ? cores : 4)))
export ZEMBRA_TEST_JOBS=$jobs  # the backend's test files run as many at once
# A first run on a new build has no timings of its own, and ctest would start the slowest tests in the order
# they are listed, some of them last: the slowest, as last measured (tests/ctest-costs.txt, in ctest's own
# format), start first instead.
costs="$build/Testing/Temporary/CTestCostData.txt"
if [[ ! -f "$costs" ]]; then
  mkdir -p "$(dirname "$costs")"
  cp "$root/tests/ctest-costs.txt" "$costs"
fi
started=$SECONDS
(cd "$build" && isolated ctest --no-tests=error --output-on-failure -j"$jobs" --timeout 900) || status=1
echo "[time] ctest: $((SECONDS - started)) s"
for suite in "$root"/scripts/test-*.sh; do
  [[ -x "$suite" && "$suite" != */test-fuzz-*.sh ]] || continue
  started=$SECONDS
  isolated "$suite" "$build" || status=1
  echo "[time] $(basename "$suite" .sh): $((SECONDS - started)) s"
done

for name in "${!background[@]}"; do
  wait "${background[$name]}" || status=1
  echo "== $name"
  cat "$logs/$name.log"
done
echo "[time] every suite: $SECONDS s"
exit $status
