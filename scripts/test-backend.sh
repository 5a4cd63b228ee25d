#!/usr/bin/env bash
# Runs the backend service's own tests (node:test).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/backend"
node --test test/
