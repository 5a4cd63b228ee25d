#!/usr/bin/env bash
# End-to-end tests: the real program in headless mode, driven by Debian's Chromium (playwright-core).
# Usage: test-e2e.sh <build folder>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cd "$root/tests/e2e"
if [[ ! -d node_modules/playwright-core ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
echo "[e2e] Playwright tests against $build/zembra-desktop"
# A test's whole limit; the sanitizer build (SANITIZE=1) runs the program several times slower.
limit=600000
[[ "${SANITIZE:-0}" == "1" ]] && limit=2400000
# One test file (a program and a browser) per core at once; node's own default is one fewer.
ZEMBRA_BUILD_DIR="$build" node --test --test-reporter=tap --test-timeout=$limit --test-concurrency="$(nproc)" ./*.test.mjs
