#!/usr/bin/env bash
# Builds the suite and shows the tools at work against the simulated subsystem.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
qv_ensure_packages
echo "Building the suite (the first build takes a few minutes)..."
log=$(mktemp)
qv_build default >"$log" 2>&1 || { cat "$log"; rm -f "$log"; exit 1; }
rm -f "$log"
exec scripts/demo-run.sh build/default
