#!/usr/bin/env bash
# The units as systemd reads them: systemd-analyze verify finds nothing to say about any unit, and
# the sandboxing as systemd scores it (systemd-analyze security, offline): each system unit's
# exposure at most 2.0; each user unit's at most what a user's service manager can enforce
# without privileges of its own (no mount namespace, no capability set to drop), which scores 5.9.
# The system units run as a user of their own, and every oneshot unit has a start timeout.
#   tests/packaging/unit_security_test.sh UNIT_DIR
set -u
units=${1:?usage: unit_security_test.sh UNIT_DIR}
failed=0
fail() {
    echo "FAIL: $*"
    failed=$((failed + 1))
}

# UNIT SCOPE LIMIT
rows=(
    "quorvex-ready.service --system 2.0"
    "quorvex-metrics.service --system 2.0"
    "qvdesk.service --user 5.9"
    "loggrab-dump.service --user 5.9"
    "quorvex-console.service --user 5.9"
)
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT

# SCOPE UNIT...
verify_rows=(
    "--system quorvex-ready.service quorvex-online.target quorvex-metrics.service quorvex-metrics.timer"
    "--user qvdesk.service quorvex-console.service loggrab-dump.service loggrab-dump.timer"
)
for row in "${verify_rows[@]}"; do
    read -r scope names <<<"$row"
    files=()
    for name in $names; do files+=("./$name"); done
    out=$(cd "$units" && XDG_RUNTIME_DIR=$runtime timeout 60 systemd-analyze "$scope" verify \
        --man=no "${files[@]}" 2>&1) || fail "systemd-analyze $scope verify: exit status $?"
    [[ -z $out ]] || fail "systemd-analyze $scope verify: $out"
done
for row in "${rows[@]}"; do
    read -r unit scope limit <<<"$row"
    out=$(cd "$units" && XDG_RUNTIME_DIR=$runtime timeout 60 systemd-analyze security "$scope" \
        --offline=true "$unit" 2>&1)
    score=$(sed -n 's/^→ Overall exposure level for .*: \([0-9.]*\) .*/\1/p' <<<"$out")
    if [[ -z $score ]]; then
        fail "$unit: no score: $out"
    elif awk -v score="$score" -v limit="$limit" 'BEGIN { exit !(score > limit) }'; then
        fail "$unit: exposure $score, above $limit"
    fi
done

# The system units run as a user of their own, never as root (whose lack of capabilities alone
# still scores low).
for unit in quorvex-ready.service quorvex-metrics.service; do
    user=$(sed -n 's/^User=//p' "$units/$unit")
    [[ -n $user && $user != root && $user != 0 ]] || fail "$unit: runs as '${user:-root}'"
done

# A oneshot without TimeoutStartSec= has no start timeout at all.
for file in "$units"/*.service; do
    if grep -qx 'Type=oneshot' "$file" && ! grep -q '^TimeoutStartSec=[1-9]' "$file"; then
        fail "$(basename "$file"): a oneshot without TimeoutStartSec"
    fi
done
# The metrics run ends before the timer's next one is due.
interval=$(sed -n 's/^OnUnitActiveSec=\([0-9]*\)s$/\1/p' "$units/quorvex-metrics.timer")
timeout=$(sed -n 's/^TimeoutStartSec=\([0-9]*\)$/\1/p' "$units/quorvex-metrics.service")
if [[ -z $interval || -z $timeout ]] || ((timeout >= interval)); then
    fail "quorvex-metrics: TimeoutStartSec '$timeout' not below the timer's interval '$interval'"
fi

[[ $failed -eq 0 ]] && echo "unit security: every unit within its limit"
exit "$failed"
