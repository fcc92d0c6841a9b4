#!/usr/bin/env bash
# The README's operator path, walked on a booted Debian 12 host with a real systemd: the README's
# marked blocks are the commands run here (readme_block), from the suite's packages in a flat
# apt repository. Then each thing the path promises, checked: a fresh report with quorvex_up 1
# from the node exporter; the gate passing, and failing without delaying boot; a dependent unit
# ordered after quorvex-online.target; an operator's dump under linger, its journal lines at
# their priority, the console outliving the dump; an upgrade from the packages of another
# version keeping the conffiles and what runs; remove and purge leaving nothing behind.
#
#   tests/integration/operator_path.sh [BUILD_DIR] [--without-upgrade]
#       (default build/default; root). --without-upgrade installs this checkout's packages at
#       once and leaves the upgrade out (no second package build).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath -m "${1:-build/default}")
upgrade=yes
[[ ${2:-} != --without-upgrade ]] || upgrade=""
. tests/integration/lib.sh
. tests/integration/hosts.sh
[[ $(id -u) -eq 0 ]] || { echo "operator_path.sh: needs root (it boots a container)" >&2; exit 2; }
work=$(mktemp -d)
trap 'hosts_cleanup; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
hosts_install
engines_install operator_path.sh dpkg-dev

started=$SECONDS
# The packages of this checkout, and the same sources as an older version for the upgrade (the
# oldest the packages' Breaks still let be installed together).
mapfile -t debs < <(suite_debs "$build/debs")
old_debs=("${debs[@]}")
[[ -z $upgrade ]] || mapfile -t old_debs < <(suite_debs "$build/debs-old" 1.0.0-1.1)
root=$(hosts_root adduser sudo curl procps prometheus-node-exporter)
echo "packages and root ready in $((SECONDS - started)) s"

host_boot op "$root"
top=$(host_path op)
# A flat repository: the packages and their index, named in apt's sources.
make_repository() { # package files...
    rm -rf "$top/srv/repo"
    mkdir -p "$top/srv/repo"
    cp "$@" "$top/srv/repo/"
    (cd "$top/srv/repo" && dpkg-scanpackages --multiversion . /dev/null >Packages 2>/dev/null)
    echo "deb [trusted=yes] file:/srv/repo ./" >"$top/etc/apt/sources.list.d/quorvex.list"
    host_run op apt-get -o DPkg::Lock::Timeout=600 update -qq >/dev/null
}
# A README block run as root or as the operator, its output kept in $work/NAME.out and shown when
# it fails.
as_root() { runs_block "$1" host_run op; }
as_op() { runs_block "$1" host_as op op; }
runs_block() { # block name, then how to run a command in the host
    local name=$1 block
    shift
    block=$(readme_block "$name") || { echo "  no block $name in the README"; return 1; }
    "$@" bash -euo pipefail -c "$block" </dev/null >"$work/$name.out" 2>&1 ||
        { tail -5 "$work/$name.out" | sed 's/^/  /'; return 1; }
}
user_manager_runs() { [[ $(host_as op op systemctl --user is-system-running --wait 2>/dev/null) == running ]]; }

host_run op useradd --create-home --shell /bin/bash op
make_repository "${old_debs[@]}"
export DEBIAN_FRONTEND=noninteractive

# --- the path, as the README shows it -------------------------------------------------------
check "1. install from the repository" as_root operator-install
check "2. /etc/default/quorvex written" as_root operator-settings
check "3. the subsystem's state, the operator in the group" as_root operator-state
check "4. the system units enabled, the operator lingering" as_root operator-enable
check "4. the operator's own systemd runs" wait_until 60 user_manager_runs
check "4. the operator's units enabled" as_op operator-user

# --- what the path promises -------------------------------------------------------------------
metrics() { host_run op curl -s http://localhost:9100/metrics; }
fresh_report() {
    host_run op systemctl start quorvex-metrics.service || return 1
    local now mtime
    as_root operator-check || return 1
    same "quorvex_up 1" "$(head -1 "$work/operator-check.out")" || return 1
    now=$(host_run op date +%s)
    mtime=$(metrics | awk '/^node_textfile_mtime_seconds\{file=".*quorvex\.prom"\}/ { printf "%d", $2 }')
    ((now - mtime < 60)) || { echo "  the report is $((now - mtime)) s old"; return 1; }
    same "active" "$(host_run op systemctl is-active quorvex-ready.service)"
}
check "a fresh report with quorvex_up 1 from the node exporter; the gate passes" fresh_report

# Boot with the kernel stopped: the enabled gate is in no boot transaction, so the boot ends at
# once, not at its limit (300 s).
boots_undelayed() {
    host_run op qvsim --dir /var/lib/quorvex kernel 0
    local start=$SECONDS
    host_reboot op 90 || return 1
    echo "  rebooted in $((SECONDS - start)) s"
    same "active inactive running" "$(host_run op systemctl is-active multi-user.target) \
$(host_run op systemctl is-active quorvex-ready.service || true) $(host_run op systemctl is-system-running)"
}
check "with the kernel stopped, boot is not delayed by the enabled gate" boots_undelayed

# A unit of the operator's written as the README shows: started with the kernel stopped it waits
# for the gate, which fails at its limit (shortened to one poll: readyhold makes none below 3 s),
# and starts after it; with the kernel started the gate passes first.
cat >"$top/etc/systemd/system/qvdemo.service" <<UNIT
[Unit]
Description=A unit that needs the subsystem
$(readme_block operator-dependent)

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/bin/true
UNIT
monotonic() { host_run op systemctl show -P "$2" "$1"; }
dependent_waits() { # kernel state, the gate's expected state, its timestamp property
    host_run op systemctl stop qvdemo.service quorvex-online.target quorvex-ready.service
    host_run op systemctl reset-failed quorvex-ready.service 2>/dev/null || true
    host_run op qvsim --dir /var/lib/quorvex kernel "$1"
    host_run op systemctl start qvdemo.service || return 1
    same "$2 active" "$(host_run op systemctl is-active quorvex-ready.service || true) \
$(host_run op systemctl is-active qvdemo.service)" ||
        { host_run op journalctl --no-pager -q -o cat -n 4 -u quorvex-ready.service | sed 's/^/  /'; return 1; }
    local gate demo
    gate=$(monotonic quorvex-ready.service "$3")
    demo=$(monotonic qvdemo.service ExecMainStartTimestampMonotonic)
    ((gate > 0 && demo >= gate)) || { echo "  started at $demo, the gate ended at $gate"; return 1; }
}
host_run op sh -c 'echo QUORVEX_READY_LIMIT=3 >>/etc/default/quorvex'
host_run op systemctl daemon-reload
check "a dependent unit waits for the gate that fails, then starts" dependent_waits 0 failed \
    InactiveEnterTimestampMonotonic
check "a dependent unit starts after the gate has passed" dependent_waits 2 active \
    ActiveEnterTimestampMonotonic
host_run op sed -i '/^QUORVEX_READY_LIMIT=3$/d' /etc/default/quorvex

# The operator's dump, started as its timer would start it: it succeeds, and the console it wants
# runs on after the dump has ended. With a QVPATH the operator cannot write, the dump fails and
# the wrapper says why at error priority.
user_journal() { # priority
    host_run op journalctl --no-pager -q -o cat -p "$1" _SYSTEMD_USER_UNIT=loggrab-dump.service
}
dump_succeeds() {
    host_run op qvsim --dir /var/lib/quorvex console add "a line for the dump"
    host_as op op systemctl --user start loggrab-dump.service || {
        host_as op op systemctl --user status loggrab-dump.service --no-pager | tail -5
        return 1
    }
    same "inactive success active" "$(host_as op op systemctl --user is-active loggrab-dump.service || true) \
$(host_as op op systemctl --user show -P Result loggrab-dump.service) \
$(host_as op op systemctl --user is-active quorvex-console.service)"
}
check "the operator's dump succeeds and the console outlives it" dump_succeeds
dump_fails_loudly() {
    host_as op op mkdir -p /home/op/.config/quorvex
    host_as op op sh -c 'echo QVPATH=/nonexistent >/home/op/.config/quorvex/environment'
    ! host_as op op systemctl --user start loggrab-dump.service 2>/dev/null || return 1
    host_as op op rm /home/op/.config/quorvex/environment
    host_as op op systemctl --user reset-failed loggrab-dump.service
    user_journal err | grep -q '^loggrab-dump: loggrab ended with exit status' ||
        { echo "  at err priority:"; user_journal err | sed 's/^/    /'; return 1; }
}
check "a failing dump: the wrapper's explanation at error priority" dump_fails_loudly

# --- upgrade ----------------------------------------------------------------------------------
# The files that the packages' running programs (the desktop, the console, the gate) run from:
# after the upgrade none may be a file the upgrade replaced.
running_files() {
    host_run op sh -c 'for exe in /proc/[0-9]*/exe; do readlink "$exe"; done 2>/dev/null' |
        grep -e qvdesk -e MSGVIEW -e readyhold | sort
}
upgrades() {
    local timer_before
    timer_before=$(host_run op systemctl show -P ActiveEnterTimestampMonotonic quorvex-metrics.timer)
    make_repository "${old_debs[@]}" "${debs[@]}"
    host_run op apt-get install -y -q -o DPkg::Lock::Timeout=600 quorvex-tools quorvex-sim \
        >"$work/upgrade.out" 2>&1 || { tail -5 "$work/upgrade.out"; return 1; }
    same "QUORVEX_SESSIONS=AB active active" "$(host_run op grep '^QUORVEX_SESSIONS=' /etc/default/quorvex) \
$(host_run op systemctl is-active quorvex-metrics.timer) $(host_as op op systemctl --user is-active qvdesk.service)" ||
        return 1
    [[ $(host_run op systemctl show -P ActiveEnterTimestampMonotonic quorvex-metrics.timer) != "$timer_before" ]] ||
        { echo "  the metrics timer was not restarted"; return 1; }
    ! running_files | grep deleted || { echo "  still running from replaced files"; return 1; }
}
[[ -z $upgrade ]] || check "an upgrade keeps /etc/default/quorvex and what runs" upgrades

# --- remove and purge -------------------------------------------------------------------------
# What the packages made or started, left anywhere outside the operator's home (the links the
# operator made there with systemctl --user enable are the operator's own).
leftovers() {
    host_run op sh -c 'find /lib/systemd /usr/lib/systemd /etc/systemd \
        \( -name "quorvex*" -o -name "qvdesk*" -o -name "loggrab*" \) 2>/dev/null
        for path in /var/lib/quorvex /var/lib/quorvex-metrics /usr/share/quorvex /usr/libexec/quorvex \
            /etc/default/quorvex /var/lib/prometheus/node-exporter/quorvex.prom; do
            [ ! -e "$path" ] && [ ! -L "$path" ] || echo "$path"
        done
        ps -u op -o comm= | grep -v -x -e systemd -e "(sd-pam)" || true
        systemctl list-units --all --no-legend "quorvex*" "loggrab*" "qvdesk*"'
}
removed() {
    # The operator's own unit goes first: while it wants quorvex-online.target, the target stays
    # loaded.
    host_run op systemctl stop qvdemo.service
    host_run op rm /etc/systemd/system/qvdemo.service
    host_run op systemctl daemon-reload
    host_run op apt-get remove -y -q -o DPkg::Lock::Timeout=600 quorvex-tools quorvex-sim >/dev/null || return 1
    same "" "$(host_run op sh -c 'ps -u op -o comm= | grep -x -e qvdesk -e MSGVIEW.EXE' || true)"
}
check "remove stops the operator's desktop and console" removed
purged() {
    host_run op apt-get purge -y -q -o DPkg::Lock::Timeout=600 quorvex-tools quorvex-sim >/dev/null || return 1
    same "" "$(leftovers)"
}
check "purge leaves no unit, link, process or folder" purged

echo "operator path: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
