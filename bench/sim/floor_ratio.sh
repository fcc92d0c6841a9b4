#!/usr/bin/env bash
# Times each installed one-shot tool against itself on libraries that do nothing, side by side in
# one qvratio call: the share of a run that the subsystem's libraries and the tool's work on
# their answers add above loading the program and its libraries. Each figure is CALLS separate
# qvratio calls of RUNS runs a side; it prints the least, the median and the greatest of their
# median ratios, and whether the median meets the target (at most 1.08).
#
# The tools are installed into a temporary prefix, so that they are the copies without a run
# path; both sides find their libraries through LD_LIBRARY_PATH (the simulator's installed ones,
# or the ones that do nothing from bench/sim), which leaves the loader's cache and the machine as
# they are.
#   bench/sim/floor_ratio.sh [BUILD_DIR] [RUNS] [CALLS]    (defaults: build/default, 500, 7)
set -euo pipefail
build=${1:-build/default}
runs=${2:-500}
calls=${3:-7}
bin=$build/bin
tools=$build/testbin
null_libraries=$(cd "$build/bench/sim/floor/lib/quorvex" && pwd)
for needed in "$bin/qvsim" "$tools/qvratio" "$null_libraries/libkernqry.so.1"; do
    [[ -e $needed ]] || { echo "floor_ratio.sh: $needed is missing; build first" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" --component tools >/dev/null
cmake --install "$build" --prefix "$work/prefix" --component sim >/dev/null
# The simulator's own folder: other implementations installed beside it carry the same sonames.
sim_libraries=$(dirname "$(find "$work/prefix" -path '*/quorvex-sim/libkernqry.so.1' -type f -print -quit)")

state=$work/qv
. "$(dirname "$0")/oneshot_state.sh"
qv_oneshot_state "$bin/qvsim" "$state"

tools_run=(svcboard pairtally wiretally)
outputs=(STARTED 6 2)
for i in "${!tools_run[@]}"; do
    tool=${tools_run[$i]}
    program=$work/prefix/bin/$tool
    # The figure is of runs that did their work.
    got=$(QVPATH=$state LD_LIBRARY_PATH=$sim_libraries "$program")
    [[ $got == "${outputs[$i]}" ]] ||
        { echo "floor_ratio.sh: $tool printed '$got', not '${outputs[$i]}'" >&2; exit 1; }
    medians=()
    for ((call = 0; call < calls; ++call)); do
        # A fresh call log for each call, so that no call appends to a longer file than another.
        : >"$state/qvsim.log"
        medians+=("$("$tools/qvratio" --runs "$runs" \
            -- QVPATH="$state" LD_LIBRARY_PATH="$sim_libraries" "$program" \
            -- LD_LIBRARY_PATH="$null_libraries" "$program" |
            awk '$1 == "median" && $2 == "ratio" { print $3 }')")
    done
    printf '%s\n' "${medians[@]}" | sort -n | awk -v tool="$tool" -v calls="$calls" -v runs="$runs" '
        { m[NR] = $1 }
        END {
            median = m[int((NR + 1) / 2)]
            printf "installed %s against its floor: median %.3f (min %.3f, max %.3f; %d calls of %d runs) %s\n",
                tool, median, m[1], m[NR], calls, runs, median <= 1.08 ? "PASS" : "MISS"
        }'
done
