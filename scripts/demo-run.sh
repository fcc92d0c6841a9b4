#!/usr/bin/env bash
# The demo itself, over a built tree. Everything it makes lives in one temporary folder, and
# everything it starts is stopped again, also when it is interrupted.
set -uo pipefail
build=$(cd "${1:-build/default}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qvdemo.XXXXXX")
export PATH="$build/bin:$PATH" QVPATH="$work/quorvex" QVDESKTOP="$work/desktop/socket"
background=()

cleanup() {
    for pid in "${background[@]}"; do kill "$pid" 2>/dev/null; done
    qvdesk stop >/dev/null 2>&1
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
# Prints a command line as it would be typed: words of plain characters as they are, any other in
# single quotes (a quote inside as '\'').
typed() {
    local word line="$"
    for word in "$@"; do
        if [[ $word =~ ^[A-Za-z0-9_./:=,@%+-]+$ ]]; then
            line+=" $word"
        else
            line+=" '${word//\'/\'\\\'\'}'"
        fi
    done
    printf '%s\n' "$line"
}
# Runs a tool the way an operator would, then shows its output byte for byte and its exit code.
show() {
    typed "$@"
    local out rc
    out=$("$@"; echo "|$?")
    rc=${out##*|}
    out=${out%|*}
    if [ -n "$out" ]; then
        printf '%s' "$out" | od -An -c | sed 's/^/    bytes:/'
    else
        printf '    bytes:  (none)\n'
    fi
    printf '    output: %s\n    exit code: %s\n' "$(printf '%s' "$out" | tr -d '\r')" "$rc"
}

# Changes the simulated subsystem, showing the command as an operator would type it.
sim() {
    typed qvsim "$@"
    qvsim "$@" >/dev/null
}
# Runs a monitoring program as an engine would and shows what it printed and its exit code.
report() {
    typed "$@"
    local rc=0
    "$@" | sed 's/^/    /' || rc=${PIPESTATUS[0]}
    printf '    exit code: %s\n' "$rc"
}

sim init

say "svcboard: one word for the kernel's state"
show svcboard
sim kernel 2
show svcboard

say "readyhold: the kernel comes up after a few seconds, then session A appears"
sim kernel 0
printf '$ (sleep 4; qvsim kernel 2; sleep 3; qvsim session add 3270 A --name LU3270A) &\n'
( sleep 4; qvsim kernel 2; sleep 3; qvsim session add 3270 A --name LU3270A ) >/dev/null &
background+=($!)
printf '$ readyhold -w 30 -t 15 -s a\n'
readyhold -w 30 -t 15 -s a | tr -d '\r'
printf '\n    exit code: %s\n' "${PIPESTATUS[0]}"

say "wiretally and pairtally over three links; the second repeats the first"
sim link add LINK01 --sessions 3 --partner NET.PARTNER1
sim link add LINK02 --sessions 3 --partner NET.PARTNER1 --kind 6 --repeat
sim link add LINK03 --sessions 4 --partner NET.PARTNER2
show wiretally
show pairtally

say "loggrab: the message console on a private desktop"
printf '$ qvdesk start\n'
qvdesk start
sim console add "Quorvex message console" "Kernel starting" "Kernel started" "" "Link LINK01 active"
show loggrab START_MC
sim console add "Session A started" "" "Link LINK03 active"
sleep 1
printf '$ qvdesk list\n'
qvdesk list | sed 's/^/    /'
show loggrab
printf '$ cat -A "$QVPATH/MSGLOG.TXT"\n'
cat -A "$QVPATH/MSGLOG.TXT" | sed 's/^/    /'
printf '\n'
show loggrab CLEAR_MC
show loggrab
printf '    (exit code 251 is -5: the console was cleared, so there are no lines to dump)\n'

say "qvstat and check_quorvex: the monitoring side, as the engines see it"
report qvstat --sessions A
report check_quorvex --sessions A
sim kernel 0
report qvstat --format json --sessions A
report check_quorvex --sessions A
sim kernel 2
sim session remove A
report qvstat --format json --sessions A
report check_quorvex --sessions A
say "done: everything is stopped and the temporary folder removed"
