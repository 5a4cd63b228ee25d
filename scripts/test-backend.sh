#!/usr/bin/env bash
# Runs the backend service's own tests (node:test).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/backend"
# The mail tests' servers (dovecot, the SMTP receiver) present this test certificate.
export NODE_EXTRA_CA_CERTS="$root/tests/support/mail-test-cert.pem"
node --test test/
