#!/usr/bin/env bash
# The suite inside the engines operators run, all from Debian: promtool checks the metrics, a
# node exporter serves them from its textfile collector, the monitoring plugin library parses the
# plugin's performance data, systemd-analyze verifies every unit and the monitoring agent tests
# every item, against a working and a failing simulated subsystem.
#
#   tests/integration/engines.sh [BUILD_DIR]     (default build/default, built beforehand)
#
# As root it installs the engines that are missing, without letting their packages start any
# service. Every engine runs on loopback, bounded in time, and nothing is left running.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-build/default}")
bin=$build/bin
units=$build/integration/systemd
agent_items=$build/integration/zabbix/quorvex.conf
for needed in "$bin/qvstat" "$bin/check_quorvex" "$bin/qvsim" "$units/quorvex-ready.service" \
    "$agent_items"; do
    [[ -e $needed ]] || { echo "engines.sh: $needed is missing; build first" >&2; exit 2; }
done

# --- The engines --------------------------------------------------------------------------
engine_packages="prometheus prometheus-node-exporter libmonitoring-plugin-perl zabbix-agent systemd"
missing=""
for package in $engine_packages; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing="$missing $package"
done
if [[ -n $missing ]]; then
    if [[ $(id -u) -ne 0 ]]; then
        echo "engines.sh: missing engines; install them with:" >&2
        echo "  sudo apt-get install -y --no-install-recommends$missing" >&2
        exit 2
    fi
    # Packages start their services on install unless the policy forbids it.
    made_policy=""
    if [[ ! -e /usr/sbin/policy-rc.d ]]; then
        printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
        chmod 755 /usr/sbin/policy-rc.d
        made_policy=yes
    fi
    echo "Installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    status=0
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends $missing >/dev/null; } ||
        status=$?
    [[ -z $made_policy ]] || rm -f /usr/sbin/policy-rc.d
    [[ $status -eq 0 ]] || { echo "engines.sh: apt-get failed" >&2; exit 1; }
fi

work=$(mktemp -d)
exporter_pid=""
writer_pid=""
cleanup() {
    [[ -z $exporter_pid ]] || kill "$exporter_pid" 2>/dev/null || true
    [[ -z $writer_pid ]] || kill "$writer_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
# The agent may run its items as its own user: everything it reads must be open to others.
chmod 755 "$work"

passed=0
failed=0
check() { # name, then the command that must succeed
    local name=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
        echo "ok    $name"
    else
        failed=$((failed + 1))
        echo "FAIL  $name"
    fi
}

same() { # expected actual
    [[ $1 == "$2" ]] || { printf '  expected: %q\n  actual:   %q\n' "$1" "$2"; return 1; }
}

# A working subsystem: kernel started, two links with 7 and 3 sessions, session A listed. A
# failing one: no state at all, a subsystem that is not there.
up=$work/up
down=$work/down
"$bin/qvsim" --dir "$up" init >/dev/null
"$bin/qvsim" --dir "$up" kernel 2
"$bin/qvsim" --dir "$up" link add LINK01 --sessions 7 --partner NET.P1
"$bin/qvsim" --dir "$up" link add LINK02 --sessions 3 --partner NET.P2
"$bin/qvsim" --dir "$up" session add 3270 A
"$bin/qvsim" --dir "$down" init >/dev/null
rm "$down/qvsim.json"
chmod -R a+rX "$work"

# --- promtool ------------------------------------------------------------------------------
promtool_passes() { # QVPATH
    local report lint
    report=$(QVPATH=$1 "$bin/qvstat" --format prometheus) || return 1
    lint=$(printf '%s\n' "$report" | timeout 60 promtool check metrics 2>&1) || {
        echo "$lint"
        return 1
    }
    same "" "$lint"
}
check "promtool check metrics, subsystem up" promtool_passes "$up"
check "promtool check metrics, subsystem not there" promtool_passes "$down"

# --- node exporter's textfile collector ----------------------------------------------------
textfiles=$work/textfiles
mkdir -m 755 "$textfiles"
QVPATH=$up "$bin/qvstat" --format prometheus --output "$textfiles/quorvex.prom"

scrape() { # port
    timeout 20 perl -MHTTP::Tiny -e '
        my $r = HTTP::Tiny->new(timeout => 5)->get("http://127.0.0.1:$ARGV[0]/metrics");
        exit 1 unless $r->{success};
        print $r->{content};' "$1"
}

exporter_serves_metrics() {
    local port metrics="" attempt
    for attempt in 1 2 3 4 5; do
        port=$((20000 + RANDOM % 40000))
        timeout 60 prometheus-node-exporter --web.listen-address="127.0.0.1:$port" \
            --collector.disable-defaults --collector.textfile \
            --collector.textfile.directory="$textfiles" >"$work/exporter.log" 2>&1 &
        exporter_pid=$!
        for _ in $(seq 50); do
            metrics=$(scrape "$port" 2>/dev/null) && break
            kill -0 "$exporter_pid" 2>/dev/null || break
            sleep 0.1
        done
        [[ -n $metrics ]] && break
        kill "$exporter_pid" 2>/dev/null || true
        wait "$exporter_pid" 2>/dev/null || true
        exporter_pid=""
    done
    [[ -n $exporter_pid ]] || { cat "$work/exporter.log"; return 1; }
    kill "$exporter_pid"
    wait "$exporter_pid" 2>/dev/null || true
    exporter_pid=""
    local line
    for line in 'quorvex_up 1' 'quorvex_links 2' 'quorvex_sessions 10' \
        'quorvex_kernel_state{state="started"} 1' 'quorvex_query_success{query="display"} 1' \
        'node_textfile_scrape_error 0'; do
        grep -qxF "$line" <<<"$metrics" || { echo "  not served: $line"; return 1; }
    done
}
check "node exporter serves the metrics file" exporter_serves_metrics

# A reader in a loop beside a writer in a loop: every read is a whole report, as many lines as one
# written to standard output, ending with the probe's duration.
never_half_written() {
    local file=$textfiles/quorvex.prom reads=0 content lines
    lines=$(QVPATH=$up "$bin/qvstat" --format prometheus | wc -l)
    (for _ in $(seq 300); do
        QVPATH=$up "$bin/qvstat" --format prometheus --output "$file" || exit 1
    done) &
    writer_pid=$!
    while kill -0 "$writer_pid" 2>/dev/null && ((reads < 20000)); do
        content=$(<"$file")
        reads=$((reads + 1))
        if [[ $(wc -l <<<"$content") -ne $lines || ${content##*$'\n'} != quorvex_probe_duration_seconds* ]]; then
            echo "  read $reads was not a whole report:"
            printf '%s\n' "$content" | tail -3
            return 1
        fi
    done
    wait "$writer_pid"
    local status=$?
    writer_pid=""
    [[ $status -eq 0 ]] || return 1
    # Nothing of the writer's is left beside the file.
    same "quorvex.prom" "$(ls -A "$textfiles")"
}
check "the metrics file is never seen half-written" never_half_written

# --- the monitoring plugin library's performance-data parser -------------------------------
# The plugin's run time, last, is the one figure that changes: its value is shown as T.
perfdata_parses() { # expected parse, then plugin arguments
    local expected=$1 line parsed
    shift
    line=$(QVPATH=$up "$bin/check_quorvex" "$@") || [[ $? -le 3 ]] || return 1
    parsed=$(printf '%s\n' "${line#*|}" | timeout 20 perl -MMonitoring::Plugin::Performance -ne '
        my @p = Monitoring::Plugin::Performance->parse_perfstring($_) or exit 1;
        print join(" ", map { join(",", $_->label, $_->label eq "time" ? "T" : $_->value,
                                   $_->uom, $_->threshold->warning, $_->threshold->critical,
                                   $_->min, $_->max) } @p), "\n";')
    same "$expected" "$parsed"
}
check "performance data parsed, no thresholds" perfdata_parses \
    "links,2,,,,0,65535 sessions,10,,,,0,65535 time,T,s,,,0,"
check "performance data parsed with ranges" perfdata_parses \
    "links,2,,3,~:1,0,65535 sessions,10,,20,,0,65535 time,T,s,,,0," -w 20,3 -c @5:15,~:1

# --- systemd-analyze verify ----------------------------------------------------------------
# The units' Documentation= pages are looked up too: ours, from the checkout.
mkdir -p "$work/man/man1" "$work/runtime"
chmod 700 "$work/runtime"
ln -s "$PWD"/man/*.1 "$work/man/man1/"
verifies() { # --system or --user, then units
    local scope=$1 out
    shift
    out=$(MANPATH=$work/man XDG_RUNTIME_DIR=$work/runtime timeout 60 \
        systemd-analyze verify "$scope" "$@" 2>&1) || { echo "$out"; return 1; }
    same "" "$out"
}
check "systemd-analyze verify, system units" verifies --system \
    "$units/quorvex-ready.service" "$units/quorvex-metrics.service" "$units/quorvex-metrics.timer"
check "systemd-analyze verify, user units" verifies --user \
    "$units/qvdesk.service" "$units/loggrab-dump.service" "$units/loggrab-dump.timer"

# --- the monitoring agent ------------------------------------------------------------------
printf 'LogType=console\nAllowRoot=1\nInclude=%s\n' "$agent_items" >"$work/agent.conf"
agent_item() { # QVPATH key expected
    local out
    out=$(QVPATH=$1 timeout 60 zabbix_agentd -c "$work/agent.conf" -t "$2" 2>&1) || return 1
    same "$(printf '%-46s[t|%s]' "$2" "$3")" "$out"
}
check "agent item quorvex.kernel, up" agent_item "$up" quorvex.kernel started
check "agent item quorvex.links, up" agent_item "$up" quorvex.links 2
check "agent item quorvex.sessions, up" agent_item "$up" quorvex.sessions 10
check "agent item quorvex.kernel, not there" agent_item "$down" quorvex.kernel \
    "ZBX_NOTSUPPORTED: subsystem not there (status result 37)"
check "agent item quorvex.links, not there" agent_item "$down" quorvex.links \
    "ZBX_NOTSUPPORTED: display query failed (primary 0x04F0, secondary 0x00000000)"
check "agent item quorvex.sessions, not there" agent_item "$down" quorvex.sessions \
    "ZBX_NOTSUPPORTED: display query failed (primary 0x04F0, secondary 0x00000000)"

echo "engines: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
