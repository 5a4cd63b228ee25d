#!/usr/bin/env bash
# Configures and builds the project into build/ (build-asan/ with SANITIZE=1).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [[ "${SANITIZE:-0}" == "1" ]]; then
  build="$root/build-asan"
  args+=(-DZEMBRA_SANITIZE=ON)
fi
# The configure and build output goes to standard error: callers take the folder from the last line of
# standard output, and a failing build must still show why.
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" "${args[@]}" >&2
fi
# The benchmarks too (not part of the default target): the test run smoke-runs every one of them.
cmake --build "$build" -j"$(nproc)" --target all benchmarks >&2
echo "$build"
