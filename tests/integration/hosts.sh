# shellcheck shell=bash
# Debian 12 hosts with a real systemd for the tests: containers booted with systemd-nspawn from
# one read-only root, each with its own writable layer, and commands run inside with nsenter.
# Sourced, with the caller's "set -euo pipefail"; needs root.
#
#   hosts_install                 installs mmdebstrap and systemd-container when missing
#   hosts_root PACKAGE...         prints the path of a Debian 12 root (minbase, systemd, dbus, PAM's
#                                 login sessions and the packages named), made once and kept under
#                                 $HOSTS_CACHE (default build/hosts) keyed by its package list.
#                                 The root has an /etc/hosts, no apt sources (the hosts have no
#                                 network beyond their own), and no apt or maintenance timers.
#   host_start NAME ROOT [NSPAWN_OPTION...]
#                                 boots host NAME from ROOT without waiting for it: an overlay of
#                                 ROOT with a layer of its own, so many hosts share one root. Its
#                                 network is loopback only unless an option names one (for
#                                 example --network-namespace-path=/run/netns/NS). Call it from the
#                                 main shell, not from $(...): the host's process is its job.
#   host_wait NAME [SECONDS]      waits (default 120 s) until the host's systemd has finished
#                                 starting up, as `systemctl is-system-running --wait` reports
#                                 it; fails, showing the host's boot log, if it does not.
#   host_boot NAME ROOT [NSPAWN_OPTION...]
#                                 host_start then host_wait.
#   host_reboot NAME [SECONDS]    reboots the host, its layer kept, and waits for it as host_wait
#                                 does.
#   host_run NAME COMMAND...      runs COMMAND as root inside the host, in all its namespaces,
#                                 with a clean environment; standard input, output and the exit
#                                 status are the command's.
#   host_as NAME USER COMMAND...  runs COMMAND inside the host as USER, with the environment a
#                                 login there would have for the user's own systemd.
#   host_path NAME                prints the host's root as this machine sees it: files written
#                                 there are seen inside the host at once.
#   host_leader NAME              prints the PID, as this machine sees it, of the host's systemd.
#   host_memory NAME              prints the host's processes' proportional set size, in KiB.
#   host_stop NAME                shuts the host down (SIGTERM to nspawn asks its systemd to halt;
#                                 after 60 s it is killed) and removes everything made for it.
#   hosts_cleanup                 stops every host still running; call it from the caller's EXIT
#                                 trap, so that nothing is left behind on failure either.
#
# Host names are prefixed with $HOSTS_PREFIX (default qvh plus the shell's PID), so tests run side
# by side on one machine never share a machine name or a folder.
#
# Why the nspawn options: this machine's PID 1 is not systemd, so nspawn can register with no
# machine manager and must keep its caller's scope (--register=no --keep-unit). The bounding set
# lacks CAP_SYS_RESOURCE: nothing inside may raise a hard limit.

hosts_here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
HOSTS_CACHE=${HOSTS_CACHE:-$hosts_here/build/hosts}
HOSTS_PREFIX=${HOSTS_PREFIX:-qvh$$}
hosts_work=""
# Bumped whenever the recipe below changes, so a cached root made another way is not reused.
hosts_recipe=3

hosts_install() {
    local missing="" package
    for package in mmdebstrap systemd-container; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
            missing="$missing $package"
    done
    [[ -n $missing ]] || return 0
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -qq &&
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
            --no-install-recommends $missing >/dev/null
}

hosts_root() {
    local packages key root
    packages=$(printf '%s\n' systemd systemd-sysv dbus libpam-systemd "$@" | sort -u | paste -sd, -)
    key=$(printf 'bookworm minbase %s %s\n' "$hosts_recipe" "$packages" | sha256sum | cut -c1-16)
    root=$HOSTS_CACHE/root-$key
    mkdir -p "$HOSTS_CACHE"
    # One maker per key; others wait for it and reuse what it made.
    (
        flock -w 900 9 || { echo "hosts_root: $root is locked" >&2; exit 1; }
        [[ -e $root/.complete ]] && exit 0
        rm -rf "$root.new"
        if ! mmdebstrap --variant=minbase --include="$packages" \
            --customize-hook='rm -f "$1"/etc/apt/sources.list "$1"/etc/apt/sources.list.d/*' \
            bookworm "$root.new" >"$root.log" 2>&1; then
            tail -20 "$root.log" >&2
            rm -rf "$root.new"
            exit 1
        fi
        printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' \
            >"$root.new/etc/hosts"
        # Timers that would start apt or disk maintenance in the middle of a test.
        local timer
        for timer in apt-daily apt-daily-upgrade dpkg-db-backup e2scrub_all fstrim; do
            ln -sf /dev/null "$root.new/etc/systemd/system/$timer.timer"
        done
        printf '%s\n' "$packages" >"$root.new/.packages"
        touch "$root.new/.complete"
        mv "$root.new" "$root"
    ) 9>"$root.lock" || return 1
    printf '%s\n' "$root"
}

hosts_dir() { # NAME: the host's own folder
    printf '%s/%s\n' "$hosts_work" "$1"
}

host_start() {
    local name=$1 root=$2 dir machine network=--private-network option
    shift 2
    [[ -e $root/.complete ]] || { echo "host_start: $root is not a root made by hosts_root" >&2; return 1; }
    [[ -n $hosts_work ]] || hosts_work=$(mktemp -d "${TMPDIR:-/tmp}/$HOSTS_PREFIX.XXXXXX")
    dir=$(hosts_dir "$name")
    [[ ! -e $dir ]] || { echo "host_start: host $name already exists" >&2; return 1; }
    machine=$HOSTS_PREFIX-$name
    mkdir -p "$dir/upper" "$dir/work" "$dir/root"
    printf '%s\n' "$machine" >"$dir/machine"
    mount -t overlay overlay -o "lowerdir=$root,upperdir=$dir/upper,workdir=$dir/work" "$dir/root" ||
        return 1
    touch "$dir/mounted"
    # The root's /etc/hostname is the machine's that made it; systemd inside would take it.
    printf '%s\n' "$machine" >"$dir/root/etc/hostname"
    printf '127.0.1.1\t%s\n' "$machine" >>"$dir/root/etc/hosts"
    for option in "$@"; do
        [[ $option != --network-* && $option != --private-network ]] || network=""
    done
    { [[ -z $network ]] || printf '%s\0' "$network"; (($# == 0)) || printf '%s\0' "$@"; } >"$dir/options"
    hosts_spawn "$dir"
}

hosts_spawn() { # DIR: nspawn on the host's root with the options it was started with
    local dir=$1 options
    mapfile -d '' -t options <"$dir/options"
    rm -f "$dir/leader"
    systemd-nspawn --quiet --register=no --keep-unit --directory="$dir/root" \
        --machine="$(cat "$dir/machine")" --boot --console=pipe "${options[@]}" \
        </dev/null >>"$dir/boot.log" 2>&1 &
    printf '%s\n' $! >"$dir/nspawn.pid"
}

host_leader() {
    local dir nspawn child ours
    dir=$(hosts_dir "$1")
    [[ -e $dir/leader ]] && { cat "$dir/leader"; return 0; }
    nspawn=$(cat "$dir/nspawn.pid")
    ours=$(readlink /proc/self/ns/pid)
    # The container's init is nspawn's child in a PID namespace of its own, once it has become
    # systemd (before that it is nspawn's own code setting the container up).
    for _ in $(seq 600); do
        kill -0 "$nspawn" 2>/dev/null || return 1
        for child in $(ps -o pid= --ppid "$nspawn"); do
            if [[ $(readlink "/proc/$child/ns/pid" 2>/dev/null) != "$ours" &&
                $(cat "/proc/$child/comm" 2>/dev/null) == systemd ]]; then
                printf '%s\n' "$child" | tee "$dir/leader"
                return 0
            fi
        done
        sleep 0.05
    done
    return 1
}

host_wait() {
    local name=$1 seconds=${2:-120} dir leader state deadline
    dir=$(hosts_dir "$name")
    deadline=$((SECONDS + seconds))
    leader=$(host_leader "$name") || {
        echo "host_wait: host $name did not start:" >&2
        tail -20 "$dir/boot.log" >&2
        return 1
    }
    # Until systemd has its own socket, systemctl answers at once that it cannot connect.
    while ((SECONDS < deadline)); do
        state=$(timeout $((deadline - SECONDS + 1)) nsenter --target "$leader" --all \
            env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin systemctl is-system-running --wait 2>/dev/null) || true
        case $state in
        running | degraded) return 0 ;;
        esac
        kill -0 "$leader" 2>/dev/null || break
        sleep 0.1
    done
    echo "host_wait: host $name is not up (systemd says \"${state:-nothing}\"):" >&2
    tail -20 "$dir/boot.log" >&2
    return 1
}

host_boot() {
    host_start "$@" && host_wait "$1"
}

host_reboot() {
    local name=$1 dir nspawn
    dir=$(hosts_dir "$name")
    nspawn=$(cat "$dir/nspawn.pid")
    host_run "$name" systemctl reboot || return 1
    # nspawn ends with the container (here it does not boot it again by itself): once it has,
    # the same root and options are booted again.
    for _ in $(seq 600); do
        kill -0 "$nspawn" 2>/dev/null || break
        sleep 0.1
    done
    ! kill -0 "$nspawn" 2>/dev/null || { echo "host_reboot: host $name did not stop" >&2; return 1; }
    wait "$nspawn" 2>/dev/null || true
    rm -rf "/run/systemd/nspawn/propagate/$(cat "$dir/machine")"
    hosts_spawn "$dir"
    host_wait "$name" "${2:-120}"
}

host_run() {
    local name=$1 leader
    shift
    leader=$(host_leader "$name") || { echo "host_run: no host $name" >&2; return 125; }
    nsenter --target "$leader" --all env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LANG=C.UTF-8 TERM=dumb "$@"
}

host_as() {
    local name=$1 user=$2 uid
    shift 2
    uid=$(host_run "$name" id -u "$user") || return 125
    host_run "$name" runuser -u "$user" -- env HOME="$(host_run "$name" sh -c "getent passwd $uid | cut -d: -f6")" \
        USER="$user" LOGNAME="$user" XDG_RUNTIME_DIR="/run/user/$uid" "$@"
}

host_path() {
    printf '%s/root\n' "$(hosts_dir "$1")"
}

host_memory() {
    local leader ns proc total=0 pss
    leader=$(host_leader "$1") || return 1
    ns=$(readlink "/proc/$leader/ns/pid")
    for proc in /proc/[0-9]*; do
        [[ $(readlink "$proc/ns/pid" 2>/dev/null) == "$ns" ]] || continue
        pss=$(awk '/^Pss:/ { print $2 }' "$proc/smaps_rollup" 2>/dev/null) || continue
        total=$((total + ${pss:-0}))
    done
    printf '%s\n' "$total"
}

host_stop() {
    local name=$1 dir nspawn machine
    dir=$(hosts_dir "$name")
    [[ -d $dir ]] || return 0
    machine=$(cat "$dir/machine")
    if [[ -e $dir/nspawn.pid ]]; then
        nspawn=$(cat "$dir/nspawn.pid")
        if kill -TERM "$nspawn" 2>/dev/null; then
            for _ in $(seq 600); do
                kill -0 "$nspawn" 2>/dev/null || break
                sleep 0.1
            done
            # A second SIGTERM makes nspawn end the container at once; then SIGKILL.
            kill -TERM "$nspawn" 2>/dev/null && sleep 1
            kill -KILL "$nspawn" 2>/dev/null || true
        fi
        wait "$nspawn" 2>/dev/null || true
    fi
    if [[ -e $dir/mounted ]]; then
        umount "$dir/root" 2>/dev/null || umount --lazy "$dir/root"
    fi
    # nspawn keeps a folder per machine for mounts it propagates into it, and leaves it behind.
    rm -rf "/run/systemd/nspawn/propagate/$machine"
    rm -rf "$dir"
}

hosts_cleanup() {
    [[ -n $hosts_work && -d $hosts_work ]] || return 0
    local dir
    for dir in "$hosts_work"/*/; do
        [[ -d $dir ]] && host_stop "$(basename "$dir")"
    done
    rmdir "$hosts_work" 2>/dev/null || rm -rf "$hosts_work"
    hosts_work=""
}
