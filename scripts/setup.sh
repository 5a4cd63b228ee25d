#!/usr/bin/env bash
# Everything a fresh Debian machine needs before the build: packages, pinned third-party packages,
# llama-server, the front-end and backend npm dependencies. Idempotent; fast when nothing changed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Each step says how long it took (the CI log shows where a run's time goes).
timed() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "[time] $name: $((SECONDS - start)) s"
}
timed packages "$root/scripts/install-debian-packages.sh"
timed third-party "$root/scripts/fetch-third-party.sh"
timed llama-server "$root/scripts/build-llama-server.sh"
started=$SECONDS
for dir in ui backend tests/e2e; do
  if [[ -f "$root/$dir/package-lock.json" ]]; then
    stamp="$root/$dir/node_modules/.zembra-lock"
    sum=$(sha256sum "$root/$dir/package-lock.json" | cut -d' ' -f1)
    if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$sum" ]]; then
      echo "[setup] npm ci in $dir"
      (cd "$root/$dir" && npm ci --no-audit --no-fund --loglevel=error)
      echo "$sum" > "$stamp"
    fi
  fi
done
echo "[time] npm: $((SECONDS - started)) s"
