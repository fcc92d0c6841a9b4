#!/usr/bin/env bash
# The test hosts themselves: hosts booted from one shared root each have a running systemd, a
# name, localhost, a layer of their own and only the network they were given; and everything made
# for them is gone once they are stopped, also when the test that made them fails.
#
#   tests/integration/hosts_test.sh        (as root)
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/integration/lib.sh
. tests/integration/hosts.sh
trap hosts_cleanup EXIT
trap 'exit 130' INT TERM
hosts_install
start=$SECONDS
root=$(hosts_root)
echo "root ready in $((SECONDS - start)) s: $root"

netns=$HOSTS_PREFIX-net
ip netns add "$netns"
trap 'hosts_cleanup; ip netns del "$netns" 2>/dev/null || true' EXIT
ip -n "$netns" link add "$HOSTS_PREFIX-d0" type veth peer name "$HOSTS_PREFIX-d1"

start=$SECONDS
host_start a "$root"
host_start b "$root" --network-namespace-path="/run/netns/$netns"
host_wait a
host_wait b
echo "two hosts up in $((SECONDS - start)) s"

check "systemd runs the host and has started every unit" same "running" \
    "$(host_run a systemctl is-system-running)"
check "the host is named after its machine" same "$HOSTS_PREFIX-a" "$(host_run a hostname)"
check "localhost resolves inside" same "::1 localhost" \
    "$(host_run a getent hosts localhost | awk '{ print $1, $2 }')"
check "the default network is loopback alone" same "lo" "$(host_run a awk -F: 'NR > 2 { gsub(/ /, "", $1); print $1 }' /proc/net/dev | paste -sd' ')"
check "a host joins a named network namespace" same "lo $HOSTS_PREFIX-d0 $HOSTS_PREFIX-d1" \
    "$(host_run b awk -F: 'NR > 2 { gsub(/ /, "", $1); print $1 }' /proc/net/dev | sort | paste -sd' ')"
host_run a sh -c 'echo a >/etc/only-a'
check "a host's writes stay in its own layer" same "a absent absent" \
    "$(host_run a cat /etc/only-a) $(host_run b sh -c 'test -e /etc/only-a && echo present || echo absent') \
$(test -e "$root/etc/only-a" && echo present || echo absent)"
check "a file put in through host_path is seen inside" \
    bash -c 'echo put >"$1/root/put" && [[ $(nsenter -t "$2" -a cat /root/put) == put ]]' _ \
    "$(host_path b)" "$(host_leader b)"
check "exit status and standard input pass through host_run" same $'in\n7' \
    "$(echo in | host_run a sh -c 'read -r line; echo "$line"; exit 7' || echo $?)" 2>/dev/null
host_run a useradd --create-home op
host_run a loginctl enable-linger op
user_manager_runs() {
    [[ $(host_as a op systemctl --user is-system-running --wait 2>/dev/null) == running ]]
}
check "a lingering user's own systemd answers host_as" wait_until 60 user_manager_runs
echo "memory of one host: $(host_memory a) KiB (proportional set size)"
first=$(host_leader a)
rebooted() {
    host_reboot a || return 1
    (($(host_leader a) != first)) || { echo "  the same systemd as before"; return 1; }
    same "a running" "$(host_run a cat /etc/only-a) $(host_run a systemctl is-system-running)"
}
check "a rebooted host comes back with its layer and a new systemd" rebooted

# Stopped hosts leave nothing: no process, mount, nspawn folder or layer.
leftovers() { # machine leader dir
    local found=""
    kill -0 "$2" 2>/dev/null && found="$found process"
    grep -qF "$3" /proc/self/mounts && found="$found mount"
    [[ -e /run/systemd/nspawn/propagate/$1 ]] && found="$found propagate"
    [[ -e $3 ]] && found="$found folder"
    same "" "$found"
}
leader=$(host_leader a)
dir=$(dirname "$(host_path a)")
host_stop a
check "a stopped host leaves nothing behind" leftovers "$HOSTS_PREFIX-a" "$leader" "$dir"

# A test that fails with a host running: its trap removes the host.
failing=$(mktemp)
(
    HOSTS_PREFIX=$HOSTS_PREFIX-f
    hosts_work=""
    trap hosts_cleanup EXIT
    host_boot c "$root"
    printf '%s %s\n' "$(host_leader c)" "$(dirname "$(host_path c)")" >"$failing"
    false
) && status=0 || status=$?
read -r leader dir <"$failing"
rm -f "$failing"
check "a failing test's host is removed by its trap" leftovers "$HOSTS_PREFIX-f-c" "$leader" "$dir"
check "the failing test failed" same 1 "$status"

echo "hosts: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
