#!/usr/bin/env bash
# Sets up what is missing, builds, and starts ZEMBRA OS desktop. Arguments go to the program.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" >/dev/null
exec "$root/build/zembra-desktop" "$@"
