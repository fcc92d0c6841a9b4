#!/usr/bin/env bash
# The suite inside the engines operators run, all from Debian: promtool checks the metrics and
# runs the alert rules' unit tests, a node exporter serves the metrics from its textfile
# collector, the monitoring plugin library parses the plugin's performance data, systemd-analyze
# verifies every unit, and the monitoring agent tests every item and answers them over its
# protocol, with the template's dependent items worked out from its master item, against a
# working and a failing simulated subsystem.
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
. tests/integration/lib.sh
engines_install engines.sh prometheus prometheus-node-exporter prometheus-alertmanager libmonitoring-plugin-perl \
    zabbix-agent systemd python3 python3-yaml

work=$(mktemp -d)
exporter_pid=""
alertmanager_pid=""
writer_pid=""
agent_pid=""
cleanup() {
    [[ -z $agent_pid ]] || kill -KILL "$agent_pid" 2>/dev/null || true
    [[ -z $exporter_pid ]] || kill "$exporter_pid" 2>/dev/null || true
    [[ -z $alertmanager_pid ]] || kill "$alertmanager_pid" 2>/dev/null || true
    [[ -z $writer_pid ]] || kill "$writer_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# The agent may run its items as its own user: everything it reads must be open to others.
chmod 755 "$work"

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
rules_pass() { # promtool command, then its file
    local out
    out=$(cd integration/prometheus && timeout 60 promtool "$@" 2>&1) || { echo "$out"; return 1; }
}
check "promtool check rules" rules_pass check rules quorvex.rules.yml
check "promtool test rules: each alert firing and not, a stale and a missing file" rules_pass \
    test rules quorvex.rules.test.yml

# --- the Alertmanager: the README's inhibition ----------------------------------------------
# The README's inhibit_rules with a route to nowhere; alerts posted as Prometheus posts them.
# While QuorvexDown fires for host a, host a's other Quorvex alerts are inhibited, and nothing
# of host b's, nor a's alert of another kind.
alertmanager_api() { # port, then METHOD PATH [JSON]
    timeout 20 /usr/bin/python3 -c 'import sys, urllib.request
request = urllib.request.Request("http://127.0.0.1:%s/api/v2/%s" % (sys.argv[1], sys.argv[3]),
    method=sys.argv[2], data=sys.argv[4].encode() if len(sys.argv) > 4 else None,
    headers={"Content-Type": "application/json"})
with urllib.request.urlopen(request, timeout=5) as reply:
    print(reply.read().decode())' "$@"
}
inhibits_as_shown() {
    local port block status
    block=$(readme_block alertmanager-inhibition) || { echo "  no inhibition block in the README"; return 1; }
    printf 'route:\n  receiver: none\nreceivers:\n  - name: none\n%s\n' "$block" >"$work/alertmanager.yml"
    timeout 60 amtool check-config "$work/alertmanager.yml" >/dev/null || return 1
    port=$(free_port)
    timeout 90 prometheus-alertmanager --config.file="$work/alertmanager.yml" \
        --storage.path="$work/alertmanager" --web.listen-address="127.0.0.1:$port" \
        --cluster.listen-address= >"$work/alertmanager.log" 2>&1 &
    alertmanager_pid=$!
    wait_until 30 alertmanager_api "$port" GET status >/dev/null 2>&1 || { tail -5 "$work/alertmanager.log"; return 1; }
    alertmanager_api "$port" POST alerts '[
        {"labels": {"alertname": "QuorvexDown", "instance": "a:9100", "severity": "critical"}},
        {"labels": {"alertname": "QuorvexKernelNotStarted", "instance": "a:9100", "severity": "critical"}},
        {"labels": {"alertname": "QuorvexSessionMissing", "instance": "a:9100", "session": "B"}},
        {"labels": {"alertname": "NodeDiskFull", "instance": "a:9100"}},
        {"labels": {"alertname": "QuorvexKernelNotStarted", "instance": "b:9100", "severity": "critical"}}
    ]' >/dev/null || return 1
    # The inhibitor learns of the source alert on its own: the listing until it shows the
    # expected states, then the last listing compared.
    expected="a:9100 NodeDiskFull active
a:9100 QuorvexDown active
a:9100 QuorvexKernelNotStarted suppressed
a:9100 QuorvexSessionMissing suppressed
b:9100 QuorvexKernelNotStarted active"
    listed() {
        status=$(alertmanager_api "$port" GET alerts | /usr/bin/python3 -c 'import json, sys
for alert in sorted(json.load(sys.stdin), key=lambda a: (a["labels"]["instance"], a["labels"]["alertname"])):
    print(alert["labels"]["instance"], alert["labels"]["alertname"], alert["status"]["state"])')
        [[ $status == "$expected" ]]
    }
    wait_until 30 listed || true
    kill "$alertmanager_pid"
    wait "$alertmanager_pid" 2>/dev/null || true
    alertmanager_pid=""
    same "$expected" "$status"
}
check "the README's inhibition quiets a down host's other Quorvex alerts alone" inhibits_as_shown

# The README's blocks that the container tests run (operator_path.sh reads them by name): each
# is there, so a block renamed or dropped fails here too.
readme_blocks_there() {
    local name missing=""
    for name in $(grep -ohE '(as_root|as_op|readme_block) operator-[a-z-]+' tests/integration/operator_path.sh |
        awk '{ print $2 }' | sort -u); do
        readme_block "$name" >/dev/null || missing="$missing $name"
    done
    same "" "$missing"
}
check "the README holds every block the operator's path test runs" readme_blocks_there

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
    local port metrics=""
    for _ in 1 2 3 4 5; do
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
# The items read their settings from a file of the test in place of /etc/default/quorvex (a copy
# of the build tree's settings reader with that path replaced, named by a copy of its agent
# file), so a machine's own settings cannot change what they answer.
sed "s|^file=/etc/default/quorvex$|file=$work/default|" "$build/integration/libexec/quorvex-defaults" \
    >"$work/quorvex-defaults"
chmod 755 "$work/quorvex-defaults"
sed "s|[^ ,]*/quorvex-defaults |$work/quorvex-defaults |" "$agent_items" >"$work/items.conf"
chmod 644 "$work/items.conf"
grep -q "^file=$work/default$" "$work/quorvex-defaults" && grep -q "$work/quorvex-defaults" "$work/items.conf" ||
    { echo "engines.sh: the items name no settings reader" >&2; exit 1; }
uses_settings() { # QVPATH [SESSIONS]
    printf 'QVPATH=%s\nQUORVEX_SESSIONS=%s\n' "$1" "${2:-}" >"$work/default"
    chmod 644 "$work/default"
}
printf 'LogType=console\nAllowRoot=1\nInclude=%s\n' "$work/items.conf" >"$work/agent.conf"
agent_item() { # QVPATH key value
    local out
    uses_settings "$1"
    out=$(timeout 60 zabbix_agentd -c "$work/agent.conf" -t "$2" 2>/dev/null) || return 1
    same "$(printf '%-46s[t|%s]' "$2" "$3")" "$out"
}
agent_item_unsupported() { # QVPATH key reason
    local out
    uses_settings "$1"
    out=$(timeout 60 zabbix_agentd -c "$work/agent.conf" -t "$2" 2>/dev/null) || return 1
    same "$(printf '%-46s[m|ZBX_NOTSUPPORTED] [%s\n]' "$2" "$3")" "$out"
}
not_there="qvstat: subsystem not there (status result 37)"
display_failed="qvstat: display query failed (primary 0x04F0, secondary 0x00000000)"
check "agent item quorvex.kernel, up" agent_item "$up" quorvex.kernel started
check "agent item quorvex.links, up" agent_item "$up" quorvex.links 2
check "agent item quorvex.sessions, up" agent_item "$up" quorvex.sessions 10
check "agent item quorvex.kernel, not there: unsupported" agent_item_unsupported "$down" \
    quorvex.kernel "$not_there"
check "agent item quorvex.links, not there: unsupported" agent_item_unsupported "$down" \
    quorvex.links "$display_failed"
check "agent item quorvex.sessions, not there: unsupported" agent_item_unsupported "$down" \
    quorvex.sessions "$display_failed"

# /etc/default/quorvex is data: a line that is no setting, or a value with blanks, dollars or a
# semicolon, runs nothing and never reaches the value; qvstat's own limit is below the agent's
# Timeout (3 s), so a subsystem that hangs gives the report saying so, not an item given up on.
agent_item_with() { # settings file text, key, expected value (or a pattern with *)
    local out
    printf '%s\n' "$1" >"$work/default"
    out=$(cd "$work" && timeout 60 zabbix_agentd -c "$work/agent.conf" -t "$2" 2>/dev/null) || return 1
    [[ -e $work/ran ]] && { echo "  a word of the settings ran as a command"; rm -f "$work/ran"; return 1; }
    # shellcheck disable=SC2053
    [[ $out == $(printf '%-46s[t|' "$2")$3\] ]] || { printf '  got: %s\n' "$out"; return 1; }
}
rm -f "$work/ran"
check "agent items: a line that is no setting is skipped" agent_item_with \
    "QVPATH=$up"$'\nthis is no setting\nQVPATH = /elsewhere\nPATH=/nowhere' quorvex.kernel started
check "agent items: a value with a blank runs no word of it" agent_item_with \
    "QVPATH=$up"$'\nQUORVEX_SESSIONS=A touch ran' quorvex.kernel started
check "agent items: a value with a semicolon or a dollar is taken as it stands" agent_item_with \
    "QVPATH=$up\$(touch ran);touch ran" quorvex.json \
    '{"up":false,"status":{"outcome":"not_there"*'
check "agent items: a quoted value loses its quotes, as systemd reads it" agent_item_with \
    "QVPATH=\"$up\"" quorvex.links 2
check "agent items: qvstat's standard error stays out of the value" agent_item_with \
    "QVPATH=$up"$'\nQUORVEX_SESSIONS=A' quorvex.json '{"up":true,*"sessions_missing":""},"probe_duration_seconds":*}'
hung_times_out_first() {
    local out
    uses_settings "$up"
    out=$(LD_PRELOAD=$build/tests/monitoring/stand-ins/libhung_entries.so QVHUNG_ENTRY=status \
        timeout 60 zabbix_agentd -c "$work/agent.conf" -t quorvex.json 2>/dev/null) || return 1
    [[ $out == *'[t|{"up":false,"status":{"outcome":"timed_out"'* ]] || { printf '  got: %s\n' "$out"; return 1; }
}
check "agent item quorvex.json, a hung subsystem: the timed-out report within the agent's Timeout" \
    hung_times_out_first

# A running agent on loopback, asked over its protocol as the server's passive checks ask it.
template=integration/zabbix/quorvex-zabbix-template.yaml
check "the template: macros, UUIDs and the template guidelines the importer lets through" /usr/bin/python3 tests/integration/zabbix_items.py lint "$template"
agent_port=$(free_port)
cat >"$work/agentd.conf" <<CONFIG
LogType=console
AllowRoot=1
ListenIP=127.0.0.1
ListenPort=$agent_port
Server=127.0.0.1
StartAgents=2
Timeout=10
PidFile=$work/agentd.pid
Include=$work/items.conf
CONFIG
ask() { timeout 20 /usr/bin/python3 tests/integration/zabbix_items.py get "$agent_port" "$1"; }
agent_answers() {
    uses_settings "$up"
    # Its own process namespace, so that the agent and its listeners end with it.
    unshare --pid --fork --kill-child --mount-proc timeout 90 \
        zabbix_agentd -f -c "$work/agentd.conf" >"$work/agentd.log" 2>&1 &
    agent_pid=$!
    wait_until 20 ask agent.ping >/dev/null 2>&1 || { tail -5 "$work/agentd.log"; return 1; }
    same "value:1" "$(ask agent.ping)"
}
check "the agent answers on loopback" agent_answers

# The master item's value, then each dependent item worked out from it by the template's own
# preprocessing steps.
template_items() { # QVPATH SESSIONS, then the expected items
    local master items
    uses_settings "$1" "$2"
    shift 2
    master=$(ask quorvex.json) || return 1
    [[ $master == value:\{* ]] || { echo "  quorvex.json: $master"; return 1; }
    items=$(/usr/bin/python3 tests/integration/zabbix_items.py dependents "$template" <<<"${master#value:}") ||
        return 1
    same "$(printf '%s\n' "$@")" "$items"
}
check "quorvex.json and its dependent items, up, session B of AB missing" template_items "$up" AB \
    quorvex.up=1 quorvex.status.outcome=answered quorvex.kernel=started quorvex.kernel.code=2 \
    quorvex.display.outcome=answered quorvex.links=2 quorvex.sessions=10 \
    quorvex.session_lists.outcome=answered quorvex.sessions.missing=B
check "quorvex.json and its dependent items, up, no sessions asked for" template_items "$up" "" \
    quorvex.up=1 quorvex.status.outcome=answered quorvex.kernel=started quorvex.kernel.code=2 \
    quorvex.display.outcome=answered quorvex.links=2 quorvex.sessions=10 \
    quorvex.session_lists.outcome=answered quorvex.sessions.missing=
check "quorvex.json and its dependent items, not there: the figures unsupported" template_items \
    "$down" AB quorvex.up=0 quorvex.status.outcome=not_there \
    "quorvex.kernel unsupported: The status query did not answer: no kernel state" \
    "quorvex.kernel.code unsupported: The status query did not answer: no kernel state" \
    quorvex.display.outcome=failed \
    "quorvex.links unsupported: The display query gave no figures" \
    "quorvex.sessions unsupported: The display query gave no figures" \
    quorvex.session_lists.outcome=failed \
    "quorvex.sessions.missing unsupported: The session lists could not be read"
asked() { # QVPATH key answer
    uses_settings "$1"
    same "$3" "$(ask "$2")"
}
check "quorvex.sessions over the protocol, up" asked "$up" quorvex.sessions "value:10"
check "quorvex.sessions over the protocol, not there: unsupported" asked "$down" quorvex.sessions \
    "unsupported:$display_failed"
check "quorvex.kernel over the protocol, not there: unsupported" asked "$down" quorvex.kernel \
    "unsupported:$not_there"
[[ -z $agent_pid ]] || { kill -KILL "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true; agent_pid=""; }

echo "engines: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
