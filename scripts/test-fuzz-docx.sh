#!/usr/bin/env bash
# Fuzzes the one-pass DOCX main document reader with libFuzzer (clang) against pugixml's tree walk, for a
# bounded time: ZEMBRA_FUZZ_SECONDS, default 60. Usage: scripts/test-fuzz-docx.sh [build-dir]. A finding is
# kept in <build>/fuzz/ and fails the run; copy it into tests/extractor/fuzz/corpus/ once fixed so the
# ordinary tests replay it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/fuzz-common.sh"
fuzz_target "${1:-$root/build}" docx_document_fuzz "DOCX main document reader" tests/extractor/fuzz/corpus 8192 docx- \
  docx-corpus "tests/extractor/fuzz/docx_document_fuzz.cpp src/extractor/docx_document.cpp" \
  "-lpugixml -lfmt"
