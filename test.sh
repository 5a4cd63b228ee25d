#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test suite. SANITIZE=1 builds with ASan+UBSan.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
# The includes under src/ follow the layer table (src/LAYERS) before anything is installed or built.
"$root/scripts/check-layers"
"$root/scripts/setup.sh"
build=$("$root/scripts/build.sh" | tail -n 1)

# Each suite runs in a process namespace of its own where possible: whatever a test leaves running
# (a server, a display, a child of a crashed test) ends with the suite instead of outliving the run.
isolated() {
  if [[ $(id -u) -eq 0 ]] && unshare --pid --fork --kill-child --mount-proc true 2>/dev/null; then
    unshare --pid --fork --kill-child --mount-proc "$@"
  else
    "$@"
  fi
}

# The sanitizer build: third-party findings are suppressed with the reasons given in scripts/sanitizers/;
# programs that tests start inherit the same settings.
if [[ "${SANITIZE:-0}" == "1" ]]; then
  export LSAN_OPTIONS="suppressions=$root/scripts/sanitizers/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="suppressions=$root/scripts/sanitizers/ubsan.supp:print_stacktrace=1:halt_on_error=1"
fi

status=0
(cd "$build" && isolated ctest --no-tests=error --output-on-failure -j"$(nproc)" --timeout 900) || status=1
for suite in "$root"/scripts/test-*.sh; do
  [[ -x "$suite" ]] || continue
  isolated "$suite" "$build" || status=1
done
exit $status
