#!/usr/bin/env bash
# The plugin's command file in Nagios 4 from Debian, the engine that reads
# /etc/nagios-plugins/config: the configuration check accepts it, and a live Nagios runs both of
# its commands, one with empty threshold arguments. Each service's state, output and performance
# data in the status file must be the plugin's own.
#
#   tests/integration/nagios.sh [BUILD_DIR]     (default build/default, built beforehand; root)
#
# Nagios runs as root with every file of its own in a scratch folder, in a PID namespace of its
# own, so that its workers end with it; it listens on nothing but its query socket there.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/integration/lib.sh
build=$(realpath "${1:-build/default}")
bin=$build/bin
command_file=$build/integration/nagios/quorvex.cfg
for needed in "$bin/check_quorvex" "$bin/qvsim" "$command_file"; do
    [[ -e $needed ]] || { echo "nagios.sh: $needed is missing; build first" >&2; exit 2; }
done
[[ $(id -u) -eq 0 ]] || { echo "nagios.sh: Nagios runs as root here" >&2; exit 2; }
engines_install nagios.sh nagios4-core python3 util-linux

work=$(mktemp -d)
daemon_pid=""
cleanup() {
    # Killing unshare kills its namespace's first process, and the kernel every other one in it.
    [[ -z $daemon_pid ]] || { kill -KILL "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; }
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir "$work/checkresults"

# A started subsystem with one link of 7 sessions and session A, not B; the runner reads a settings file
# of the test in place of /etc/default/quorvex (copies of the build tree's runner and command
# file, with that path and the runner's replaced).
qv=$work/qv
"$bin/qvsim" --dir "$qv" init >/dev/null
"$bin/qvsim" --dir "$qv" kernel 2
"$bin/qvsim" --dir "$qv" link add LINK01 --sessions 7 --partner NET.P1
"$bin/qvsim" --dir "$qv" session add 3270 A
# Another subsystem, for the service that names its own: kernel stopped, one link of 3 sessions.
other=$work/other
"$bin/qvsim" --dir "$other" init >/dev/null
"$bin/qvsim" --dir "$other" kernel 0
"$bin/qvsim" --dir "$other" link add LINK09 --sessions 3 --partner NET.P9
echo "QVPATH=$qv" >"$work/default"
sed "s|/etc/default/quorvex|$work/default|" integration/nagios/quorvex-defaults >"$work/runner"
chmod 755 "$work/runner"
sed "s|[^[:space:]]*/quorvex-defaults |$work/runner |" "$command_file" >"$work/quorvex.cfg"
[[ $(grep -c "command_line	$work/runner " "$work/quorvex.cfg") -eq 3 ]] ||
    { echo "nagios.sh: no runner in $command_file" >&2; exit 1; }

cat >"$work/nagios.cfg" <<CONFIG
cfg_file=$work/quorvex.cfg
cfg_file=$work/objects.cfg
resource_file=$work/resource.cfg
log_file=$work/nagios.log
object_cache_file=$work/objects.cache
precached_object_file=$work/objects.precache
status_file=$work/status.dat
lock_file=$work/nagios.lock
temp_file=$work/nagios.tmp
temp_path=$work
check_result_path=$work/checkresults
query_socket=$work/nagios.qh
command_file=$work/nagios.cmd
state_retention_file=$work/retention.dat
nagios_user=root
nagios_group=root
check_external_commands=0
retain_state_information=0
enable_notifications=0
use_syslog=0
log_rotation_method=n
illegal_macro_output_chars=\`~\$&|'"<>
interval_length=1
status_update_interval=1
check_result_reaper_frequency=1
max_concurrent_checks=4
CONFIG
echo "\$USER1\$=$bin" >"$work/resource.cfg"
service() { # description command
    printf 'define service{\n\thost_name\tquorvex-test\n\tservice_description\t%s\n' "$1"
    printf '\tcheck_command\t%s\n\tmax_check_attempts\t1\n\tcheck_interval\t1\n' "$2"
    printf '\tretry_interval\t1\n\tcheck_period\talways\n\tnotification_period\talways\n'
    printf '\tcontacts\tnobody\n\t}\n'
}
{
    printf 'define timeperiod{\n\ttimeperiod_name\talways\n\talias\talways\n'
    for day in sunday monday tuesday wednesday thursday friday saturday; do
        printf '\t%s\t00:00-24:00\n' "$day"
    done
    printf '\t}\n'
    printf 'define contact{\n\tcontact_name\tnobody\n\thost_notifications_enabled\t0\n'
    printf '\tservice_notifications_enabled\t0\n\thost_notification_period\talways\n'
    printf '\tservice_notification_period\talways\n\thost_notification_options\tn\n'
    printf '\tservice_notification_options\tn\n\thost_notification_commands\tcheck_quorvex\n'
    printf '\tservice_notification_commands\tcheck_quorvex\n\t}\n'
    printf 'define host{\n\thost_name\tquorvex-test\n\taddress\t127.0.0.1\n\tmax_check_attempts\t1\n'
    printf '\tcheck_period\talways\n\tcontacts\tnobody\n\tnotification_period\talways\n'
    printf '\tactive_checks_enabled\t0\n\t}\n'
    service "no thresholds" 'check_quorvex!!'
    service "thresholds" 'check_quorvex!20,3!5'
    service "sessions" 'check_quorvex_sessions!!!AB'
    service "own subsystem" "check_quorvex_qvpath!!!A!$other"
} >"$work/objects.cfg"

verifies() {
    local out
    out=$(timeout 60 nagios4 -v "$work/nagios.cfg" 2>&1) || { echo "$out" | tail -15; return 1; }
    grep -q "^Total Warnings: 0$" <<<"$out" || { echo "$out" | grep -i warning; return 1; }
}
check "nagios4 -v accepts the command file and services using both commands" verifies

(cd "$work" && exec unshare --pid --fork --kill-child --mount-proc timeout 60 \
    nagios4 "$work/nagios.cfg" >"$work/daemon.log" 2>&1) &
daemon_pid=$!

# One service's state from the status file, as lines: current state, output, performance data.
service_status() { # description
    /usr/bin/python3 - "$work/status.dat" "$1" <<'PY'
import sys
blocks = open(sys.argv[1]).read().split("servicestatus {")[1:]
for block in blocks:
    fields = dict(line.strip().split("=", 1) for line in block.split("}")[0].splitlines()
                  if "=" in line)
    if fields["service_description"] == sys.argv[2] and fields["has_been_checked"] == "1":
        print(fields["current_state"], fields["plugin_output"], fields["performance_data"],
              sep="\n")
PY
}
checked() { [[ -e $work/status.dat && -n $(service_status "$1" 2>/dev/null) ]]; }

runs_as_the_plugin() { # description, then the plugin's arguments the command must give
    local description=$1 direct status expected
    shift
    wait_until 30 checked "$description" || { tail -5 "$work/nagios.log"; return 1; }
    direct=$(QVPATH=${plugin_qvpath:-$qv} "$bin/check_quorvex" "$@") && status=0 || status=$?
    expected=$(printf '%s\n%s\n%s' "$status" "${direct%% | *}" "${direct#* | }")
    # The plugin's run time is the one figure that differs from run to run.
    same "$(sed -E 's/ time=[0-9.]+s/ time=Ts/' <<<"$expected")" \
        "$(service_status "$description" | sed -E 's/ time=[0-9.]+s/ time=Ts/')"
}
check "check_quorvex!! (empty thresholds): as check_quorvex alone" \
    runs_as_the_plugin "no thresholds"
check "check_quorvex!20,3!5: as check_quorvex -w 20,3 -c 5" \
    runs_as_the_plugin "thresholds" -w 20,3 -c 5
check "check_quorvex_sessions!!!AB: as check_quorvex --sessions AB" \
    runs_as_the_plugin "sessions" --sessions AB
plugin_qvpath=$other check "check_quorvex_qvpath!!!A!DIR: as check_quorvex --sessions A on DIR's subsystem" \
    runs_as_the_plugin "own subsystem" --sessions A

echo "nagios: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
