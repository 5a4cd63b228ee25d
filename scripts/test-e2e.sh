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
ZEMBRA_BUILD_DIR="$build" node --test --test-reporter=tap --test-timeout=600000 ./*.test.mjs
