#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test suite. SANITIZE=1 builds with ASan+UBSan.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
"$root/scripts/setup.sh"
build=$("$root/scripts/build.sh" | tail -n 1)
status=0
(cd "$build" && ctest --no-tests=error --output-on-failure -j"$(nproc)" --timeout 900) || status=1
for suite in "$root"/scripts/test-*.sh; do
  [[ -x "$suite" ]] || continue
  "$suite" "$build" || status=1
done
exit $status
