#!/usr/bin/env bash
# Runs every benchmark of the suite over a default build and prints one table: each figure, its
# reference measured in the same run, and the least, median and greatest of the ratios that
# CALLS separate calls of its benchmark gave (each call's ratio is itself a median of many runs),
# its target and whether the median meets it. One call is not a figure: medians of the same
# benchmark spread by a few hundredths from call to call on a shared machine.
# Builds the default preset first.
#   scripts/bench.sh [RUNS [CALLS]]   RUNS: whole-program runs per side in each call of the
#                                     run-time ratios (300); CALLS: calls per figure (5, at least 5)
#
# Run as root it also measures what needs the machine changed for a moment, and puts it back on
# exit: the installed programs with their libraries entered in the loader's cache (an
# /etc/ld.so.conf.d entry and ldconfig), and the 65 535-link tally with huge pages allowed for
# shared memory (transparent_hugepage/shmem_enabled "advise") where the kernel's setting forbids
# them. As another user those rows are left out and a note says so.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
# tmux only for the dump's comparison: another user without it gets the table without that row.
[[ $(id -u) -ne 0 ]] || QV_PACKAGES="$QV_PACKAGES tmux"
qv_ensure_packages
cmake --preset default >/dev/null
cmake --build --preset default -- -j6 >/dev/null
build=build/default
bin=$build/bin
# The benchmarks and their timer: in testbin/ where the build keeps them apart from the products.
tools=$build/testbin
[[ -d $tools ]] || tools=$bin
floor=$build/bench/sim/floor/bin
runs=${1:-300}
calls=${2:-5}
((calls >= 5)) || { echo "bench.sh: a figure takes at least 5 calls" >&2; exit 2; }
work=$(mktemp -d)
log=$work/log
ld_entry=""
shmem_setting=/sys/kernel/mm/transparent_hugepage/shmem_enabled
shmem_before=""
restore() {
    if [[ -n $ld_entry ]]; then
        rm -f "$ld_entry"
        ldconfig
    fi
    [[ -z $shmem_before ]] || echo "$shmem_before" >"$shmem_setting"
    rm -rf "$work"
}
trap restore EXIT
# Each row: "figure|reference|target", in the order first seen; its ratios in ratios[row].
order=()
declare -A ratios=()
notes=()

# Whether ratio meets target ("at most X", "at least X"); nothing for a figure only reported.
verdict() { # ratio target
    awk -v r="$1" -v t="$2" 'BEGIN {
        n = split(t, w, " ")
        if (w[1] == "at" && w[2] == "most") print (r + 0 <= w[3] + 0 ? "PASS" : "MISS")
        else if (w[1] == "at" && w[2] == "least") print (r + 0 >= w[3] + 0 ? "PASS" : "MISS")
    }'
}

# Adds one call's ratio to a figure.
row() { # figure reference ratio target
    [[ -n $3 ]] || { echo "bench.sh: no ratio for '$1' against '$2'" >&2; exit 1; }
    local key="$1|$2|$4"
    [[ -v "ratios[$key]" ]] || order+=("$key")
    ratios[$key]+="$3 "
}

# Runs the commands that follow CALLS times, each time as a fresh call.
calls() { # command...
    local call
    for ((call = 1; call <= calls; ++call)); do
        "$@"
    done
}

# The nth "median ratio" of qvratio's reports in the log.
qvratio_ratio() { # n
    awk -v n="$1" '$1 == "median" && $2 == "ratio" && ++seen == n { print $3; exit }' "$log"
}

# The peak memory of the nth command of qvratio's reports in the log, in MiB.
qvratio_peak() { # n
    awk -v n="$1" '$1 == "peak" && $3 == "KiB" && ++seen == n { printf "%.1f MiB", $2 / 1024; exit }' "$log"
}

# The ratio of the medians of two Google Benchmark benchmarks in the log.
gbench_ratio() { # first second
    awk -v a="$1_median" -v b="$2_median" '
        $1 == a { x = $2 } $1 == b { y = $2 }
        END { if (x > 0 && y > 0) printf "%.2f", x / y }' "$log"
}

# The number at the end of the log's line that begins with text.
last_number() { # text
    awk -v t="$1" 'index($0, t) == 1 { print $NF; exit }' "$log"
}

qvratio() { # qvratio's arguments
    "$tools/qvratio" --runs "$runs" "$@" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
}

# One state for the one-shot tools: the kernel started, two links, one of them repeating.
state=$work/qv
. bench/sim/oneshot_state.sh
qv_oneshot_state "$bin/qvsim" "$state"
oneshot_tools=(svcboard wiretally pairtally)
oneshot_outputs=(STARTED 2 6)
oneshot_targets=("at most 1.2" "at most 1.3" "at most 1.3")

# The figures are of runs that did their work.
check_output() { # program expected
    local got
    got=$(QVPATH=$state "$1")
    [[ $got == "$2" ]] || { echo "bench.sh: $1 printed '$got', not '$2'" >&2; exit 1; }
}

echo "1/7 subsystem libraries: a program calling each once, against /bin/true" >&2
libraries_call() {
    bash bench/sim/run.sh "$build" "$runs" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
    row "a program calling each subsystem library once" "/bin/true" "$(qvratio_ratio 1)" "at most 1.5"
    row "the same program on libraries that do nothing" "/bin/true" "$(qvratio_ratio 2)" "reported"
}
calls libraries_call

echo "2/7 the one-shot tools against /bin/true, and on libraries that do nothing" >&2
oneshot_call() {
    local i tool
    for i in "${!oneshot_tools[@]}"; do
        tool=${oneshot_tools[$i]}
        qvratio --env QVPATH="$state" -- "$bin/$tool" -- /bin/true
        row "a whole $tool run" "/bin/true" "$(qvratio_ratio 1)" "${oneshot_targets[$i]}"
        qvratio -- "$floor/$tool" -- /bin/true
        row "$tool on libraries that do nothing" "/bin/true" "$(qvratio_ratio 1)" "reported"
        qvratio --env QVPATH="$state" -- "$bin/$tool" -- "$floor/$tool"
        row "a whole $tool run" "$tool on libraries that do nothing" "$(qvratio_ratio 1)" "reported"
    done
}
for i in "${!oneshot_tools[@]}"; do
    check_output "$bin/${oneshot_tools[$i]}" "${oneshot_outputs[$i]}"
done
calls oneshot_call

echo "3/7 the one-shot tools installed, libraries through the loader's cache" >&2
installed_call() { # how the libraries are found: real or null
    local i tool program how
    for i in "${!oneshot_tools[@]}"; do
        tool=${oneshot_tools[$i]}
        program=$work/prefix/bin/$tool
        if [[ $1 == real ]]; then
            how="loader's cache"
            readelf -d "$program" | grep -q RUNPATH && how="RUNPATH"
            qvratio --env QVPATH="$state" -- "$program" -- /bin/true
            row "an installed $tool run, libraries found through the $how" "/bin/true" \
                "$(qvratio_ratio 1)" "${oneshot_targets[$i]}"
        else
            qvratio -- "$program" -- /bin/true
            row "an installed $tool on libraries that do nothing, through the loader's cache" \
                "/bin/true" "$(qvratio_ratio 1)" "reported"
        fi
    done
}
if [[ $(id -u) -eq 0 ]]; then
    cmake --install "$build" --prefix "$work/prefix" >/dev/null
    # The simulator's libraries; the recorder installs libraries of the same names beside them.
    library=$(find "$work/prefix" -path '*/quorvex-sim/libkernqry.so.1' -type f -print -quit)
    ld_entry=/etc/ld.so.conf.d/zz-qvbench-$$.conf
    dirname "$library" >"$ld_entry"
    ldconfig
    for i in "${!oneshot_tools[@]}"; do
        check_output "$work/prefix/bin/${oneshot_tools[$i]}" "${oneshot_outputs[$i]}"
    done
    calls installed_call real
    # The same installed programs with the libraries that do nothing in the loader's cache: the
    # floor under the rows above, their sonames being the same.
    dirname "$(find "$build/bench/sim/floor/lib" -name 'libkernqry.so.1' -print -quit)" >"$ld_entry"
    ldconfig
    calls installed_call null
    rm -f "$ld_entry"
    ldconfig
    ld_entry=""
else
    notes+=("the installed programs were not measured against /bin/true: that needs root, for a moment's entry in the loader's cache")
fi
# Each installed tool against itself on libraries that do nothing, both through
# LD_LIBRARY_PATH; the script makes its own calls and prints their spread.
if [[ -f bench/sim/floor_ratio.sh ]]; then
    bash bench/sim/floor_ratio.sh "$build" "$runs" "$calls" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
    while read -r tool median least greatest; do
        key="an installed $tool run|the same installed $tool on libraries that do nothing|at most 1.08"
        order+=("$key")
        ratios[$key]="$least $median $greatest "
    done < <(sed -n 's/^installed \([a-z]*\) against its floor: median \([0-9.]*\) (min \([0-9.]*\), max \([0-9.]*\);.*/\1 \2 \3 \4/p' "$log")
fi

echo "4/7 count_sessions against one load per cache line; pairtally at 1, 1 000 and 65 535 links" >&2
tally_call() {
    # Appended, not truncated: the script tees a copy to /dev/stderr, which opens the log anew.
    : >"$log"
    bash bench/tallies/run.sh "$build" "$((runs / 5 + 1))" >>"$log" 2>&1 || { cat "$log" >&2; exit 1; }
    row "count_sessions over 65 535 entries" "one load per 64-byte line of the same bytes" \
        "$(gbench_ratio BM_CountSessions BM_CacheLinePass)" "at most 1.5"
    row "count_sessions over 65 535 entries" "a vectorised sum of the same bytes" \
        "$(gbench_ratio BM_CountSessions BM_VectorSum)" "reported"
    row "a whole pairtally run, 1 000 links" "a whole run, 1 link" "$(qvratio_ratio 1)" "reported"
    row "a whole pairtally run, 65 535 links" "a whole run, 1 link" "$(qvratio_ratio 2)" "at most 5"
    peaks="1 000 links $(qvratio_peak 1), 65 535 links $(qvratio_peak 3), 1 link $(qvratio_peak 2)"
}
calls tally_call
notes+=("the peak memory of the tally runs, in the last call: $peaks")
# The reply buffer the subsystem asks for with 65 535 links: 160 bytes an entry, 10 MiB.
reply_bytes=$((65536 * 160))
for links in 1 65535; do
    dir=$work/links$links
    "$bin/qvsim" --dir "$dir" init >/dev/null
    "$bin/qvsim" --dir "$dir" link add LINK01 --sessions 1 --copies "$links" >/dev/null
done
block_call() { # the row's wording for the pages
    "$tools/qvratio" --runs "$((runs / 5 + 1))" -- QVPATH="$work/links65535" "$bin/pairtally" \
        -- "$tools/block_floor" "$reply_bytes" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
    row "a whole pairtally run, 65 535 links$1" \
        "a program writing and reading a shared block of that reply's size$1" "$(qvratio_ratio 1)" \
        "reported"
}
calls block_call ""
shmem_now=$(sed -n 's/.*\[\(.*\)\].*/\1/p' "$shmem_setting" 2>/dev/null || true)
if [[ $shmem_now == never || $shmem_now == deny ]]; then
    if [[ $(id -u) -eq 0 ]]; then
        huge_call() {
            # Side by side in one call: the same run with 4 KiB pages, then with huge pages.
            "$tools/qvratio" --runs "$((runs / 5 + 1))" -- QVPATH="$work/links65535" "$bin/pairtally" \
                -- QVPATH="$work/links1" "$bin/pairtally" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
            row "a whole pairtally run, 65 535 links, 4 KiB pages" "a whole run, 1 link" \
                "$(qvratio_ratio 1)" "at most 5"
            shmem_before=$shmem_now
            echo advise >"$shmem_setting"
            "$tools/qvratio" --runs "$((runs / 5 + 1))" -- QVPATH="$work/links65535" "$bin/pairtally" \
                -- QVPATH="$work/links1" "$bin/pairtally" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
            row "the same, huge pages allowed for shared memory" "a whole run, 1 link" \
                "$(qvratio_ratio 1)" "at most 5"
            block_call ", huge pages allowed"
            echo "$shmem_before" >"$shmem_setting"
            shmem_before=""
        }
        calls huge_call
        notes+=("this kernel allows no huge pages for shared memory (shmem_enabled $shmem_now); they were allowed for the row that says so")
    else
        notes+=("this kernel allows no huge pages for shared memory (shmem_enabled $shmem_now); a run with them allowed needs root")
    fi
fi

echo "5/7 requests across processes: the desktop's channel, a socket and a futex" >&2
desktop_call() {
    "$tools/desktop_bench" --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true \
        --benchmark_report_aggregates_only=true \
        >"$log" 2>/dev/null || { cat "$log" >&2; exit 1; }
    row "a SOCK_SEQPACKET round trip" "a request to an editor in another process, on the desktop's rings" \
        "$(gbench_ratio plain_round_trip/real_time editor_request/real_time)" "at least 3"
    row "a SOCK_SEQPACKET round trip, 200 tries without blocking first" \
        "a request to an editor in another process, on the desktop's rings" \
        "$(gbench_ratio polling_round_trip/200/real_time editor_request/real_time)" "reported"
    row "a futex round trip between two processes, each sleeping until woken" \
        "a request to an editor in another process, on the desktop's rings" \
        "$(gbench_ratio futex_round_trip/real_time editor_request/real_time)" "reported"
}
calls desktop_call

echo "6/7 a loggrab dump of a 100 000-line console, free and pinned to one processor (minutes)" >&2
pinned=$(($(nproc) - 1))
dump_call() { # loggrab_bench's options
    "$tools/loggrab_bench" --runs 7 "$@" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
    if [[ $# -eq 0 ]]; then
        if grep -q '^median ratio to tmux' "$log"; then
            row "a loggrab dump of 100 000 lines" "tmux capture-pane -p -J -S - of the same lines" \
                "$(last_number 'median ratio to tmux')" "at most 10"
        fi
        row "the slowest of 7 dumps" "their median" "$(last_number 'slowest dump / median')" \
            "at most 2"
    else
        row "a loggrab dump of 100 000 lines, both on one processor" \
            "300 000 futex round trips between two processes on it" \
            "$(last_number 'median ratio to the futex round trips')" "at most 1.5"
        row "the slowest of 7 dumps on one processor" "their median" \
            "$(last_number 'slowest dump / median')" "at most 2"
    fi
}
calls dump_call
command -v tmux >/dev/null || notes+=("the dump was not compared with tmux: tmux is not installed")
calls dump_call --pin "$pinned"

if [[ -f bench/monitoring/qvstat_ratio.sh ]]; then
    echo "   qvstat --format prometheus against one pairtally run" >&2
    qvstat_call() {
        bash bench/monitoring/qvstat_ratio.sh "$build" "$runs" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
        row "a whole qvstat --format prometheus run" "a whole pairtally run" "$(qvratio_ratio 1)" \
            "at most 1.1"
    }
    calls qvstat_call
fi
if [[ -f bench/monitoring/watchdog_ratio.sh ]]; then
    echo "   a one-shot run keeping a time limit, with a watchdog thread and with a child" >&2
    watchdog_call() {
        bash bench/monitoring/watchdog_ratio.sh "$build" "$runs" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
        row "a one-shot run keeping its time limit with a watchdog thread" "the same run without one" \
            "$(qvratio_ratio 1)" "reported"
        row "a one-shot run keeping its time limit with the probe in a child" \
            "the same run without one" "$(qvratio_ratio 2)" "reported"
    }
    calls watchdog_call
fi

echo "7/7 done" >&2
model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
printf '\nOn %s processors (%s), shmem_enabled %s; %d calls per figure, %d runs a side per call.\n' \
    "$(nproc)" "${model:-unknown}" "${shmem_now:-unknown}" "$calls" "$runs"
printf '\n| figure | reference, measured in the same call | median | least – greatest | target | met |\n|---|---|---|---|---|---|\n'
for key in "${order[@]}"; do
    IFS='|' read -r figure reference target <<<"$key"
    # shellcheck disable=SC2086
    read -r median least greatest < <(printf '%s\n' ${ratios[$key]} | sort -g | awk '
        { v[NR] = $1 }
        END { printf "%s %s %s\n", (NR % 2 ? v[(NR + 1) / 2] : sprintf("%.3f", (v[NR / 2] + v[NR / 2 + 1]) / 2)), v[1], v[NR] }')
    printf '| %s | %s | %s | %s – %s | %s | %s |\n' "$figure" "$reference" "$median" "$least" \
        "$greatest" "$target" "$(verdict "$median" "$target")"
done
for note in "${notes[@]}"; do
    printf '\nNote: %s.\n' "$note"
done
