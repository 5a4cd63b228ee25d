#!/usr/bin/env bash
# The chat page's streaming benchmark (ui/bench/chat_stream.bench.tsx): time per streamed token with 200
# earlier messages on screen against the same stream into an empty conversation; the ratio is the last line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/ui"
NODE_ENV=production node_modules/.bin/vitest run --config vitest.bench.config.ts --reporter=verbose --silent=false 2>&1 | grep -E '^(per token|ratio)' 
