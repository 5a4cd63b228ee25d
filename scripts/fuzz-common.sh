# Shared by the scripts/test-fuzz-*.sh suites (sourced, not run by itself): builds one libFuzzer target
# with clang and runs it for a bounded time, ZEMBRA_FUZZ_SECONDS (default 60). A finding is kept in
# <build>/fuzz/ and fails the run; copy it into the target's corpus folder once fixed so the ordinary
# tests replay it. Without clang++ the run is skipped.
#
#   fuzz_target BUILD NAME LABEL CORPUS MAX_LEN ARTIFACT_PREFIX WORK_NAME SOURCES LIBS
#     NAME             the fuzzer program in <build>/fuzz/, and its log NAME.log beside it
#     LABEL            what is fuzzed, for the messages ("records reader")
#     CORPUS           the seed corpus folder, from the top of the repository
#     MAX_LEN          the longest input tried, in bytes
#     ARTIFACT_PREFIX  the name prefix of a finding in <build>/fuzz/ ("" or "tools-")
#     WORK_NAME        the name of the run's scratch corpus folder (a random suffix is added)
#     SOURCES, LIBS    space-separated: the sources (from the top of the repository) and the libraries
fuzz_target() {
  local build=$1 name=$2 label=$3 corpus=$4 max_len=$5 prefix=$6 work_name=$7 sources=$8 libs=$9
  local root seconds out work src
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  seconds=${ZEMBRA_FUZZ_SECONDS:-60}
  out="$build/fuzz"
  mkdir -p "$out"
  if ! command -v clang++ >/dev/null; then
    echo "fuzz: clang++ not found; skipped" >&2
    return 0
  fi
  local files=()
  for src in $sources; do files+=("$root/$src"); done
  # shellcheck disable=SC2086  # LIBS is a list of flags
  clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -DZEMBRA_LIBFUZZER -I "$root/tests/records/fuzz/clang14" -I "$root/src" "${files[@]}" $libs -o "$out/$name"
  work=$(mktemp -d "$out/$work_name.XXXXXX")
  trap "rm -rf '$work'" EXIT
  echo "fuzz: $label for ${seconds}s"
  "$out/$name" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/$prefix" -print_final_stats=1 "$work" "$root/$corpus" 2>"$out/$name.log" || {
    echo "fuzz: FAILED, see $out/$name.log" >&2
    tail -40 "$out/$name.log" >&2
    return 1
  }
  grep -E '^stat::number_of_executed_units|^Done' "$out/$name.log" || true
  echo "fuzz: $label: no finding"
}
