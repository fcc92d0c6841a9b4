#!/usr/bin/env bash
# Times a short program's whole run against the subsystem's libraries (qvbenchprobe: one call into
# each library) side by side with /bin/true, and prints the median ratio; then the same for the
# program against libraries that do nothing, the floor that loading three libraries sets.
#   bench/sim/run.sh [BUILD_DIR] [RUNS]      BUILD_DIR defaults to build/default, RUNS to 1000
set -euo pipefail
build=${1:-build/default}
runs=${2:-1000}
bin="$build/bin"
testbin="$build/testbin"
floor="$build/bench/sim/floor/bin/qvbenchprobe"
for program in "$bin/qvsim" "$testbin/qvratio" "$testbin/qvbenchprobe" "$floor"; do
    [[ -x "$program" ]] || { echo "run.sh: $program is missing; build first" >&2; exit 2; }
done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$bin/qvsim" --dir "$dir" init
"$bin/qvsim" --dir "$dir" kernel 2
"$bin/qvsim" --dir "$dir" session add 3270 A --name LU3270A
"$bin/qvsim" --dir "$dir" link add LINK01 --sessions 4 --partner NET.PARTNER1 --kind 6 --repeat
"$bin/qvsim" --dir "$dir" link add LINK02 --sessions 2 --partner NET.PARTNER2
# The probe fails unless every call was answered: the figure is of a run that did its work.
QVPATH="$dir" "$testbin/qvbenchprobe" || { echo "run.sh: qvbenchprobe was not answered" >&2; exit 1; }
echo "against the simulated subsystem:"
"$testbin/qvratio" --runs "$runs" --env QVPATH="$dir" -- "$testbin/qvbenchprobe" -- /bin/true
echo "against libraries that do nothing:"
"$testbin/qvratio" --runs "$runs" -- "$floor" -- /bin/true
