#!/usr/bin/env bash
# The layer check against small trees: each case lays out a tree (its LAYERS and a few files), runs
# scripts/check-layers on it and compares the exit status and every line printed.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
check="$root/scripts/check-layers"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0

# run_case NAME EXPECTED_STATUS EXPECTED_OUTPUT FILE=CONTENT...
# A file named LAYERS is the table; any other is a source file (folders are made as needed).
run_case() {
  local name=$1 want_status=$2 want_output=$3
  shift 3
  local tree="$work/$name"
  mkdir -p "$tree"
  local entry path content
  for entry in "$@"; do
    path=${entry%%=*}
    content=${entry#*=}
    mkdir -p "$(dirname "$tree/$path")"
    printf '%b\n' "$content" > "$tree/$path"
  done
  local output status
  output=$("$check" "$tree" 2>&1)
  status=$?
  output=${output//"$tree"/TREE}
  if [[ "$status" == "$want_status" && "$output" == "$want_output" ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $name"
    echo "  status: $status (expected $want_status)"
    echo "  output:"; printf '    %s\n' "$output"
    echo "  expected:"; printf '    %s\n' "$want_output"
  fi
}

table='# lowest first\nbase: util\ndata: records\ntop: app query'

run_case clean 0 "" \
  "LAYERS=$table" \
  'util/text.h=#pragma once' \
  'records/row.h=#include "util/text.h"\n#include <vector>' \
  'records/row.cpp=#include "records/row.h"\n#include "records/other.h"' \
  'app/main.cpp=#include "records/row.h"\n#include "util/text.h"\n#include "sqlite3.h"\n#include "local.h"'

run_case upward-include 1 \
  'TREE/records/row.cpp:3: includes "app/setup.h": records (layer data) may not include app (layer top, a higher layer)' \
  "LAYERS=$table" \
  'util/text.h=#pragma once' \
  'records/row.cpp=#include "records/row.h"\n\n  #  include "app/setup.h"' \
  'app/setup.h=#pragma once'

run_case same-layer 1 \
  'TREE/query/turn.h:1: includes "app/setup.h": query (layer top) may not include app (layer top, the same layer)' \
  "LAYERS=$table" \
  'query/turn.h=#include "app/setup.h"' \
  'app/setup.h=#pragma once'

run_case folder-not-in-table 1 \
  'TREE/cloud: folder not in the layer table TREE/LAYERS' \
  "LAYERS=$table" \
  'cloud/client.cpp=#include "util/text.h"' \
  'util/text.h=#pragma once'

run_case folder-on-two-layers 1 \
  'TREE/LAYERS:2: folder util is on two layers (base and data)' \
  'LAYERS=base: util\ndata: util' \
  'util/text.h=#pragma once'

run_case malformed-line 1 \
  'TREE/LAYERS:2: not "layer: folder ..."' \
  'LAYERS=base: util\njust words' \
  'util/text.h=#pragma once'

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
