#!/usr/bin/env bash
# The bash completion of every program, run by bash-completion itself: every program of the build
# has a completion file of its name that registers it, and each row is a command line up to the
# cursor and the words offered there.
#   tests/packaging/completion_test.sh COMPLETION_DIR [PROGRAM_DIR...]
set -u
. /usr/share/bash-completion/bash_completion || exit 1
completions=$1
shift

failed=0
fail() {
    echo "FAIL: $*"
    failed=$((failed + 1))
}

# Each program's file is loaded as bash-completion loads it on demand: by the program's name.
for program in $(find "$@" -maxdepth 1 -type f -perm -u+x -printf '%f\n' 2>/dev/null | sort); do
    if [[ ! -f $completions/$program ]]; then
        fail "$program has no completion file"
    elif ! . "$completions/$program" || ! complete -p "$program" >/dev/null 2>&1; then
        fail "completion/$program does not register $program"
    fi
done
for file in "$completions"/*; do
    . "$file" || fail "$file does not load"
done

# expect LINE EXPECTED: completing at the end of LINE offers exactly EXPECTED (sorted, blanks).
expect() {
    local line=$1 expected=$2 got function
    read -r -a COMP_WORDS <<<"$line"
    [[ $line == *' ' ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    function=$(complete -p "${COMP_WORDS[0]}" 2>/dev/null | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
    if [[ -z $function ]]; then
        fail "'$line': no completion function for ${COMP_WORDS[0]}"
        return
    fi
    "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    got=${got% }
    [[ $got == "$expected" ]] || fail "'$line': offered '$got', expected '$expected'"
}

# A scratch folder for file names.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
touch "$scratch/metrics.prom" "$scratch/other.txt"
mkdir "$scratch/sub"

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
expect 'qvrecord --' '--help --target --version'
expect 'qvsim kernel 2 --' '--rc --untouched'
expect 'loggrab ' 'CLEAR_MC START_MC'
expect 'loggrab S' 'START_MC'
expect 'loggrab START_MC ' ''
expect 'svcboard ' ''
expect 'pairtally ' ''
expect 'wiretally ' ''
expect 'readyhold ' '-! -s -t -w'
expect 'readyhold -w ' ''
expect 'readyhold -w 30 -' '-! -s -t -w'
expect 'readyhold -S ' ''
expect 'qvstat ' '--format --help --output --per-link --sessions --timeout --value --version'
expect 'qvstat --f' '--format'
expect 'qvstat --format ' 'json prometheus text'
expect 'qvstat --format=p' 'prometheus'
expect 'qvstat --value ' 'kernel links sessions'
expect 'qvstat --value=l' 'links'
expect 'qvstat --timeout ' ''
expect 'qvstat --sessions=' ''
expect "qvstat --output $scratch/m" "$scratch/metrics.prom"
expect "qvstat --output=$scratch/s" "$scratch/sub"
expect 'check_quorvex ' '--sessions -V -c -h -t -v -w'
expect 'check_quorvex --' '--critical --help --sessions --timeout --verbose --version --warning'
expect 'check_quorvex -w ' ''
expect 'check_quorvex --critical=' ''
expect 'check_quorvex -w 20 -c 5 -' '--sessions -V -c -h -t -v -w'
expect 'MSGVIEW.EXE ' '--help --version'
expect 'MSGVIEW.EXE --help ' ''
[[ $failed -eq 0 ]] && echo "completion: every row passed"
exit "$failed"
