#!/bin/sh
# Benchmarks of the tallies, from a default build (cmake --preset default && cmake --build
# --preset default); builds nothing.
# Usage: bench/tallies/run.sh [BUILD_DIR [RUNS]]   (defaults: build/default, 300)
# 1. count_sessions over 65535 entries against one plain pass over the same bytes, in one
#    Google Benchmark run: the ratio of the medians of 20 repetitions.
# 2. A whole pairtally run against 65535 links (the reply regrows past 64 KB) against a whole run
#    against one link, alternately RUNS times each with bench/tools/qvratio: the median ratio.
set -eu
build=${1:-build/default}
runs=${2:-300}
bin=$build/bin
testbin=$build/testbin
for program in "$testbin/bench_count_sessions" "$bin/pairtally" "$bin/qvsim" "$testbin/qvratio"; do
    if [ ! -x "$program" ]; then
        echo "bench/tallies/run.sh: $program is missing; build the default preset first" >&2
        exit 1
    fi
done

echo "== count_sessions against a plain pass"
"$testbin/bench_count_sessions" --benchmark_repetitions=20 --benchmark_report_aggregates_only=true \
    2>/dev/null | tee /dev/stderr | awk '
    $1 == "BM_CountSessions_median" { walk = $2 }
    $1 == "BM_PlainPass_median" { pass = $2 }
    END { if (pass > 0) printf "count_sessions / plain pass (medians): %.2f\n", walk / pass }'

echo "== pairtally, 65535 links against 1 link"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/qvsim" --dir "$work/many" init >/dev/null
"$bin/qvsim" --dir "$work/many" link add LINK01 --sessions 1 --copies 65535 >/dev/null
"$bin/qvsim" --dir "$work/one" init >/dev/null
"$bin/qvsim" --dir "$work/one" link add LINK01 --sessions 1 >/dev/null
printf 'outputs: %s against %s\n' "$(QVPATH=$work/many "$bin/pairtally")" \
    "$(QVPATH=$work/one "$bin/pairtally")"
"$testbin/qvratio" --runs "$runs" -- /usr/bin/env QVPATH="$work/many" "$bin/pairtally" \
    -- /usr/bin/env QVPATH="$work/one" "$bin/pairtally"
