#!/usr/bin/env bash
# Front-end checks: the TypeScript type check and the Vitest suite of ui/.
# Usage: test-ui.sh [build folder] (unused: the UI tests need no build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/ui"
if [[ ! -x node_modules/.bin/vitest ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
echo "[ui] type check"
node_modules/.bin/tsc --noEmit
echo "[ui] vitest"
node_modules/.bin/vitest run
