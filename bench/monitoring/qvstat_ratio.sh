#!/usr/bin/env bash
# Times whole qvstat --format prometheus runs against the simulated subsystem, alternating with
# whole pairtally runs against the same state, and prints the median of each and the median
# ratio. qvstat makes the status query and the display query that pairtally makes alone.
#
#   bench/monitoring/qvstat_ratio.sh [BUILD_DIR] [RUNS]     (defaults: build/default, 1000)
set -euo pipefail
build=${1:-build/default}
runs=${2:-1000}
bin=$build/bin
testbin=$build/testbin
for needed in "$bin/qvsim" "$testbin/qvratio" "$bin/qvstat" "$bin/pairtally"; do
    [[ -e $needed ]] || { echo "qvstat_ratio.sh: $needed is missing; build first" >&2; exit 2; }
done

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$bin/qvsim" --dir "$dir/qv" init >/dev/null
"$bin/qvsim" --dir "$dir/qv" kernel 2
"$bin/qvsim" --dir "$dir/qv" link add LINK01 --sessions 7
"$bin/qvsim" --dir "$dir/qv" link add LINK02 --sessions 3 --partner NET.P2
# The figure is of runs that did their work.
QVPATH="$dir/qv" "$bin/qvstat" --format prometheus | grep -qx 'quorvex_sessions 10' ||
    { echo "qvstat_ratio.sh: qvstat did not report the sessions" >&2; exit 1; }
[[ $(QVPATH="$dir/qv" "$bin/pairtally") == 10 ]] ||
    { echo "qvstat_ratio.sh: pairtally did not report the sessions" >&2; exit 1; }
"$testbin/qvratio" --runs "$runs" --env "QVPATH=$dir/qv" -- "$bin/qvstat" --format prometheus \
    -- "$bin/pairtally"
