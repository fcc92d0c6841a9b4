#!/usr/bin/env bash
# scripts/test-under-load.sh [PRESET [RUNS [CTEST_ARGUMENT...]]]
#
# Builds PRESET (default: default) and runs its ctest preset RUNS times (default 1), with any
# further arguments passed to ctest (-R or -E to choose tests), while
# stress-ng keeps every processor busy, so that a test which only passes on an idle machine fails
# here rather than on someone else's. QV_LOAD_CPUS (a taskset list such as 0-12) confines the
# load and the suite to those processors; without it both use them all. Exits 0 when every run
# passed, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
preset=${1:-default}
runs=${2:-1}
shift $(($# < 2 ? $# : 2))
qv_ensure_packages
qv_ensure_packages "$QV_LOAD_TEST_PACKAGES"

# The processors to load, and the prefix that keeps the suite on them.
pin=()
if [ -n "${QV_LOAD_CPUS:-}" ]; then
    pin=(taskset -c "$QV_LOAD_CPUS")
    workers=$(taskset -c "$QV_LOAD_CPUS" nproc)
    load_pin=(--taskset "$QV_LOAD_CPUS")
else
    workers=$(nproc)
    load_pin=()
fi

"${pin[@]}" bash -c '. scripts/deps.sh && qv_build "$1"' build "$preset"

stress_pid=
stop_load() {
    if [ -n "$stress_pid" ]; then
        kill -TERM "$stress_pid" 2>/dev/null || true
        wait "$stress_pid" 2>/dev/null || true
    fi
}
trap stop_load EXIT
# One spinning worker per processor, at the suite's own priority: every cycle the suite does
# not take, the load does, and a test that needs its turn at a given moment may not get it.
stress-ng --cpu "$workers" "${load_pin[@]}" --cpu-method loop --timeout 0 --quiet &
stress_pid=$!

failed=0
for run in $(seq 1 "$runs"); do
    echo "== $preset under load ($workers busy workers${QV_LOAD_CPUS:+ on $QV_LOAD_CPUS}), run $run of $runs"
    if "${pin[@]}" ctest --preset "$preset" "$@"; then
        echo "== run $run: passed"
    else
        echo "== run $run: FAILED"
        failed=1
    fi
done
exit "$failed"
