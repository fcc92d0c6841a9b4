#!/usr/bin/env bash
# The bash completion of qvsim, qvdesk and qvconform, run by bash-completion itself: each row is a command
# line up to the cursor and the words offered there.
#   tests/packaging/completion_test.sh COMPLETION_DIR
set -u
. /usr/share/bash-completion/bash_completion || exit 1
. "$1/qvsim" && . "$1/qvdesk" && . "$1/qvconform" || exit 1

failed=0
# expect LINE EXPECTED: completing at the end of LINE offers exactly EXPECTED (sorted, blanks).
expect() {
    local line=$1 expected=$2 got
    read -r -a COMP_WORDS <<<"$line"
    [[ $line == *' ' ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    "_${COMP_WORDS[0]}" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    got=${got% }
    if [[ $got != "$expected" ]]; then
        echo "FAIL: '$line': offered '$got', expected '$expected'"
        failed=$((failed + 1))
    fi
}

expect 'qvdesk ' '--help --version list run start stop'
expect 'qvdesk st' 'start stop'
expect 'qvdesk list ' ''
expect 'qvsim ' '--dir --help --version console init kernel link load log patch replay session show'
expect 'qvsim --dir /tmp se' 'session'
expect 'qvsim session ' 'add remove'
expect 'qvsim --dir /tmp session add ' '3270 5250'
expect 'qvsim session add 3270 A --' '--comment --name --status'
expect 'qvsim link ' 'add clear'
expect 'qvsim link add L1 --re' '--repeat'
expect 'qvsim console ' 'add clear raw'
expect 'qvsim log ' '--clear'
expect 'qvsim replay --' '--stop'
expect 'qvconform --' '--check --help --libdir --list --version'
expect 'qvsim kernel 2 --' '--rc --untouched'
[[ $failed -eq 0 ]] && echo "completion: every row passed"
exit "$failed"
