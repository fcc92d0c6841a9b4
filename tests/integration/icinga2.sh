#!/usr/bin/env bash
# The plugin in Icinga 2 from Debian: the configuration checker accepts the shipped CheckCommand
# beside the whole template library, with a service giving every argument; then a live Icinga 2
# on loopback runs the check against a simulated subsystem in four states, and the results read
# over its API are OK, WARNING, CRITICAL and UNKNOWN, each with the plugin's own output and the
# command line the CheckCommand built.
#
#   tests/integration/icinga2.sh [BUILD_DIR]     (default build/default, built beforehand; root)
#
# Icinga 2 runs as root with every folder of its own in a scratch folder, in a PID namespace of
# its own, so that every process of it ends with the namespace; its API listens on 127.0.0.1 with
# a certificate and a password made here.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/integration/lib.sh
build=$(realpath "${1:-build/default}")
bin=$build/bin
command_file=$build/integration/icinga2/quorvex.conf
for needed in "$bin/check_quorvex" "$bin/qvsim" "$command_file"; do
    [[ -e $needed ]] || { echo "icinga2.sh: $needed is missing; build first" >&2; exit 2; }
done
[[ $(id -u) -eq 0 ]] || { echo "icinga2.sh: Icinga 2 runs as root here" >&2; exit 2; }
engines_install icinga2.sh icinga2-bin icinga2-common openssl python3 util-linux

work=$(mktemp -d)
daemon_pid=""
cleanup() {
    # Killing unshare kills its namespace's first process, and the kernel every other one in it
    # (Icinga 2's processes outlive a stop of the first of them).
    [[ -z $daemon_pid ]] || { kill -KILL "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; }
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$work"/{cache,log,data/certs,spool,run}
folders=(-DRunAsUser=root -DRunAsGroup=root "-DConfiguration.CacheDir=$work/cache"
    "-DConfiguration.LogDir=$work/log" "-DConfiguration.DataDir=$work/data"
    "-DConfiguration.SpoolDir=$work/spool" "-DConfiguration.InitRunDir=$work/run"
    "-DConfiguration.PidPath=$work/run/icinga2.pid" "-DConfiguration.ZonesDir=$work/zones.d"
    "-DConfiguration.ModAttrPath=$work/modified-attributes.conf"
    "-DConfiguration.ObjectsPath=$work/cache/icinga2.debug"
    "-DConfiguration.VarsPath=$work/cache/icinga2.vars"
    "-DConfiguration.StatePath=$work/data/icinga2.state")

# The subsystem, and the settings file the runner reads in place of /etc/default/quorvex: a copy
# of the build tree's runner and CheckCommand, with that path and the runner's replaced.
qv=$work/qv
"$bin/qvsim" --dir "$qv" init >/dev/null
"$bin/qvsim" --dir "$qv" link add LINK01 --sessions 7 --partner NET.P1
"$bin/qvsim" --dir "$qv" session add 3270 A
# Another subsystem, for the service that names its own: kernel stopped, no link.
other=$work/other
"$bin/qvsim" --dir "$other" init >/dev/null
"$bin/qvsim" --dir "$other" kernel 0
echo "QVPATH=$qv" >"$work/default"
sed "s|/etc/default/quorvex|$work/default|" integration/nagios/quorvex-defaults >"$work/runner"
chmod 755 "$work/runner"
sed "s|\"[^\"]*/quorvex-defaults\"|\"$work/runner\"|" "$command_file" >"$work/quorvex.conf"
grep -q "\"$work/runner\"" "$work/quorvex.conf" || { echo "icinga2.sh: no runner in $command_file" >&2; exit 1; }

# --- the configuration checker -------------------------------------------------------------
cat >"$work/validate.conf" <<CONFIG
const PluginDir = "$bin"
const PluginContribDir = "$bin"
const ManubulonPluginDir = "$bin"
const NodeName = "quorvex-test"
const ZoneName = "quorvex-test"
include <itl>
include <plugins>
include <plugins-contrib>
include "$command_file"
object Host "quorvex-test" { check_command = "dummy" }
object Service "quorvex" {
  host_name = "quorvex-test"
  check_command = "quorvex"
  vars.quorvex_warning = "20,3"
  vars.quorvex_critical = "@5:15,~:1"
  vars.quorvex_sessions = "AB"
  vars.quorvex_timeout = "2.5"
  vars.quorvex_verbose = true
  vars.quorvex_qvpath = "$other"
}
CONFIG
validates() {
    local out
    out=$(timeout 60 icinga2 daemon -C -c "$work/validate.conf" "${folders[@]}" 2>&1) || {
        echo "$out" | grep -E 'critical|Error|error' | head -10
        return 1
    }
    grep -q "Instantiated 1 Service" <<<"$out" || { echo "$out" | tail -5; return 1; }
}
check "icinga2 daemon -C accepts the CheckCommand and a service giving every argument" validates

# --- a live Icinga 2 -------------------------------------------------------------------------
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=quorvex-test \
    -keyout "$work/data/certs/quorvex-test.key" -out "$work/data/certs/quorvex-test.crt" 2>/dev/null
cp "$work/data/certs/quorvex-test.crt" "$work/data/certs/ca.crt"
port=$(free_port)
password=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
cat >"$work/icinga2.conf" <<CONFIG
const PluginDir = "$bin"
const NodeName = "quorvex-test"
const ZoneName = "quorvex-test"
include <itl>
include "$work/quorvex.conf"
object Endpoint NodeName { }
object Zone ZoneName { endpoints = [ NodeName ] }
object CheckerComponent "checker" { }
object ApiListener "api" {
  bind_host = "127.0.0.1"
  bind_port = $port
  accept_config = false
  accept_commands = false
}
object ApiUser "quorvex-test" {
  password = "$password"
  permissions = [ "objects/query/Service" ]
}
object Host "quorvex-test" { check_command = "dummy" }
object Service "quorvex" {
  host_name = "quorvex-test"
  check_command = "quorvex"
  check_interval = 1s
  retry_interval = 1s
  max_check_attempts = 1
  vars.quorvex_warning = "20,3"
  vars.quorvex_critical = "1:"
  vars.quorvex_sessions = "A"
  vars.quorvex_timeout = "2.5"
  vars.quorvex_verbose = true
}
object Service "own" {
  host_name = "quorvex-test"
  check_command = "quorvex"
  check_interval = 1s
  retry_interval = 1s
  max_check_attempts = 1
  vars.quorvex_qvpath = "$other"
}
CONFIG
unshare --pid --fork --kill-child --mount-proc timeout 90 \
    icinga2 daemon -c "$work/icinga2.conf" "${folders[@]}" >"$work/daemon.log" 2>&1 &
daemon_pid=$!

# The service's last result as lines: the exit status, the start of its run, the command line
# with a blank between arguments, and the output.
last_result() { # [SERVICE]
    ICINGA_PASSWORD=$password timeout 10 /usr/bin/python3 -c '
import base64, json, os, ssl, sys, urllib.request
context = ssl.create_default_context(cafile=sys.argv[2])
context.check_hostname = False
request = urllib.request.Request(
    "https://127.0.0.1:%s/v1/objects/services?service=quorvex-test!%s&attrs=last_check_result" % (sys.argv[1], sys.argv[3]),
    headers={"Accept": "application/json", "Authorization": "Basic " + base64.b64encode(
        ("quorvex-test:" + os.environ["ICINGA_PASSWORD"]).encode()).decode()})
result = json.load(urllib.request.urlopen(request, context=context, timeout=5))["results"][0]["attrs"]["last_check_result"]
if result:
    print(result["exit_status"], result["execution_start"], " ".join(result["command"]), result["output"], sep="\n")
'  "$port" "$work/data/certs/ca.crt" "${1:-quorvex}" 2>/dev/null
}

since=""
checked_after() { # EXIT_STATUS: a result with this status from a run begun after $since
    local result
    result=$(last_result) || return 1
    [[ $(sed -n 1p <<<"$result") == "$1" ]] &&
        /usr/bin/python3 -c 'import sys; sys.exit(float(sys.argv[1]) <= float(sys.argv[2]))' \
            "$(sed -n 2p <<<"$result")" "$since"
}

states=(OK WARNING CRITICAL UNKNOWN)
shows_state() { # EXIT_STATUS, then the qvsim command that makes the state
    local status=$1 direct result
    shift
    "$bin/qvsim" --dir "$qv" "$@"
    since=$(date +%s.%N)
    # What the plugin itself says: Icinga keeps the first line's text before the bar (the bar's
    # blank too) and the lines after it, the long output.
    direct=$(QVPATH=$qv "$bin/check_quorvex" -w 20,3 -c 1: --sessions A -t 2.5 -v) || true
    wait_until 30 checked_after "$status" || {
        echo "  no ${states[$status]} result; last:"
        last_result | sed 's/^/  /'
        tail -3 "$work/daemon.log"
        return 1
    }
    result=$(last_result)
    same "$work/runner $bin/check_quorvex --sessions A -c 1: -t 2.5 -v -w 20,3" \
        "$(sed -n 3p <<<"$result")" || return 1
    same "$(sed -n '1s/|.*//p; 2,$p' <<<"$direct")" "$(sed -n '4,$p' <<<"$result")"
}
check "live check, kernel started: OK" shows_state 0 kernel 2
check "live check, kernel changing: WARNING" shows_state 1 kernel 1
check "live check, kernel stopped: CRITICAL" shows_state 2 kernel 0
check "live check, state withheld (result 22): UNKNOWN" shows_state 3 kernel 2 --rc 22

# A service with vars.quorvex_qvpath checks that subsystem, whatever the settings file names.
own_checked() { [[ -n $(last_result own) ]]; }
own_subsystem() {
    local direct result
    direct=$(QVPATH=$other "$bin/check_quorvex") || true
    wait_until 30 own_checked || { tail -3 "$work/daemon.log"; return 1; }
    result=$(last_result own)
    same "2
$work/runner --qvpath $other $bin/check_quorvex
${direct%%|*}" "$(sed -n '1p; 3p; 4p' <<<"$result")"
}
check "a service naming its own QVPATH: that subsystem's CRITICAL, the option before the plugin" \
    own_subsystem

echo "icinga2: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
