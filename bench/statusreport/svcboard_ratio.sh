#!/usr/bin/env bash
# Times whole svcboard runs against the simulated subsystem, alternating with /bin/true, and
# prints the median of each and the median ratio.
#
#   bench/statusreport/svcboard_ratio.sh [BUILD_DIR] [RUNS]     (defaults: build/default, 1000)
set -euo pipefail
build=${1:-build/default}
runs=${2:-1000}
bin=$build/bin

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$bin/qvsim" --dir "$dir/qv" init
"$bin/qvsim" --dir "$dir/qv" kernel 2
"$bin/qvratio" --runs "$runs" --env "QVPATH=$dir/qv" -- "$bin/svcboard" -- /bin/true
