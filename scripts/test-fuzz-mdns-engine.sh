#!/usr/bin/env bash
# Fuzzes the mDNS protocol engine (packets fed to the engine that consumes them, with sources and time)
# with libFuzzer (clang) for a bounded time: ZEMBRA_FUZZ_SECONDS, default 60.
# Usage: scripts/test-fuzz-mdns-engine.sh [build-dir]. A finding is kept in <build>/fuzz/ and fails the run;
# copy it into tests/network/fuzz/engine_corpus/ once fixed so the ordinary tests replay it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/fuzz-common.sh"
fuzz_target "${1:-$root/build}" mdns_engine_fuzz "mDNS engine" tests/network/fuzz/engine_corpus 30000 mdns-engine- \
  mdns-engine-corpus \
  "tests/network/fuzz/mdns_engine_fuzz.cpp src/network/mdns/engine.cpp src/network/mdns/dns.cpp src/network/mdns/service.cpp src/util/utf8.cpp" \
  "-licuuc -lfmt"
