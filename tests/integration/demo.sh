#!/usr/bin/env bash
# The quick start's demo: each command it prints, typed again into a shell, is the command it
# ran (quotes included), and it shows the monitoring side across a kernel stop and a missing
# session.
#
#   tests/integration/demo.sh [BUILD_DIR]     (default build/default, built beforehand)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-build/default}")
. tests/integration/lib.sh
out=$(timeout 300 bash scripts/demo-run.sh "$build" 2>&1)

retyped() { # the printed line's start, then the words it must give
    local line words
    line=$(grep -m1 -F -- "\$ $1" <<<"$out") || { echo "  no line \$ $1"; return 1; }
    eval "words=(${line#\$ })"
    shift
    same "$(printf '[%s]' "$@")" "$(printf '[%s]' "${words[@]}")"
}
check "a console line with blanks and an empty one, printed as typed" retyped "qvsim console add" \
    qvsim console add "Quorvex message console" "Kernel starting" "Kernel started" "" "Link LINK01 active"
check "a plain command printed as it is" retyped "qvsim link add LINK02" \
    qvsim link add LINK02 --sessions 3 --partner NET.PARTNER1 --kind 6 --repeat
shows() { grep -qxF -- "$1" <<<"$out" || { echo "  not shown: $1"; return 1; }; }
check "check_quorvex OK while all is well" shows \
    "    QUORVEX OK - kernel started, 3 links, 7 sessions, session A listed | 'links'=3;;;0;65535 'sessions'=7;;;0;65535 time=$(grep -o -m1 "time=[0-9.]*s;;;0" <<<"$out" | cut -c6-)"
check "check_quorvex CRITICAL with the kernel stopped" bash -c 'grep -q "^    QUORVEX CRITICAL - kernel stopped, " <<<"$1"' _ "$out"
check "check_quorvex CRITICAL with session A missing" bash -c 'grep -q "^    QUORVEX CRITICAL - kernel started, 3 links, 7 sessions, session A not listed " <<<"$1"' _ "$out"
check "qvstat's report with the kernel stopped" bash -c 'grep -q "^    {\"up\":true,\"status\":{\"outcome\":\"answered\",\"result\":0,\"state\":0},\"kernel\":\"stopped\"" <<<"$1"' _ "$out"

echo "demo: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
