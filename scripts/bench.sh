#!/usr/bin/env bash
# Runs every benchmark of the suite over a default build and prints one table: each figure, its
# reference measured in the same call, and the least, median and greatest of the ratios that
# CALLS separate calls of its benchmark gave (each call's ratio is itself a median of many runs),
# the spread a later run's median should fall in (that one widened by the 0.02 of bias a call's
# self check lets through), its target and whether the median meets it. The calls of a figure are spread over the whole run:
# the run is CALLS rounds, each making one call of every benchmark in turn, so that a stretch of
# load on the machine falls on one call of many figures rather than on every call of one.
# Builds the default preset first.
#   scripts/bench.sh [RUNS [CALLS]]   RUNS: whole-program runs per side in each call of the
#                                     run-time ratios (200); CALLS: calls per figure (5, at least 5)
#
# Every call times its reference against itself too (bench/tools/qvratio, Google Benchmark's
# reference registered twice, loggrab_bench's bound timed twice): a call whose reference strays
# from itself by more than 0.02 is refused and made again, a few times at most, and a call that
# never holds gives no figure. The table shows each figure's self ratios beside it, and how many
# of its calls gave none. A figure that depends on where the scheduler places two processes, or
# on other work on the machine, cannot be held that steady here: it is shown without PASS/MISS.
#
# QV_BENCH_JOBS, a list of the benchmarks' names (libraries oneshot floor installed tally huge
# desktop dump_free dump_pinned dump_pairs qvstat watchdog), makes a table of those alone.
#
# Processors: QV_BENCH_CPU (the last one by default) runs both sides of every one-process ratio;
# QV_BENCH_CPUS (the last two) holds the benchmarks of two processes or more. Both sides of a
# ratio always run on the same processors.
#
# Run as root it also measures what needs the machine changed for a moment, and puts it back on
# exit: the installed programs with their libraries entered in the loader's cache (an
# /etc/ld.so.conf.d entry and ldconfig), and the 65 535-link tally with huge pages allowed for
# shared memory (transparent_hugepage/shmem_enabled "advise") where the kernel's setting forbids
# them. As another user those rows are left out and a note says so.
#
# The table's rows can be compared with another run's by scripts/bench-compare.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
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
runs=${1:-200}
calls=${2:-5}
((calls >= 5)) || { echo "bench.sh: a figure takes at least 5 calls" >&2; exit 2; }
last=$(($(nproc) - 1))
cpu=${QV_BENCH_CPU:-$last}
cpus=${QV_BENCH_CPUS:-$((last > 0 ? last - 1 : 0)),$last}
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
trap 'exit 1' INT TERM
# Each row: "figure|reference|target", in the order first seen; its ratios in ratios[row], the
# self ratios of the calls that gave them in selfs[row], the calls that gave none in refused[row];
# unsteady[row] says why a figure is shown without a verdict.
order=()
declare -A ratios=() selfs=() refused=() unsteady=()
notes=()
placement="depends on where the scheduler places the processes"

# Whether ratio meets target ("at most X", "at least X"); nothing for a figure only reported.
verdict() { # ratio target
    awk -v r="$1" -v t="$2" 'BEGIN {
        n = split(t, w, " ")
        if (w[1] == "at" && w[2] == "most") print (r + 0 <= w[3] + 0 ? "PASS" : "MISS")
        else if (w[1] == "at" && w[2] == "least") print (r + 0 >= w[3] + 0 ? "PASS" : "MISS")
    }'
}

# Adds one call's ratio and its self ratio to a figure; an empty ratio counts a refused call.
row() { # figure reference ratio self target
    local key="$1|$2|$5"
    [[ -v "ratios[$key]" ]] || { order+=("$key"); ratios[$key]=""; selfs[$key]=""; refused[$key]=0; }
    if [[ -z $3 ]]; then
        refused[$key]=$((refused[$key] + 1))
    else
        ratios[$key]+="$3 "
        selfs[$key]+="$4 "
    fi
}

# The nth "median ratio" and "self ratio" of qvratio's reports in the log; nothing for a refused
# call.
qvratio_ratio() { # n
    awk -v n="$1" '$1 == "median" && $2 == "ratio" && ++seen == n { print $3; exit }' "$log"
}
qvratio_self() { # n
    awk -v n="$1" '$1 == "self" && $2 == "ratio" && ++seen == n { print $3; exit }' "$log"
}

# The peak memory of the nth command of qvratio's reports in the log, in MiB.
qvratio_peak() { # n
    awk -v n="$1" '$1 == "peak" && $3 == "KiB" && ++seen == n { printf "%.1f MiB", $2 / 1024; exit }' "$log"
}

# The ratio of the medians of two Google Benchmark benchmarks in the log.
gbench_ratio() { # first second
    awk -v a="$1_median" -v b="$2_median" '
        $1 == a { x = $2 } $1 == b { y = $2 }
        END { if (x > 0 && y > 0) printf "%.3f", x / y }' "$log"
}

# The number at the end of the log's line that begins with text.
last_number() { # text
    awk -v t="$1" 'index($0, t) == 1 { print $NF; exit }' "$log"
}

# The self ratio of a loggrab_bench call.
dump_self() {
    awk '$1 == "self" && $2 == "ratio" { print $3; exit }' "$log"
}

# One call of a benchmark that checks its reference against itself, its report into the log; a
# call refused for that check (exit status 3) leaves the log without figures, any other failure
# ends the run.
measured() { # command...
    local status=0
    "$@" >"$log" 2>"$log.err" || status=$?
    if ((status == 3)); then
        echo "bench.sh: no figure from $*: every call was refused" >&2
        : >"$log"
    elif ((status != 0)); then
        cat "$log" "$log.err" >&2
        exit 1
    fi
}

# One qvratio call, both sides on the benchmark processor.
qvratio() { # qvratio's arguments
    measured "$tools/qvratio" --cpus "$cpu" --runs "$runs" "$@"
}

# A Google Benchmark call, its repetitions in random order, with the reference registered twice
# (NAME and NAME_again), made again while
# the two stray apart by more than 0.02, three times at most; prints the self ratio, or nothing
# when no call held (the log then holds no figures).
gbench() { # reference-name benchmark command...
    local reference=$1 self try base
    shift
    # editor_request/real_time is registered again as editor_request_again/real_time.
    base=${reference%%/*}
    for ((try = 1; try <= 3; ++try)); do
        "$@" --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
            >"$log" 2>/dev/null || { cat "$log" >&2; exit 1; }
        self=$(gbench_ratio "${base}_again${reference#"$base"}" "$reference")
        if awk -v s="$self" 'BEGIN { exit !(s >= 0.98 && s <= 1.02) }'; then
            echo "$self"
            return
        fi
        echo "bench.sh: refused a call of $reference: against itself it gave $self" >&2
    done
    : >"$log"
}

# One state for the one-shot tools: the kernel started, two links, one of them repeating.
state=$work/qv
. bench/sim/oneshot_state.sh
qv_oneshot_state "$bin/qvsim" "$state"
oneshot_tools=(svcboard wiretally pairtally)
oneshot_outputs=(STARTED 2 6)
oneshot_targets=("at most 1.2" "at most 1.3" "at most 1.3")
# Against their own floor: the tallies at most 1.05, svcboard (one call, no reply block) 1.08.
floor_targets=("at most 1.08" "at most 1.05" "at most 1.05")

# The figures are of runs that did their work.
check_output() { # expected program [NAME=VALUE...]
    local got expected=$1 program=$2
    shift 2
    got=$(env QVPATH="$state" "$@" "$program")
    [[ $got == "$expected" ]] || { echo "bench.sh: $program printed '$got', not '$expected'" >&2; exit 1; }
}

# A fresh call log before each call, so that no call appends to a longer file than another.
fresh_log() {
    : >"$state/qvsim.log"
}

# --- The benchmarks: each function makes one call of its figures. ---

QVPATH=$state "$tools/qvbenchprobe" || { echo "bench.sh: qvbenchprobe was not answered" >&2; exit 1; }
libraries_call() {
    fresh_log
    qvratio --env QVPATH="$state" -- "$tools/qvbenchprobe" -- /bin/true
    row "a program calling each subsystem library once" "/bin/true" "$(qvratio_ratio 1)" \
        "$(qvratio_self 1)" "at most 1.5"
    qvratio -- "$floor/qvbenchprobe" -- /bin/true
    row "the same program on libraries that do nothing" "/bin/true" "$(qvratio_ratio 1)" \
        "$(qvratio_self 1)" "reported"
}

for i in "${!oneshot_tools[@]}"; do
    check_output "${oneshot_outputs[$i]}" "$bin/${oneshot_tools[$i]}"
done
oneshot_call() {
    local i tool
    for i in "${!oneshot_tools[@]}"; do
        tool=${oneshot_tools[$i]}
        fresh_log
        qvratio --env QVPATH="$state" -- "$bin/$tool" -- /bin/true
        row "a whole $tool run" "/bin/true" "$(qvratio_ratio 1)" "$(qvratio_self 1)" \
            "${oneshot_targets[$i]}"
        qvratio -- "$floor/$tool" -- /bin/true
        row "$tool on libraries that do nothing" "/bin/true" "$(qvratio_ratio 1)" \
            "$(qvratio_self 1)" "reported"
        fresh_log
        qvratio --env QVPATH="$state" -- "$bin/$tool" -- "$floor/$tool"
        row "a whole $tool run" "$tool on libraries that do nothing" "$(qvratio_ratio 1)" \
            "$(qvratio_self 1)" "reported"
    done
}

# The installed programs: a temporary prefix, so that they are the copies without a run path.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
# The simulator's own folder: other implementations installed beside it carry the same sonames.
sim_libraries=$(dirname "$(find "$work/prefix" -path '*/quorvex-sim/libkernqry.so.1' -type f -print -quit)")
null_libraries=$(cd "$build/bench/sim/floor/lib/quorvex" && pwd)
for i in "${!oneshot_tools[@]}"; do
    check_output "${oneshot_outputs[$i]}" "$work/prefix/bin/${oneshot_tools[$i]}" \
        LD_LIBRARY_PATH="$sim_libraries"
done
# Each installed tool against itself on libraries that do nothing, both finding their libraries
# through LD_LIBRARY_PATH: what the simulated libraries and the tool's work on their answers add
# above loading.
floor_call() {
    local i tool program
    for i in "${!oneshot_tools[@]}"; do
        tool=${oneshot_tools[$i]}
        program=$work/prefix/bin/$tool
        fresh_log
        qvratio -- QVPATH="$state" LD_LIBRARY_PATH="$sim_libraries" "$program" \
            -- LD_LIBRARY_PATH="$null_libraries" "$program"
        row "an installed $tool run" "the same installed $tool on libraries that do nothing" \
            "$(qvratio_ratio 1)" "$(qvratio_self 1)" "${floor_targets[$i]}"
    done
}

# Through the loader's cache: the simulator's folder entered for the real rows, the libraries
# that do nothing (the same sonames) for their floor; entered anew for each half of each call.
installed_call() {
    local i tool program how
    for how in real null; do
        if [[ $how == real ]]; then
            echo "$sim_libraries" >"$ld_entry"
        else
            echo "$null_libraries" >"$ld_entry"
        fi
        ldconfig
        for i in "${!oneshot_tools[@]}"; do
            tool=${oneshot_tools[$i]}
            program=$work/prefix/bin/$tool
            fresh_log
            if [[ $how == real ]]; then
                qvratio --env QVPATH="$state" -- "$program" -- /bin/true
                row "an installed $tool run, libraries found through the loader's cache" \
                    "/bin/true" "$(qvratio_ratio 1)" "$(qvratio_self 1)" "${oneshot_targets[$i]}"
            else
                qvratio -- "$program" -- /bin/true
                row "an installed $tool on libraries that do nothing, through the loader's cache" \
                    "/bin/true" "$(qvratio_ratio 1)" "$(qvratio_self 1)" "reported"
            fi
        done
    done
}
if [[ $(id -u) -eq 0 ]]; then
    ld_entry=/etc/ld.so.conf.d/zz-qvbench-$$.conf
    echo "$sim_libraries" >"$ld_entry"
    ldconfig
    for i in "${!oneshot_tools[@]}"; do
        check_output "${oneshot_outputs[$i]}" "$work/prefix/bin/${oneshot_tools[$i]}"
    done
fi

# The tallies over many links, and the reply block's own floor.
for links in 1 1000 65535; do
    dir=$work/links$links
    "$bin/qvsim" --dir "$dir" init >/dev/null
    "$bin/qvsim" --dir "$dir" link add LINK01 --sessions 1 --copies "$links" >/dev/null
    [[ $(QVPATH=$dir "$bin/pairtally") == "$links" ]] ||
        { echo "bench.sh: pairtally over $links links did not count them" >&2; exit 1; }
done
# The reply buffer the subsystem asks for with 65 535 links: 160 bytes an entry, 10 MiB.
reply_bytes=$((65536 * 160))
shmem_now=$(sed -n 's/.*\[\(.*\)\].*/\1/p' "$shmem_setting" 2>/dev/null || true)
pages=""
[[ $shmem_now != never && $shmem_now != deny ]] || pages=", 4 KiB pages"
tally_call() {
    local big=$((runs / 5 + 1))
    local self
    self=$(gbench BM_CacheLinePass taskset -c "$cpu" "$tools/bench_count_sessions" \
        --benchmark_repetitions=40 --benchmark_min_time=0.02)
    row "count_sessions over 65 535 entries" "one load per 64-byte line of the same bytes" \
        "$(gbench_ratio BM_CountSessions BM_CacheLinePass)" "$self" "at most 1.5"
    row "count_sessions over 65 535 entries" "a vectorised sum of the same bytes" \
        "$(gbench_ratio BM_CountSessions BM_VectorSum)" "$self" "reported"
    qvratio --peak -- QVPATH="$work/links1000" "$bin/pairtally" -- QVPATH="$work/links1" "$bin/pairtally"
    row "a whole pairtally run, 1 000 links" "a whole run, 1 link" "$(qvratio_ratio 1)" \
        "$(qvratio_self 1)" "reported"
    peak_1000=$(qvratio_peak 1) peak_1=$(qvratio_peak 2)
    qvratio --runs "$big" --peak -- QVPATH="$work/links65535" "$bin/pairtally" \
        -- QVPATH="$work/links1" "$bin/pairtally"
    row "a whole pairtally run, 65 535 links$pages" "a whole run, 1 link" "$(qvratio_ratio 1)" \
        "$(qvratio_self 1)" "at most 5"
    peak_65535=$(qvratio_peak 1)
    qvratio --runs "$big" -- QVPATH="$work/links65535" "$bin/pairtally" \
        -- "$tools/block_floor" "$reply_bytes"
    row "a whole pairtally run, 65 535 links$pages" \
        "a program writing and reading a shared block of that reply's size" "$(qvratio_ratio 1)" \
        "$(qvratio_self 1)" "reported"
    qvratio --runs "$big" -- "$tools/block_floor" "$reply_bytes" \
        -- QVPATH="$work/links1" "$bin/pairtally"
    row "that program alone" "a whole pairtally run, 1 link" "$(qvratio_ratio 1)" \
        "$(qvratio_self 1)" "reported"
}
huge_call() {
    local big=$((runs / 5 + 1))
    shmem_before=$shmem_now
    echo advise >"$shmem_setting"
    qvratio --runs "$big" -- QVPATH="$work/links65535" "$bin/pairtally" \
        -- QVPATH="$work/links1" "$bin/pairtally"
    row "a whole pairtally run, 65 535 links, huge pages allowed for shared memory" \
        "a whole run, 1 link" "$(qvratio_ratio 1)" "$(qvratio_self 1)" "at most 5"
    qvratio --runs "$big" -- QVPATH="$work/links65535" "$bin/pairtally" \
        -- "$tools/block_floor" "$reply_bytes"
    row "a whole pairtally run, 65 535 links, huge pages allowed" \
        "a program writing and reading a shared block of that reply's size, huge pages allowed" \
        "$(qvratio_ratio 1)" "$(qvratio_self 1)" "reported"
    echo "$shmem_before" >"$shmem_setting"
    shmem_before=""
}

# Requests across processes: the desktop's server, its owner and the benchmark on QV_BENCH_CPUS.
desktop_call() {
    local self reference="a request to an editor in another process, on the desktop's rings"
    self=$(gbench editor_request/real_time taskset -c "$cpus" "$tools/desktop_bench" \
        --benchmark_repetitions=9 --benchmark_min_time=0.1)
    row "a SOCK_SEQPACKET round trip" "$reference" \
        "$(gbench_ratio plain_round_trip/real_time editor_request/real_time)" "$self" "at least 3"
    row "a SOCK_SEQPACKET round trip, 200 tries without blocking first" "$reference" \
        "$(gbench_ratio polling_round_trip/200/real_time editor_request/real_time)" "$self" "reported"
    row "a futex round trip between two processes, each sleeping until woken" "$reference" \
        "$(gbench_ratio futex_round_trip/real_time editor_request/real_time)" "$self" "reported"
}
for figure in "a SOCK_SEQPACKET round trip|at least 3" \
    "a SOCK_SEQPACKET round trip, 200 tries without blocking first|reported" \
    "a futex round trip between two processes, each sleeping until woken|reported"; do
    unsteady["${figure%|*}|a request to an editor in another process, on the desktop's rings|${figure#*|}"]=$placement
done

# The dump: free on QV_BENCH_CPUS, on one processor, and on each pair of QV_BENCH_CPUS.
dump_free_call() {
    measured taskset -c "$cpus" "$tools/loggrab_bench" --runs 7
    if command -v tmux >/dev/null; then
        row "a loggrab dump of 100 000 lines" "tmux capture-pane -p -J -S - of the same lines" \
            "$(last_number 'median ratio to tmux')" "$(dump_self)" "at most 7"
    fi
    row "the slowest of 7 dumps" "their median" "$(last_number 'slowest dump / median')" \
        "$(dump_self)" "at most 2"
}
# 30 000 lines on one processor: a whole dump there takes seconds, and its reference as long again,
# twice a round.
dump_pinned_call() {
    measured "$tools/loggrab_bench" --lines 30000 --runs 9 --tries 3 --pin "$cpu"
    row "a loggrab dump of 30 000 lines, both on one processor" \
        "90 000 futex round trips between two processes on it" \
        "$(last_number 'median ratio to the futex round trips')" "$(dump_self)" "at most 1.3"
    row "the slowest of 9 dumps on one processor" "their median" \
        "$(last_number 'slowest dump / median')" "$(dump_self)" "at most 2"
}
dump_pairs_call() {
    measured taskset -c "$cpus" "$tools/loggrab_bench" --runs 5 --tries 3 --pairs
    row "the dump on its slowest pair of processors (console, loggrab)" "on its fastest pair" \
        "$(last_number 'slowest pair / fastest pair')" "$(dump_self)" "reported"
    pair_times=$(sed -n 's/^console on \([0-9]*\), loggrab on \([0-9]*\): dump median \(.*\) s$/\1,\2 \3 s/p' "$log" |
        paste -sd ';' | sed 's/;/; /g')
    [[ -z $pair_times ]] || pair_notes+=("$pair_times")
}
pair_notes=()
unsteady["the slowest of 7 dumps|their median|at most 2"]="depends on other work on the machine"
unsteady["the slowest of 9 dumps on one processor|their median|at most 2"]="depends on other work on the machine"
unsteady["the dump on its slowest pair of processors (console, loggrab)|on its fastest pair|reported"]=$placement
command -v tmux >/dev/null || notes+=("the dump was not compared with tmux: tmux is not installed")

# The monitoring programs: qvstat against its floor and against pairtally, and the watchdog.
qvstat_state=$work/qvstat
"$bin/qvsim" --dir "$qvstat_state" init >/dev/null
"$bin/qvsim" --dir "$qvstat_state" kernel 2 >/dev/null
"$bin/qvsim" --dir "$qvstat_state" link add LINK01 --sessions 7 >/dev/null
"$bin/qvsim" --dir "$qvstat_state" link add LINK02 --sessions 3 --partner NET.P2 >/dev/null
# The same bytes but for the probe's duration, which is each run's own.
QVPATH=$qvstat_state "$bin/qvstat" --format prometheus | grep -v '^quorvex_probe_duration_seconds ' >"$work/qvstat.out"
[[ $(QVPATH=$qvstat_state "$tools/qvstat_floor" | grep -v '^quorvex_probe_duration_seconds ') == "$(cat "$work/qvstat.out")" ]] ||
    { echo "bench.sh: qvstat_floor does not print what qvstat prints" >&2; exit 1; }
grep -qx 'quorvex_sessions 10' "$work/qvstat.out" ||
    { echo "bench.sh: qvstat did not report the sessions" >&2; exit 1; }
qvstat_call() {
    : >"$qvstat_state/qvsim.log"
    qvratio --env QVPATH="$qvstat_state" -- "$bin/qvstat" --format prometheus -- "$tools/qvstat_floor"
    row "a whole qvstat --format prometheus run" \
        "a program making the same calls, printing the same bytes, keeping the same time limit" \
        "$(qvratio_ratio 1)" "$(qvratio_self 1)" "at most 1.05"
    : >"$qvstat_state/qvsim.log"
    qvratio --env QVPATH="$qvstat_state" -- "$bin/qvstat" --format prometheus -- "$bin/pairtally"
    row "a whole qvstat --format prometheus run" "a whole pairtally run" "$(qvratio_ratio 1)" \
        "$(qvratio_self 1)" "reported"
}
watchdog_call() {
    qvratio -- "$tools/watchdog_probe" thread -- "$tools/watchdog_probe" none
    row "a one-shot run keeping its time limit with a watchdog thread" "the same run without one" \
        "$(qvratio_ratio 1)" "$(qvratio_self 1)" "reported"
    qvratio -- "$tools/watchdog_probe" fork -- "$tools/watchdog_probe" none
    row "a one-shot run keeping its time limit with the probe in a child" \
        "the same run without one" "$(qvratio_ratio 1)" "$(qvratio_self 1)" "reported"
}

jobs=(libraries_call oneshot_call floor_call)
if [[ $(id -u) -eq 0 ]]; then
    jobs+=(installed_call)
else
    notes+=("the installed programs were not measured through the loader's cache: that needs root, for a moment's entry in it")
fi
jobs+=(tally_call)
if [[ $shmem_now == never || $shmem_now == deny ]]; then
    if [[ $(id -u) -eq 0 ]]; then
        jobs+=(huge_call)
    else
        notes+=("this kernel allows no huge pages for shared memory (shmem_enabled $shmem_now); a run with them allowed needs root")
    fi
fi
jobs+=(desktop_call dump_free_call dump_pinned_call dump_pairs_call qvstat_call watchdog_call)

# QV_BENCH_JOBS="tally dump_free ..." makes a table of those benchmarks alone.
if [[ -n ${QV_BENCH_JOBS:-} ]]; then
    chosen=()
    for job in "${jobs[@]}"; do
        [[ " $QV_BENCH_JOBS " != *" ${job%_call} "* ]] || chosen+=("$job")
    done
    jobs=("${chosen[@]}")
    notes+=("only the benchmarks $QV_BENCH_JOBS were run")
fi
[[ " ${jobs[*]} " != *" huge_call "* ]] ||
    notes+=("this kernel allows no huge pages for shared memory (shmem_enabled $shmem_now); they were allowed for the rows that say so")
for ((round = 1; round <= calls; ++round)); do
    for job in "${jobs[@]}"; do
        echo "round $round of $calls: ${job%_call} ($(($(date +%s) - started)) s)" >&2
        "$job"
    done
done
if [[ -n $ld_entry ]]; then
    rm -f "$ld_entry"
    ldconfig
    ld_entry=""
fi
[[ -z ${peak_1:-} ]] ||
    notes+=("the peak memory of the tally runs, in the last call: 1 link $peak_1, 1 000 links $peak_1000, 65 535 links $peak_65535")
((${#pair_notes[@]} == 0)) ||
    notes+=("each pair's median dump (console's processor, loggrab's) in the calls that held, a call's between bars: $(printf '%s | ' "${pair_notes[@]}" | sed 's/ | $//')")

model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
printf '\nOn %s processors (%s), shmem_enabled %s; %d calls per figure, %d runs a side per call; one-process ratios on processor %s, the others on %s; %d s in all.\n' \
    "$(nproc)" "${model:-unknown}" "${shmem_now:-unknown}" "$calls" "$runs" "$cpu" "$cpus" \
    "$(($(date +%s) - started))"
printf '\n| figure | reference, measured in the same call | median | least – greatest | a later run within | self ratio, least – greatest | calls refused | target | met |\n|---|---|---|---|---|---|---|---|---|\n'
# The least, median and greatest of a list of numbers.
spread() {
    sort -g | awk '
        { v[NR] = $1 }
        END {
            if (NR == 0) { print "- - -"; exit }
            m = NR % 2 ? v[(NR + 1) / 2] : sprintf("%.3f", (v[NR / 2] + v[NR / 2 + 1]) / 2)
            printf "%s %s %s\n", m, v[1], v[NR]
        }'
}
for key in "${order[@]}"; do
    IFS='|' read -r figure reference target <<<"$key"
    # shellcheck disable=SC2086
    read -r median least greatest < <(printf '%s\n' ${ratios[$key]} | grep . | spread)
    # shellcheck disable=SC2086
    read -r _ self_least self_greatest < <(printf '%s\n' ${selfs[$key]} | grep . | spread)
    met=$(verdict "$median" "$target")
    [[ $median != - ]] || met="no figure"
    [[ ! -v "unsteady[$key]" ]] || met="not judged: ${unsteady[$key]}"
    # A call is taken when its reference held to 0.02 of itself, so each figure may carry that
    # much bias either way: the spread a later run's median is held to is the calls' spread
    # widened by it.
    within=$(awk -v l="$least" -v g="$greatest" 'BEGIN {
        if (l == "-") print "-"; else printf "%.3f – %.3f", l * 0.98, g * 1.02 }')
    printf '| %s | %s | %s | %s – %s | %s | %s – %s | %d | %s | %s |\n' "$figure" "$reference" \
        "$median" "$least" "$greatest" "$within" "$self_least" "$self_greatest" "${refused[$key]}" \
        "$target" "$met"
done
for note in "${notes[@]}"; do
    printf '\nNote: %s.\n' "$note"
done
