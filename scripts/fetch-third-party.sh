#!/usr/bin/env bash
# Fetches the pinned npm packages of third-party.lock into third_party/<dir>/package, each checked
# against its pinned integrity hash before it is unpacked. Skips packages already in place.
# Checked tarballs are kept in the user's cache folder under their integrity hash, so another clone on
# the same machine unpacks them without fetching again (and checks them again before use).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dest="$root/third_party"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/zembra/npm"
mkdir -p "$dest" "$cache"
# One fetch at a time per third_party folder (clones and worktrees may share it).
exec 8>"$dest/.fetch.lock"
flock 8

# Prints the integrity value (algo-base64) of a tarball for the algorithm of the pinned value.
integrity_of() {
  local algo=$1 tgz=$2
  echo "$algo-$(openssl dgst -"$algo" -binary "$tgz" | base64 -w0)"
}

while read -r dir package integrity; do
  [[ -z "$dir" || "$dir" == \#* ]] && continue
  if [[ -f "$dest/$dir/.integrity" && "$(cat "$dest/$dir/.integrity")" == "$integrity" ]]; then
    continue
  fi
  algo=${integrity%%-*}
  # Cache entries are named by the hex of the pinned hash, which is safe as a file name.
  key=$(printf '%s' "${integrity#*-}" | base64 -d | od -An -tx1 -v | tr -d ' \n')
  cached="$cache/$algo-$key.tgz"
  tmp=$(mktemp -d)
  tgz=""
  if [[ -f "$cached" && "$(integrity_of "$algo" "$cached")" == "$integrity" ]]; then
    echo "[setup] $package from the cache"
    tgz=$cached
  else
    echo "[setup] fetching $package"
    (cd "$tmp" && npm pack --silent "$package" >/dev/null)
    tgz=$(ls "$tmp"/*.tgz)
    actual=$(integrity_of "$algo" "$tgz")
    if [[ "$actual" != "$integrity" ]]; then
      echo "[setup] integrity mismatch for $package: expected $integrity, got $actual" >&2
      rm -rf "$tmp"
      exit 1
    fi
    cp "$tgz" "$cached.partial" && mv -f "$cached.partial" "$cached"
  fi
  rm -rf "${dest:?}/$dir"
  mkdir -p "$dest/$dir"
  tar xzf "$tgz" -C "$dest/$dir"
  echo "$integrity" > "$dest/$dir/.integrity"
  rm -rf "$tmp"
done < "$root/scripts/third-party.lock"
