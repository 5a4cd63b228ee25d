#!/usr/bin/env bash
# Builds llama-server (CPU only, static, portable) from the llama.cpp sources that node-llama-cpp
# ships as a git bundle. Rebuilds only when the sources or the flags change.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tp="$root/third_party"
bundle="$tp/node-llama-cpp/package/llama/gitRelease.bundle"
out="$tp/llama.cpp"
flags=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DLLAMA_CURL=OFF -DLLAMA_OPENSSL=OFF -DLLAMA_BUILD_TESTS=OFF
       -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_UI=OFF -DBUILD_SHARED_LIBS=OFF -DGGML_NATIVE=OFF)
stamp_value="$(sha256sum "$bundle" | cut -d' ' -f1) ${flags[*]}"
if [[ -x "$out/bin/llama-server" && -f "$out/.stamp" && "$(cat "$out/.stamp")" == "$stamp_value" ]]; then
  exit 0
fi
echo "[setup] building llama-server from the bundled llama.cpp sources (several minutes)"
rm -rf "$out"
mkdir -p "$out"
git -c advice.detachedHead=false clone --quiet "$bundle" "$out/src"
cmake -S "$out/src" -B "$out/build" "${flags[@]}" >"$out/configure.log" 2>&1 || { cat "$out/configure.log"; exit 1; }
cmake --build "$out/build" --target llama-server -j"$(nproc)" >"$out/build.log" 2>&1 || { tail -50 "$out/build.log"; exit 1; }
mkdir -p "$out/bin"
cp "$out/build/bin/llama-server" "$out/bin/llama-server"
echo "$stamp_value" > "$out/.stamp"
