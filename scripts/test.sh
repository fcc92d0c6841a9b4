#!/usr/bin/env bash
# Builds the suite and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
qv_ensure_packages
qv_build default
ctest --preset default
