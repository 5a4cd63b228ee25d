#!/usr/bin/env bash
# Fetches the pinned npm packages of third-party.lock into third_party/<dir>/package, each checked
# against its pinned integrity hash before it is unpacked. Skips packages already in place.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dest="$root/third_party"
mkdir -p "$dest"
while read -r dir package integrity; do
  [[ -z "$dir" || "$dir" == \#* ]] && continue
  if [[ -f "$dest/$dir/.integrity" && "$(cat "$dest/$dir/.integrity")" == "$integrity" ]]; then
    continue
  fi
  echo "[setup] fetching $package"
  tmp=$(mktemp -d)
  (cd "$tmp" && npm pack --silent "$package" >/dev/null)
  tgz=$(ls "$tmp"/*.tgz)
  algo=${integrity%%-*}
  actual="$algo-$(openssl dgst -"$algo" -binary "$tgz" | base64 -w0)"
  if [[ "$actual" != "$integrity" ]]; then
    echo "[setup] integrity mismatch for $package: expected $integrity, got $actual" >&2
    rm -rf "$tmp"
    exit 1
  fi
  rm -rf "${dest:?}/$dir"
  mkdir -p "$dest/$dir"
  tar xzf "$tgz" -C "$dest/$dir"
  echo "$integrity" > "$dest/$dir/.integrity"
  rm -rf "$tmp"
done < "$root/scripts/third-party.lock"
