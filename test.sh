#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test suite. SANITIZE=1 builds with ASan+UBSan.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
# The includes under src/ follow the layer table (src/LAYERS) before anything is installed or built.
"$root/scripts/check-layers"
"$root/scripts/setup.sh"
started=$SECONDS
build=$("$root/scripts/build.sh" | tail -n 1)
echo "[time] build: $((SECONDS - started)) s"

# The sanitizer build: third-party findings are suppressed with the reasons given in scripts/sanitizers/;
# programs that tests start inherit the same settings.
if [[ "${SANITIZE:-0}" == "1" ]]; then
  export LSAN_OPTIONS="suppressions=$root/scripts/sanitizers/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="suppressions=$root/scripts/sanitizers/ubsan.supp:print_stacktrace=1:halt_on_error=1"
fi

# After the installs and the build, every test runs in a private network namespace with only a loopback
# interface (multicast on): nothing a test starts can reach a network. ZEMBRA_TEST_NETNS=1 tells the tests.
if [[ $(id -u) -eq 0 ]] && command -v ip >/dev/null && unshare --net true 2>/dev/null; then
  exec env ZEMBRA_TEST_NETNS=1 unshare --net bash -c \
    'ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo && exec "$@"' \
    _ "$root/scripts/run-tests.sh" "$build"
fi
echo "[test] no private network namespace can be made here (needs root and unshare): tests run on this machine's network"
exec "$root/scripts/run-tests.sh" "$build"
