#!/usr/bin/env bash
# What keeping a probe's time limit costs a one-shot run: whole runs of watchdog_probe with the
# monitoring programs' watchdog thread, and with the probe in a child process instead, each timed
# side by side with runs that do neither. Prints qvratio's medians and median ratio for both.
#
#   bench/monitoring/watchdog_ratio.sh [BUILD_DIR] [RUNS]     (defaults: build/default, 1000)
set -euo pipefail
build=${1:-build/default}
runs=${2:-1000}
probe=$build/testbin/watchdog_probe
ratio=$build/testbin/qvratio
for needed in "$probe" "$ratio"; do
    [[ -e $needed ]] || { echo "watchdog_ratio.sh: $needed is missing; build first" >&2; exit 2; }
done
for mode in thread fork; do
    "$probe" "$mode" || { echo "watchdog_ratio.sh: watchdog_probe $mode failed" >&2; exit 1; }
    echo "== $mode against none"
    "$ratio" --runs "$runs" -- "$probe" "$mode" -- "$probe" none
done
