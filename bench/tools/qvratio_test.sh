#!/bin/sh
# qvratio's refusals and its per-command settings, over the real program: each row gives the
# arguments after the qvratio path, the exit status and the standard error expected.
#   bench/tools/qvratio_test.sh QVRATIO
set -u
qvratio=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
passed=0

check() { # name expected-status expected-stderr args...
    name=$1 status=$2 expected=$3
    shift 3
    "$qvratio" --runs 3 --warmup 0 "$@" >"$work/out" 2>"$work/err"
    got=$?
    if [ "$got" -eq "$status" ] && [ "$(cat "$work/err")" = "$expected" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL $name: exit status $got (wanted $status), standard error:"
        cat "$work/err"
    fi
}

printf '#!/bin/sh\nexit 127\n' >"$work/unloadable"
chmod +x "$work/unloadable"
check "a program that cannot be loaded" 1 \
    "qvratio: $work/unloadable: could not be loaded (exit status 127)" \
    -- "$work/unloadable" -- /bin/true
check "a command whose exit status changes" 1 "qvratio: sh: exit status 3, the first run's was 0" \
    -- sh -c "test -e $work/ran && exit 3; touch $work/ran" -- /bin/true
check "a command failing alike every time" 0 "" -- /bin/false -- /bin/true
# A setting that reached the wrong command, or missed its own, ends that command by a signal.
check "settings for one command alone" 0 "" \
    -- QVRATIO_A=1 sh -c 'test "$QVRATIO_A" = 1 && test -z "${QVRATIO_B:-}" || kill -9 $$' \
    -- QVRATIO_B=2 sh -c 'test "$QVRATIO_B" = 2 && test -z "${QVRATIO_A:-}" || kill -9 $$'
check "a shared setting under a command's own" 0 "" --env QVRATIO_A=0 \
    -- QVRATIO_A=1 sh -c 'test "$QVRATIO_A" = 1 || kill -9 $$' \
    -- sh -c 'test "$QVRATIO_A" = 0 || kill -9 $$'

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
