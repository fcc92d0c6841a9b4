#!/usr/bin/env bash
# Times whole svcboard runs against the simulated subsystem, alternating with /bin/true, and
# prints the median of each and the median ratio; then the same for svcboard built on a kernel
# query library that does nothing, the floor that loading the program and one library sets.
#
#   bench/statusreport/svcboard_ratio.sh [BUILD_DIR] [RUNS]     (defaults: build/default, 1000)
set -euo pipefail
build=${1:-build/default}
runs=${2:-1000}
bin=$build/bin
# The timer: in testbin/ where the build keeps the benchmarks apart from the products.
tools=$build/testbin
[[ -d $tools ]] || tools=$bin
floor=$build/bench/sim/floor/bin/svcboard
for needed in "$bin/qvsim" "$tools/qvratio" "$bin/svcboard" "$floor"; do
    [[ -e "$needed" ]] || { echo "svcboard_ratio.sh: $needed is missing; build first" >&2; exit 2; }
done

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$bin/qvsim" --dir "$dir/qv" init
"$bin/qvsim" --dir "$dir/qv" kernel 2
# The figure is of runs that did their work.
[[ $(QVPATH="$dir/qv" "$bin/svcboard") == STARTED ]] ||
    { echo "svcboard_ratio.sh: svcboard did not report STARTED" >&2; exit 1; }
echo "against the simulated subsystem:"
"$tools/qvratio" --runs "$runs" --env "QVPATH=$dir/qv" -- "$bin/svcboard" -- /bin/true
echo "against a library that does nothing:"
"$tools/qvratio" --runs "$runs" -- "$floor" -- /bin/true
