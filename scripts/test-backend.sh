#!/usr/bin/env bash
# Runs the backend service's own tests (node:test).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The share tests run the build's share listing program and test SMB server: the build given (run-tests.sh
# passes it), else ZEMBRA_BUILD_DIR, else build/.
if [[ $# -ge 1 ]]; then
  ZEMBRA_BUILD_DIR=$(cd "$1" && pwd)
  export ZEMBRA_BUILD_DIR
fi
cd "$root/backend"
# The mail tests' servers (dovecot, the SMTP receiver) present this test certificate.
export NODE_EXTRA_CA_CERTS="$root/tests/support/mail-test-cert.pem"
# Its test files wait on servers more than they compute: ZEMBRA_TEST_JOBS (run-tests.sh) of them run at
# once; node's own default is one fewer than the cores.
node --test ${ZEMBRA_TEST_JOBS:+--test-concurrency="$ZEMBRA_TEST_JOBS"} test/
