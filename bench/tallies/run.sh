#!/bin/sh
# Benchmarks of the tallies, from a default build (cmake --preset default && cmake --build
# --preset default); builds nothing.
# Usage: bench/tallies/run.sh [BUILD_DIR [RUNS]]   (defaults: build/default, 300)
# 1. count_sessions over 65535 entries against one load per cache line of the same bytes and
#    against a vectorised sum of every byte, in one Google Benchmark run: the ratios of the
#    medians of 20 repetitions, taken in random order so that all three see the same load.
# 2. Whole pairtally runs against 1 000 and 65 535 links (the reply regrows past 64 KB) against a
#    whole run against one link, alternately RUNS times each with bench/tools/qvratio, which sets
#    each run's QVPATH itself: the median ratio and each side's peak memory.
set -eu
build=${1:-build/default}
runs=${2:-300}
bin=$build/bin
# The benchmarks and their timer: in testbin/ where the build keeps them apart from the products.
tools=$build/testbin
[ -d "$tools" ] || tools=$bin
for program in "$tools/bench_count_sessions" "$bin/pairtally" "$bin/qvsim" "$tools/qvratio"; do
    if [ ! -x "$program" ]; then
        echo "bench/tallies/run.sh: $program is missing; build the default preset first" >&2
        exit 1
    fi
done

echo "== count_sessions against one load per cache line and against a vectorised sum"
"$tools/bench_count_sessions" --benchmark_repetitions=20 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true \
    2>/dev/null | tee /dev/stderr | awk '
    $1 == "BM_CountSessions_median" { walk = $2 }
    $1 == "BM_CacheLinePass_median" { lines = $2 }
    $1 == "BM_VectorSum_median" { sum = $2 }
    END {
        if (lines > 0 && sum > 0)
            printf "count_sessions / line pass (medians): %.2f\ncount_sessions / vector sum (medians): %.2f\n", walk / lines, walk / sum
    }'

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for links in 1 1000 65535; do
    "$bin/qvsim" --dir "$work/$links" init >/dev/null
    "$bin/qvsim" --dir "$work/$links" link add LINK01 --sessions 1 --copies "$links" >/dev/null
    # The figure is of runs that did their work.
    got=$(QVPATH=$work/$links "$bin/pairtally")
    if [ "$got" != "$links" ]; then
        echo "bench/tallies/run.sh: pairtally over $links links printed '$got'" >&2
        exit 1
    fi
done
for links in 1000 65535; do
    echo "== pairtally, $links links against 1 link"
    "$tools/qvratio" --runs "$runs" --peak -- QVPATH="$work/$links" "$bin/pairtally" \
        -- QVPATH="$work/1" "$bin/pairtally"
done
