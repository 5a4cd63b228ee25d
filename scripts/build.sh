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
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" "${args[@]}"
fi
cmake --build "$build" -j"$(nproc)"
echo "$build"
