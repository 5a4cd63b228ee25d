#!/usr/bin/env bash
# Builds the web front-end (ui/) with Vite into the given folder. Installs its npm packages first when
# they are missing (setup.sh normally has done that).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: build-ui.sh <output folder>}
cd "$root/ui"
if [[ ! -x node_modules/.bin/vite ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
node_modules/.bin/vite build --outDir "$out" --emptyOutDir --logLevel warn
