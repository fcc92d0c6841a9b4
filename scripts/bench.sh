#!/usr/bin/env bash
# Runs every benchmark of the suite over a default build and prints one table: each figure, its
# reference measured in the same run, and the ratio. Builds the default preset first.
#   scripts/bench.sh [RUNS]     RUNS: whole-program runs per side for the run-time ratios (500)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
qv_ensure_packages
qv_build default >/dev/null
build=build/default
testbin=$build/testbin
runs=${1:-500}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
rows=()

# From qvratio's report: the two medians and the median ratio.
ratio_row() { # figure reference target
    local first second ratio
    first=$(awk '$1 == "median" && $3 == "us" { print $2 " us"; exit }' "$log")
    second=$(awk '$1 == "median" && $3 == "us" { n++; if (n == 2) { print $2 " us"; exit } }' "$log")
    ratio=$(awk '$1 == "median" && $2 == "ratio" { print $3; exit }' "$log")
    rows+=("$1|$first|$2|$second|$ratio|$3")
}

# From a Google Benchmark console report with repetitions: the medians of two benchmarks.
gbench_row() { # figure bench reference bench target
    local first second
    first=$(awk -v b="$2_median" '$1 == b { print $2 " " $3; exit }' "$log")
    second=$(awk -v b="$4_median" '$1 == b { print $2 " " $3; exit }' "$log")
    rows+=("$1|$first|$3|$second|$(awk -v a="${first% *}" -v b="${second% *}" 'BEGIN { printf "%.2f", a / b }')|$5")
}

echo "1/6 subsystem libraries: a program calling each once, against /bin/true" >&2
bash bench/sim/run.sh "$build" "$runs" >"$log" 2>&1
ratio_row "a program calling each subsystem library once" "/bin/true" "at most 1.5"

echo "2/6 svcboard against /bin/true" >&2
bash bench/statusreport/svcboard_ratio.sh "$build" "$runs" >"$log" 2>&1
ratio_row "a whole svcboard run" "/bin/true" "at most 1.5"

echo "3/6 and 4/6: count_sessions against a plain pass; pairtally at 65535 links and at one" >&2
# Appended, not truncated: the script tees a copy to /dev/stderr, which opens the log anew.
: >"$log"
bash bench/tallies/run.sh "$build" "$((runs / 5 + 1))" >>"$log" 2>&1
gbench_row "count_sessions over 65 535 entries" BM_CountSessions \
    "one plain pass summing the same bytes" BM_PlainPass "at most 2"
ratio_row "a whole pairtally run, 65 535 links (regrows past 64 KB)" "a whole run, 1 link" "reported"

echo "5/6 editor requests across processes against a plain round trip" >&2
"$testbin/desktop_bench" --benchmark_repetitions=15 --benchmark_report_aggregates_only=true \
    >"$log" 2>/dev/null
gbench_row "a request to an editor in another process" editor_request/real_time \
    "a plain Unix-socket round trip" plain_round_trip/real_time "at most 2"

echo "6/6 a loggrab dump of a 100 000-line console (about two minutes)" >&2
"$testbin/loggrab_bench" >"$log" 2>&1
rows+=("a loggrab dump of 100 000 lines|$(awk '/^loggrab dump/ { print $(NF-1) " " $NF }' "$log")|three plain round trips per line|$(awk '/^3 round trips/ { print $(NF-1) " " $NF }' "$log")|$(awk '/^median ratio/ { print $NF }' "$log")|reported")

echo "qvstat --format prometheus against one pairtally run" >&2
bash bench/monitoring/qvstat_ratio.sh "$build" "$runs" >"$log" 2>&1
ratio_row "a whole qvstat --format prometheus run" "a whole pairtally run" "at most 1.3"

printf '\n| figure | time | reference | time | ratio | target |\n|---|---|---|---|---|---|\n'
for row in "${rows[@]}"; do
    printf '| %s |\n' "${row//|/ | }"
done
