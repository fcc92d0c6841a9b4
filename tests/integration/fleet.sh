#!/usr/bin/env bash
# A fleet as operators run one, on the real engines: COUNT Debian 12 containers booted with a real
# systemd, each in a network namespace on one bridge, deployed by the shipped Ansible role over SSH
# from a signed apt repository of the suite's packages; two Prometheus replicas with the shipped
# scrape configuration and rules, sending to a cluster of three Alertmanager peers with the shipped
# route; a webhook receiver writing down every notification. It checks, each time exactly what
# reaches the receiver and then a return to silence:
#   - the shipped files pass their engines' own checks, and a second deployment changes nothing;
#   - a host's kernel stopped, a host's session letter removed, a host cut off from both replicas,
#     with one Alertmanager peer cut off, and with one replica stopped;
#   - ten hosts behind a slow link (200 ms ± 50 ms each way): no alert at all;
#   - a rolling upgrade by the role, ten hosts at a time: no notification, every host upgraded;
#   - the console pages, in headless Chromium: every host with its state (a screenshot is kept).
#
#   tests/integration/fleet.sh [BUILD_DIR [COUNT]]    (default build/default and 50; root)
#
# The screenshot and the run's figures are left in BUILD_DIR/fleet. Everything made here (hosts,
# namespaces, the bridge, nft rules, processes, files) is removed at the end, also on failure, and
# the whole run is bounded in time.
set -euo pipefail
cd "$(dirname "$0")/../.."
here=$PWD
build=$(realpath "${1:-build/default}")
count=${2:-50}
[[ $count =~ ^[0-9]+$ && $count -ge 3 && $count -le 1000 ]] ||
    { echo "fleet.sh: COUNT must be 3 to 1000" >&2; exit 2; }
[[ $(id -u) -eq 0 ]] || { echo "fleet.sh: containers and namespaces need root" >&2; exit 2; }

# Whatever happens, nothing outlives this limit (seconds): a watchdog ends the run, and every
# server runs under it.
limit=$((900 + 8 * count))
if [[ -z ${FLEET_WATCHED:-} ]]; then
    FLEET_WATCHED=1 exec timeout --signal=TERM --kill-after=600 "$limit" bash "$0" "$build" "$count"
fi

. tests/integration/lib.sh
. tests/integration/hosts.sh
. tests/integration/fleet-hosts.sh
engines_install fleet.sh prometheus prometheus-alertmanager iproute2 jq python3 ansible \
    ansible-lint reprepro gnupg nftables vde-switch vde-wirefilter chromium openssh-client
hosts_install

started=$SECONDS
tag=qvf$$
work=$(mktemp -d "/tmp/$tag.XXXXXX")
artefacts=$build/fleet
mkdir -p "$artefacts"
pids=()
alive() { # PID: running, not a zombie waiting to be reaped
    local state
    state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) && [[ $state != Z ]]
}
cleanup() {
    local pid dir nspawn=() _
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    # The hosts are asked to shut down side by side (each takes a second or two), killed when
    # they have not after 90 s; then each one's layer and folder is removed.
    for dir in "${hosts_work:-/nonexistent}"/*/; do
        [[ -e $dir/nspawn.pid ]] && nspawn+=("$(cat "$dir/nspawn.pid")")
    done
    for pid in "${nspawn[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for _ in $(seq 900); do
        for pid in "${nspawn[@]}"; do alive "$pid" && break; done
        alive "${pid:-0}" || break
        sleep 0.1
    done
    for pid in "${nspawn[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    hosts_cleanup
    fleet_net_cleanup
    # The servers' and the playbook's logs are kept beside the screenshot.
    rm -rf "$artefacts/logs"
    mkdir -p "$artefacts/logs"
    cp "$work"/*.log "$artefacts/logs/" 2>/dev/null || true
    rm -rf "$work" "/tmp/$tag-cp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# Each booted host's systemd holds about seven inotify instances, all of root's: a fleet larger
# than the kernel's per-user limit allows leaves its last hosts starting for ever. The limit is
# raised for the run when it is too small, and put back on exit.
inotify=/proc/sys/fs/inotify/max_user_instances
inotify_before=$(cat "$inotify")
if ((inotify_before < 8 * count + 256)); then
    echo $((8 * count + 256)) >"$inotify"
    trap 'cleanup; echo "$inotify_before" >"$inotify"' EXIT
fi
phase() { echo "== $1 ($((SECONDS - started)) s)"; }

# --- addresses: hosts h001... from 169.254.209.1, the servers on 169.254.208.x ---------------
hosts=()
for ((i = 1; i <= count; i++)); do hosts+=("$(printf 'h%03d' "$i")"); done
address() { # NAME
    case $1 in
    ctl) echo 169.254.208.2 ;;
    pa) echo 169.254.208.11 ;;
    pb) echo 169.254.208.12 ;;
    am1 | am2 | am3) echo "169.254.208.2${1#am}" ;;
    h*) local i=$((10#${1#h} - 1)); echo "169.254.$((209 + i / 250)).$((i % 250 + 1))" ;;
    esac
}
servers=(ctl pa pb am1 am2 am3)
replicas=(pa pb) # the Prometheus replicas running
peers=(am1 am2 am3) # the Alertmanager peers in the cluster
in_ns() { local ns=$tag-$1; shift; ip netns exec "$ns" "$@"; }

# --- the shipped files, checked by their own tools ---------------------------------------------
phase "shipped files"
# The rules with every for: made 4 s, so that an alert fires within seconds; the count of changed
# lines guards the edit itself.
for rules in quorvex quorvex-fleet; do
    sed -E 's/^( +for: )[0-9]+[smh]$/\14s/' "integration/prometheus/$rules.rules.yml" >"$work/$rules.rules.yml"
    alerts=$(grep -c '^ *- alert: ' "integration/prometheus/$rules.rules.yml")
    shortened=$(grep -c '^ *for: 4s$' "$work/$rules.rules.yml")
    [[ $alerts -gt 0 && $shortened -eq $alerts ]] ||
        { echo "fleet.sh: $shortened of $alerts for: durations shortened in $rules" >&2; exit 1; }
done

# counted_edit FILE OUT COUNT SED_EXPRESSION...: OUT is FILE with the expressions applied, and
# exactly COUNT lines differ, so that an edit that no longer matches is seen.
counted_edit() {
    local file=$1 out=$2 expected=$3 changed
    shift 3
    sed -E "$@" "$file" >"$out"
    changed=$(diff "$file" "$out" | grep -c '^>' || true)
    [[ $changed -eq $expected ]] ||
        { echo "fleet.sh: $changed lines of $file changed, $expected expected" >&2; return 1; }
}
prom_in=integration/prometheus/quorvex.prometheus.yml
am_in=integration/prometheus/quorvex.alertmanager.yml
# Intervals of seconds, and the files of this run.
counted_edit "$prom_in" "$work/prometheus.yml" 8 \
    -e 's/^( +scrape_interval: )15s$/\12s/' -e 's/^( +scrape_timeout: )10s$/\12s/' \
    -e 's/^( +evaluation_interval: )15s$/\11s/' \
    -e "s#^( +- )/usr/share/quorvex/quorvex.rules.yml\$#\\1$work/quorvex.rules.yml#" \
    -e "s#^( +- )/usr/share/quorvex/prometheus/quorvex-fleet.rules.yml\$#\\1$work/quorvex-fleet.rules.yml#" \
    -e "s#^( +- )/etc/prometheus/quorvex-alertmanagers.yml\$#\\1$work/alertmanagers.yml#" \
    -e "s#^( +- )/etc/prometheus/quorvex-targets.yml\$#\\1$work/targets.yml#" \
    -e 's/^( +)fleet: quorvex$/\1fleet: quorvex-test/'
# A peer looks at the notification log its position times the peer timeout (2 s here) after it
# took the group's alerts; the group interval stays longer than the last peer's wait, as the
# shipped one is, or the last peer would notify what the first had seen resolved meanwhile.
counted_edit "$am_in" "$work/alertmanager.yml" 4 \
    -e 's/^( +group_wait: )(30s|10s)$/\11s/' -e 's/^( +group_interval: )5m$/\110s/' \
    -e "s#http://alerts.example:9095/quorvex#http://$(address ctl):9095/quorvex#"
{
    echo "- targets:"
    for s in am1 am2 am3; do echo "    - $(address "$s"):9093"; done
} >"$work/alertmanagers.yml"
{
    for h in "${hosts[@]}"; do
        printf -- '- targets: ["%s:9100"]\n  labels: {host: %s}\n' "$(address "$h")" "$h"
    done
} >"$work/targets.yml"
shipped_files_pass() {
    promtool check config "$work/prometheus.yml" >"$work/promtool.log" 2>&1 &&
        amtool check-config "$work/alertmanager.yml" >"$work/amtool.log" 2>&1 &&
        (cd integration/ansible && ansible-lint --offline -q playbook.yml) >"$work/lint.log" 2>&1 ||
        { cat "$work/promtool.log" "$work/amtool.log" "$work/lint.log"; return 1; }
}
check "the configurations pass promtool and amtool, the role ansible-lint" shipped_files_pass

# --- packages, two versions, and the repository ------------------------------------------------
phase "packages and repository"
bash scripts/debs.sh "$work/debs" >"$work/debs.log" 2>&1 || { tail -20 "$work/debs.log"; exit 1; }
old=$(dpkg-deb -f "$work/debs/quorvex-tools_"*.deb Version)
new=$old+fleet1
fleet_repack "$work/debs" "$work/debs-new" "$new"
bash scripts/apt-repo.sh "$work/debs" "$work/repo" >"$work/repo.log" 2>&1 ||
    { cat "$work/repo.log"; exit 1; }

# --- the network, the hosts' root, the hosts ---------------------------------------------------
phase "network and $count hosts"
# Memory in use on this machine, sampled until the end; the peak is reported.
memory_used() { awk '/^MemTotal:/ { t = $2 } /^MemAvailable:/ { a = $2 } END { print t - a }' /proc/meminfo; }
baseline=$(memory_used)
timeout "$limit" bash -c 'peak=0; while :; do
        used=$(awk "/^MemTotal:/ { t = \$2 } /^MemAvailable:/ { a = \$2 } END { print t - a }" /proc/meminfo)
        ((used > peak)) && { peak=$used; echo "$peak" >"$1"; }
        sleep 1
    done' sampler "$work/peak" &
pids+=($!)

root=$(hosts_root openssh-server python3 python3-apt prometheus-node-exporter adduser)
fleet_net_init "$tag"
for s in "${servers[@]}" "${hosts[@]}"; do fleet_ns "$s" "$(address "$s")"; done
host_addresses=()
for h in "${hosts[@]}"; do host_addresses+=("$(address "$h")"); done
server_addresses=()
for s in "${servers[@]}"; do server_addresses+=("$(address "$s")"); done
for s in "${servers[@]}"; do fleet_neighbours "$s" "${server_addresses[@]}" "${host_addresses[@]}"; done
for h in "${hosts[@]}"; do fleet_neighbours "$h" "${server_addresses[@]}"; done

ssh-keygen -q -t ed25519 -N '' -f "$work/id" -C "fleet control host"
for h in "${hosts[@]}"; do
    host_start "$h" "$root" "--network-namespace-path=/run/netns/$tag-$h"
    path=$(host_path "$h")
    install -d -m 700 "$path/root/.ssh"
    install -m 600 "$work/id.pub" "$path/root/.ssh/authorized_keys"
    # The metrics every 3 s rather than 30 s: a drop-in of the test's own (an empty setting
    # clears every trigger of the timer, so the first run is named again).
    mkdir -p "$path/etc/systemd/system/quorvex-metrics.timer.d"
    printf '[Timer]\nOnActiveSec=\nOnActiveSec=0\nOnUnitActiveSec=3s\n' \
        >"$path/etc/systemd/system/quorvex-metrics.timer.d/fleet.conf"
done
for h in "${hosts[@]}"; do host_wait "$h" 300; done

# --- the servers -------------------------------------------------------------------------------
phase "servers"
ip netns exec "$tag-ctl" timeout "$limit" python3 -m http.server --bind "$(address ctl)" --directory \
    "$work/repo/public" 8080 >"$work/repo-server.log" 2>&1 &
pids+=($!)
: >"$work/notifications"
ip netns exec "$tag-ctl" timeout "$limit" python3 tests/integration/fleet_receiver.py "$(address ctl)" 9095 \
    "$work/notifications" >"$work/receiver.log" 2>&1 &
pids+=($!)
# The notification log's entries go between peers as gossip over UDP, which a busy bridge may
# drop: a full exchange over TCP every second mends a lost one long before the last peer's wait
# (twice the peer timeout) ends, so no peer notifies what another already has.
start_alertmanager() { # am1|am2|am3
    local s=$1 peers=() other
    for other in am1 am2 am3; do
        [[ $other == "$s" ]] || peers+=("--cluster.peer=$(address "$other"):9094")
    done
    ip netns exec "$tag-$s" timeout "$limit" prometheus-alertmanager --config.file="$work/alertmanager.yml" \
        --storage.path="$work/$s" --web.listen-address="$(address "$s"):9093" \
        --cluster.listen-address="$(address "$s"):9094" "${peers[@]}" \
        --cluster.peer-timeout=2s --cluster.reconnect-timeout=10m --log.level=debug \
        --cluster.pushpull-interval=1s \
        >"$work/$s.log" 2>&1 &
    pids+=($!)
}
for s in am1 am2 am3; do start_alertmanager "$s"; done
declare -A prometheus_pid
start_prometheus() { # pa|pb
    local s=$1
    ip netns exec "$tag-$s" env QUORVEX_REPLICA="${s#p}" timeout "$limit" prometheus \
        --enable-feature=expand-external-labels --config.file="$work/prometheus.yml" \
        --storage.tsdb.path="$work/$s" --web.listen-address="$(address "$s"):9090" \
        --web.console.templates="$here/integration/prometheus/consoles" \
        --web.console.libraries="$here/integration/prometheus/console_libraries" \
        >>"$work/$s.log" 2>&1 &
    prometheus_pid[$s]=$!
    pids+=($!)
}

# --- the APIs, from the control host's namespace ------------------------------------------------
get() { # URL
    in_ns ctl timeout 20 python3 -c '
import sys, urllib.request
print(urllib.request.urlopen(sys.argv[1], timeout=15).read().decode())' "$1" 2>/dev/null
}
query() { # REPLICA PROMQL: the result's samples as "INSTANCE VALUE" lines
    get "http://$(address "$1"):9090/api/v1/query?query=$(jq -rn --arg q "$2" '$q | @uri')" |
        jq -r '.data.result[] | "\(.metric.instance // "-") \(.value[1])"'
}
holds() { # REPLICA PROMQL: the expression gives one sample
    [[ $(query "$1" "$2" | wc -l) -eq 1 ]]
}
labels='"\(.labels.alertname) \(.labels.instance)"'
prometheus_alerts() { # REPLICA: every alert pending or firing, as "STATE ALERTNAME INSTANCE"
    get "http://$(address "$1"):9090/api/v1/alerts" |
        jq -r ".data.alerts[] | \"\(.state) \" + $labels" | sort
}
alertmanager_alerts() { # PEER: the active alerts
    get "http://$(address "$1"):9093/api/v2/alerts?active=true&silenced=false&inhibited=false" |
        jq -r ".[] | $labels" | sort
}
quiet() { # no alert pending or firing in either replica, none active in any peer
    local s
    for s in "${replicas[@]}"; do [[ -z $(prometheus_alerts "$s") ]] || return 1; done
    for s in am1 am2 am3; do [[ -z $(alertmanager_alerts "$s") ]] || return 1; done
}
clustered() { # every peer sees all three
    local s
    for s in am1 am2 am3; do
        [[ $(get "http://$(address "$s"):9093/api/v2/status" | jq '.cluster.peers | length') == 3 ]] ||
            return 1
    done
}
# Every host scraped by the replica, its subsystem up with both sessions, its report fresh.
scraped() { # REPLICA
    holds "$1" "count(up{job='quorvex'} == 1) == $count" &&
        holds "$1" "count(quorvex_up == 1) == $count" &&
        holds "$1" "count(quorvex_session_up == 1) == $((2 * count))" &&
        holds "$1" "count(time() - node_textfile_mtime_seconds{file=~'.*quorvex\\\\.prom'} < 15) == $count"
}
both_scraped() { scraped pa && scraped pb; }
evaluated_after() { # REPLICA SECONDS: every rule group evaluated after that time of the epoch
    local last
    last=$(get "http://$(address "$1"):9090/api/v1/rules" |
        jq '[.data.groups[].lastEvaluation | sub("[.][0-9]+"; "") | fromdateiso8601] | min') &&
        [[ $last =~ ^[0-9]+$ ]] && ((last > $2))
}

# --- the deployment ----------------------------------------------------------------------------
phase "deployment"
{
    echo "[quorvex]"
    for h in "${hosts[@]}"; do echo "$h ansible_host=$(address "$h") ansible_user=root"; done
} >"$work/inventory.ini"
cat >"$work/fleet-vars.yml" <<VARS
quorvex_apt_uri: http://$(address ctl):8080
quorvex_apt_key_file: $work/repo/public/quorvex-archive-keyring.gpg
quorvex_sessions: AB
quorvex_node_exporter_args: --collector.disable-defaults --collector.textfile
quorvex_units:
  - quorvex-metrics.timer
VARS
mkdir -p "/tmp/$tag-cp"
playbook() { # LOG EXTRA_ARGUMENT...: the playbook over SSH from the control host's namespace
    local log=$1
    shift
    in_ns ctl env ANSIBLE_FORKS=25 ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 \
        ANSIBLE_PIPELINING=1 ANSIBLE_PYTHON_INTERPRETER=/usr/bin/python3 \
        ANSIBLE_LOCAL_TEMP="$work/ansible-tmp" ANSIBLE_HOME="$work/ansible-home" \
        ANSIBLE_PRIVATE_KEY_FILE="$work/id" ANSIBLE_SSH_CONTROL_PATH_DIR="/tmp/$tag-cp" \
        ANSIBLE_SSH_ARGS="-o ControlMaster=auto -o ControlPersist=30s -o UserKnownHostsFile=$work/known_hosts -o StrictHostKeyChecking=accept-new -o ConnectTimeout=30" \
        ANSIBLE_TIMEOUT=60 \
        timeout 1200 ansible-playbook -i "$work/inventory.ini" integration/ansible/playbook.yml \
        -e "@$work/fleet-vars.yml" "$@" >"$log" 2>&1
}
# recap LOG: the hosts' recap lines "HOST ok=N changed=N unreachable=N failed=N", sorted
recap() {
    sed -n '/^PLAY RECAP/,$p' "$1" | awk '/ : ok=/ { print $1, $3, $4, $5, $6 }' | sort
}
recap_all() { # LOG FIELD=VALUE...: every host in the recap, each with these fields
    local log=$1 field lines
    shift
    lines=$(recap "$log")
    [[ $(wc -l <<<"$lines") -eq $count ]] || { tail -30 "$log"; return 1; }
    for field in "$@"; do
        [[ $(grep -c " $field\( \|$\)" <<<"$lines") -eq $count ]] ||
            { grep -v " $field\( \|$\)" <<<"$lines" | head -5; tail -30 "$log"; return 1; }
    done
}
version_everywhere() { # VERSION: quorvex-tools at VERSION on every host
    local h v
    for h in "${hosts[@]}"; do
        v=$(host_run "$h" dpkg-query -W -f='${Version}' quorvex-tools 2>/dev/null) || v=none
        [[ $v == "$1" ]] || { echo "  $h has quorvex-tools $v, not $1"; return 1; }
    done
}
deployed() {
    playbook "$work/deploy.log" || { tail -30 "$work/deploy.log"; return 1; }
    recap_all "$work/deploy.log" failed=0 unreachable=0 &&
        version_everywhere "$old"
}
check "the role deploys $count hosts from the repository over SSH" deployed
again_unchanged() {
    playbook "$work/deploy-again.log" && recap_all "$work/deploy-again.log" changed=0 failed=0
}
check "a second run of the role changes nothing" again_unchanged

# Each host's subsystem: the kernel started, a link, 3270 session A and 5250 session B.
sim() { local h=$1; shift; host_run "$h" qvsim --dir /var/lib/quorvex "$@" >/dev/null; }
for h in "${hosts[@]}"; do
    host_run "$h" sh -c 'qvsim --dir /var/lib/quorvex init && qvsim --dir /var/lib/quorvex kernel 2 &&
        qvsim --dir /var/lib/quorvex link add "L$1" --sessions 2 --partner NET.P1 &&
        qvsim --dir /var/lib/quorvex session add 3270 A &&
        qvsim --dir /var/lib/quorvex session add 5250 B' state "$h" >/dev/null
done

phase "monitoring"
start_prometheus pa
start_prometheus pb
fleet_up() {
    wait_until 240 both_scraped || { tail -5 "$work/pa.log"; return 1; }
    wait_until 60 clustered || { echo "  the Alertmanager peers did not cluster"; return 1; }
    # Rules evaluated on both replicas for longer than every for: duration since then, and
    # nothing has anything to say.
    local now
    now=$(date +%s)
    wait_until 60 evaluated_after pa $((now + 6)) && wait_until 60 evaluated_after pb $((now + 6)) &&
        quiet && same "" "$(cat "$work/notifications")"
}
check "$count hosts scraped by both replicas, three peers clustered, no alert" fleet_up

# --- faults --------------------------------------------------------------------------------------
mark=0
since_mark() { tail -n +$((mark + 1)) "$work/notifications" | sort; }
# episode FIRING RESOLVED FAULT UNDO: after FAULT exactly the FIRING lines reach the receiver;
# after UNDO exactly the RESOLVED ones too; then everything is quiet again. UNDO waits until each
# running replica has the alert firing and each peer has looked the alert up in the notification
# log twice since: a replica that fires only as the other resolves, or a peer that first looks
# after the alert is resolved elsewhere, would notify it anew, as it must for an alert that fires
# and resolves within a peer's wait.
episode() {
    local firing=$1 resolved=$2 fault=$3 undo=$4 both status=0
    mark=$(wc -l <"$work/notifications")
    $fault
    if ! wait_until 90 is "$firing" since_mark; then
        same "$firing" "$(since_mark)"
        status=1
    fi
    wait_until 60 fired_everywhere "$firing" && peers_flushed || status=1
    $undo
    [[ $status -eq 0 ]] || return 1
    both=$(printf '%s\n%s\n' "$firing" "$resolved" | sort)
    wait_until 90 is "$both" since_mark || { same "$both" "$(since_mark)"; return 1; }
    wait_until 90 quiet || { echo "  not quiet:"; prometheus_alerts pa; alertmanager_alerts am2; return 1; }
    same "$both" "$(since_mark)"
}
# The notification log's lookups by each peer in the cluster: one per group each time the peer
# is about to notify.
lookups() { # PEER
    get "http://$(address "$1"):9093/metrics" |
        awk '$1 == "alertmanager_nflog_queries_total" { print $2 }'
}
peers_flushed() {
    local peer before=() i
    for peer in "${peers[@]}"; do before+=("$(lookups "$peer")"); done
    for i in "${!peers[@]}"; do
        wait_until 60 looked_up_since "${peers[i]}" "${before[i]}" || return 1
    done
}
looked_up_since() { # PEER COUNT: two lookups more than COUNT
    local now
    now=$(lookups "$1") && [[ -n $now && -n $2 ]] && ((now >= $2 + 2))
}
fired_everywhere() { # "firing ALERTNAME INSTANCE...": each running replica has it firing
    local words replica
    read -ra words <<<"$1"
    for replica in "${replicas[@]}"; do
        grep -qx "firing ${words[1]} ${words[2]%:}" <<<"$(prometheus_alerts "$replica")" || return 1
    done
}
is() { # expected, then the command whose output must equal it
    local expected=$1 actual
    shift
    actual=$("$@") && [[ $actual == "$expected" ]]
}
h_kernel=${hosts[2]}
h_session=${hosts[1]}
h_silent=${hosts[count - 1]}
h_other=${hosts[0]}

phase "faults"
kernel_stop() { sim "$1" kernel 0; }
kernel_start() { sim "$1" kernel 2; }
kernel_line() { echo "$1 QuorvexKernelNotStarted $2: Quorvex kernel stopped on $2"; }
check "kernel stopped on $h_kernel: one notification naming it and its state" episode \
    "$(kernel_line firing "$h_kernel")" "$(kernel_line resolved "$h_kernel")" \
    "kernel_stop $h_kernel" "kernel_start $h_kernel"

check "session B removed on $h_session: one notification naming it" episode \
    "firing QuorvexSessionMissing $h_session session=B: Quorvex session B missing on $h_session" \
    "resolved QuorvexSessionMissing $h_session session=B: Quorvex session B missing on $h_session" \
    "sim $h_session session remove B" "sim $h_session session add 5250 B"

# nft in the host's own namespace: nothing to or from either replica.
cut_from_replicas() {
    in_ns "$1" nft -f - <<NFT
table inet fleet_cut {
    chain input { type filter hook input priority 0; ip saddr { $(address pa), $(address pb) } drop; }
    chain output { type filter hook output priority 0; ip daddr { $(address pa), $(address pb) } drop; }
}
NFT
}
uncut() { in_ns "$1" nft delete table inet fleet_cut; }
check "$h_silent cut off from both replicas: the silent host's alert alone, once" episode \
    "firing QuorvexHostDown $h_silent: Host $h_silent not answering" \
    "resolved QuorvexHostDown $h_silent: Host $h_silent not answering" \
    "cut_from_replicas $h_silent" "uncut $h_silent"

# A peer cut off from everything but its own loopback: the other two notify, once.
isolate() {
    in_ns "$1" nft -f - <<NFT
table inet fleet_cut {
    chain input { type filter hook input priority 0; iif != lo drop; }
    chain output { type filter hook output priority 0; oif != lo drop; }
}
NFT
}
# Back only once the replicas' sends to it that were under way while it was cut off have ended in
# their timeout and nothing is queued: a batch taken while the alert fired, delivered after it
# resolved, would have the peer notify the alert anew.
send_figure() { # REPLICA PEER NAME: the replica's own figure NAME for its sends to PEER
    get "http://$(address "$1"):9090/metrics" | awk -v name="$3" -v peer="$(address "$2")" '
        index($1, name "{") == 1 && index($1, peer) { print $2 }'
}
queued() { # REPLICA
    get "http://$(address "$1"):9090/metrics" |
        awk '$1 == "prometheus_notifications_queue_length" { print $2 }'
}
drained() { # REPLICA PEER ERRORS: a send failed since, and nothing queued
    local errors
    errors=$(send_figure "$1" "$2" prometheus_notifications_errors_total) &&
        [[ -n $errors && $(queued "$1") == 0 ]] && ((${errors%.*} > $3))
}
rejoin() { # PEER RESOLVED_LINE
    local replica errors=() i
    wait_until 90 grep -qxF "$2" <(since_mark) || return 1
    for replica in "${replicas[@]}"; do
        errors+=("$(send_figure "$replica" "$1" prometheus_notifications_errors_total)")
    done
    for i in "${!replicas[@]}"; do
        wait_until 60 drained "${replicas[i]}" "$1" "${errors[i]%.*}" || return 1
    done
    uncut "$1" && wait_until 120 clustered && peers=(am1 am2 am3)
}
check "Alertmanager peer am1 cut off: $h_kernel's kernel stopped, notified once" episode \
    "$(kernel_line firing "$h_kernel")" "$(kernel_line resolved "$h_kernel")" \
    "eval isolate am1; peers=(am2 am3); kernel_stop $h_kernel" \
    "eval kernel_start $h_kernel; rejoin am1 '$(kernel_line resolved "$h_kernel")'"

replica_stop() {
    replicas=(pa)
    kill "${prometheus_pid[pb]}"
    wait "${prometheus_pid[pb]}" 2>/dev/null || true
}
replica_start() { start_prometheus pb && wait_until 120 scraped pb && replicas=(pa pb); }
check "replica pb stopped: $h_other's kernel stopped still notified, once" episode \
    "$(kernel_line firing "$h_other")" "$(kernel_line resolved "$h_other")" \
    "eval replica_stop; kernel_stop $h_other" "eval kernel_start $h_other; replica_start"

slow=("${hosts[@]:0:10}")
slow_pattern=$(IFS='|'; echo "${slow[*]}")
# Every slow host answered each scrape of the last 12 s (beyond every for: duration), each scrape
# taking longer than the delay.
slow_but_scraped() { # REPLICA
    holds "$1" "count(min_over_time(up{instance=~'$slow_pattern'}[12s]) == 1) == ${#slow[@]}" &&
        holds "$1" "count(min_over_time(scrape_duration_seconds{instance=~'$slow_pattern'}[12s]) > 0.25) == ${#slow[@]}"
}
slow_links() {
    local h
    mark=$(wc -l <"$work/notifications")
    for h in "${slow[@]}"; do fleet_delay "$h" "$work/delay-$h" 200 50; done
    wait_until 180 slow_but_scraped pa && wait_until 60 slow_but_scraped pb ||
        { query pa "scrape_duration_seconds{instance=~'$slow_pattern'}"; return 1; }
    quiet && same "" "$(since_mark)"
}
check "${#slow[@]} hosts behind 200 ms ± 50 ms: scraped slowly, no alert" slow_links
for h in "${slow[@]}"; do fleet_undelay "$h" "$work/delay-$h"; done

# --- the rolling upgrade -----------------------------------------------------------------------
phase "rolling upgrade"
rolling_upgrade() {
    mark=$(wc -l <"$work/notifications")
    bash scripts/apt-repo.sh "$work/debs-new" "$work/repo" >>"$work/repo.log" 2>&1 &&
        playbook "$work/upgrade.log" -e "quorvex_version=$new" -e quorvex_serial=10 &&
        recap_all "$work/upgrade.log" failed=0 unreachable=0 && version_everywhere "$new" || return 1
    # Every host's report written since the upgrade ended, and nothing pending.
    local ended
    ended=$(date +%s)
    wait_until 60 holds pa "count(node_textfile_mtime_seconds{file=~'.*quorvex\\\\.prom'} > $ended) == $count" &&
        wait_until 60 holds pb "count(node_textfile_mtime_seconds{file=~'.*quorvex\\\\.prom'} > $ended) == $count" &&
        quiet && same "" "$(since_mark)"
}
check "rolling upgrade to $new, 10 hosts at a time: every host upgraded, no notification" \
    rolling_upgrade

# --- the console pages -------------------------------------------------------------------------
phase "dashboard"
chrome() { # OUTPUT_ARGUMENT URL
    local profile
    profile=$(mktemp -d "$work/chromium.XXXXXX")
    in_ns ctl timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-quic \
        --no-first-run --disable-background-networking --disable-component-update \
        --disable-sync --user-data-dir="$profile" --window-size=1100,$((260 + 26 * count)) \
        "$1" "$2" 2>>"$work/chromium.log"
}
# The fleet page's rows as "HOST SCRAPE KERNEL SESSIONS", sorted.
rows() {
    python3 -c '
import sys
from html.parser import HTMLParser
class Rows(HTMLParser):
    def __init__(self):
        super().__init__(); self.rows = []; self.cell = None
    def handle_starttag(self, tag, attrs):
        if tag == "tr": self.rows.append([])
        elif tag == "td": self.cell = []
    def handle_endtag(self, tag):
        if tag == "td" and self.cell is not None:
            self.rows[-1].append(" ".join("".join(self.cell).split())); self.cell = None
    def handle_data(self, data):
        if self.cell is not None: self.cell.append(data)
p = Rows(); p.feed(sys.stdin.read())
for r in p.rows:
    if len(r) >= 4: print(r[0], r[1], r[2], r[3].replace(" ", ""))' | sort
}
dashboard() {
    local url="http://$(address pa):9090/consoles/quorvex.html" expected h page
    expected=$(for h in "${hosts[@]}"; do echo "$h up started AB"; done)
    # The kernel of one host stopped and seen as such, so the page shows a state it read.
    kernel_stop "$h_kernel"
    wait_until 30 holds pa "quorvex_kernel_state{instance='$h_kernel',state='stopped'} == 1" ||
        return 1
    expected=$(sed "s/^$h_kernel up started AB$/$h_kernel up stopped AB/" <<<"$expected")
    page=$(chrome --dump-dom "$url") && same "$expected" "$(rows <<<"$page")" || return 1
    chrome --screenshot="$artefacts/dashboard.png" "$url" >/dev/null &&
        [[ -s $artefacts/dashboard.png ]] || return 1
    page=$(chrome --dump-dom "http://$(address pa):9090/consoles/quorvex-host.html?instance=$h_kernel") &&
        grep -q "Quorvex on $h_kernel" <<<"$page" && grep -q '>stopped<' <<<"$page" || return 1
    kernel_start "$h_kernel"
}
check "the fleet page lists every host with its state; the host page shows one" dashboard

# --- figures -----------------------------------------------------------------------------------
peak=$(cat "$work/peak" 2>/dev/null || echo "$baseline")
per_host=0
for h in "${hosts[@]:0:3}"; do per_host=$((per_host + $(host_memory "$h"))); done
{
    echo "hosts: $count"
    echo "seconds: $((SECONDS - started))"
    echo "peak_memory_mib: $(((peak - baseline) / 1024)) (above the $((baseline / 1024)) MiB in use before the hosts were running)"
    echo "host_pss_kib: $((per_host / 3))"
} | tee "$artefacts/figures.txt"
echo "fleet: $passed passed, $failed failed, $((SECONDS - started)) s"
[[ $failed -eq 0 ]]
