#!/usr/bin/env bash
# Builds the suite and shows the tools at work against the simulated subsystem.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
qv_ensure_packages
echo "Building the suite (the first build takes a few minutes)..."
qv_build default >/dev/null
exec scripts/demo-run.sh build/default
