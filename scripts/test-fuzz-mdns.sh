#!/usr/bin/env bash
# Fuzzes the mDNS packet reader with libFuzzer (clang) for a bounded time: ZEMBRA_FUZZ_SECONDS, default 60.
# Usage: scripts/test-fuzz-mdns.sh [build-dir]. A finding is kept in <build>/fuzz/ and fails the run;
# copy it into tests/network/fuzz/corpus/ once fixed so the ordinary tests replay it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/fuzz-common.sh"
fuzz_target "${1:-$root/build}" mdns_fuzz "mDNS packet reader" tests/network/fuzz/corpus 9100 mdns- mdns-corpus \
  "tests/network/fuzz/mdns_fuzz.cpp src/network/mdns/dns.cpp src/util/utf8.cpp" \
  "-licuuc -lfmt"
