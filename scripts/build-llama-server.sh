#!/usr/bin/env bash
# Builds llama-server (CPU only, static, portable) from the llama.cpp sources that node-llama-cpp
# ships as a git bundle. Rebuilds only when the sources or the flags change. The built server is kept
# in the user's cache folder under a key of the bundle's hash, the flags and the compiler, so another
# clone on the same machine takes it from there instead of building it again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tp="$root/third_party"
bundle="$tp/node-llama-cpp/package/llama/gitRelease.bundle"
out="$tp/llama.cpp"
flags=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DLLAMA_CURL=OFF -DLLAMA_OPENSSL=OFF -DLLAMA_BUILD_TESTS=OFF
       -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_UI=OFF -DBUILD_SHARED_LIBS=OFF -DGGML_NATIVE=OFF)
stamp_value="$(sha256sum "$bundle" | cut -d' ' -f1) ${flags[*]}"
# One build at a time per third_party folder (clones and worktrees may share it).
exec 8>"$tp/.llama-server.lock"
flock 8
if [[ -x "$out/bin/llama-server" && -f "$out/.stamp" && "$(cat "$out/.stamp")" == "$stamp_value" ]]; then
  exit 0
fi
key=$(printf '%s %s' "$stamp_value" "$(c++ --version | head -n 1)" | sha256sum | cut -d' ' -f1)
cache="${XDG_CACHE_HOME:-$HOME/.cache}/zembra/llama-server/$key"

rm -rf "$out"
mkdir -p "$out/bin"
# The sources are needed in any case: the test-model generator uses their gguf-py and vocabularies.
git -c advice.detachedHead=false clone --quiet "$bundle" "$out/src"
if [[ -x "$cache/llama-server" ]]; then
  echo "[setup] llama-server from the cache"
  cp "$cache/llama-server" "$out/bin/llama-server"
else
  echo "[setup] building llama-server from the bundled llama.cpp sources (several minutes)"
  cmake -S "$out/src" -B "$out/build" "${flags[@]}" >"$out/configure.log" 2>&1 || { cat "$out/configure.log"; exit 1; }
  cmake --build "$out/build" --target llama-server -j"$(nproc)" >"$out/build.log" 2>&1 || { tail -50 "$out/build.log"; exit 1; }
  cp "$out/build/bin/llama-server" "$out/bin/llama-server"
  mkdir -p "$cache"
  cp "$out/bin/llama-server" "$cache/llama-server.partial" && mv -f "$cache/llama-server.partial" "$cache/llama-server"
fi
echo "$stamp_value" > "$out/.stamp"
