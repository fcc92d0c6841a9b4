#!/usr/bin/env bash
# A fleet on the real engines: three hosts, each a network namespace with its own simulated
# subsystem, a node exporter with the textfile collector and qvstat writing the metrics file in
# a loop; one Prometheus server with the shipped alert rules scrapes them over a bridge and sends
# its alerts to an Alertmanager. Through both servers' HTTP APIs it checks that a stopped kernel
# alerts for that host alone and reaches the Alertmanager, that the alert resolves when the
# kernel starts again, and that a session letter gone on another host alerts for that host alone.
#
#   tests/integration/fleet.sh [BUILD_DIR]     (default build/default, built beforehand; root)
#
# The namespaces are made here and deleted at the end: the bridge and the hosts' link-local
# addresses (169.254.213.0/24) exist inside them alone, and the servers listen on the server
# namespace's loopback. Every process runs under a time limit and every wait has a deadline.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/integration/lib.sh
build=$(realpath "${1:-build/default}")
bin=$build/bin
rules=integration/prometheus/quorvex.rules.yml
for needed in "$bin/qvstat" "$bin/qvsim" "$rules"; do
    [[ -e $needed ]] || { echo "fleet.sh: $needed is missing; build first" >&2; exit 2; }
done
[[ $(id -u) -eq 0 ]] || { echo "fleet.sh: network namespaces need root" >&2; exit 2; }
engines_install fleet.sh prometheus prometheus-alertmanager prometheus-node-exporter iproute2 jq \
    python3

# Whatever happens, nothing outlives this limit (seconds); the checks need well under a minute.
limit=150
work=$(mktemp -d)
tag=qvf$$
srv=$tag-srv
hosts=(1 2 3)
pids=()
cleanup() {
    local ns pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    for ns in "$srv" "${hosts[@]/#/$tag-h}"; do
        ip netns pids "$ns" 2>/dev/null | while read -r pid; do kill -9 "$pid" 2>/dev/null; done
        ip netns del "$ns" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

address() { echo "169.254.213.1$1"; }
in_srv() { ip netns exec "$srv" "$@"; }

# --- the network: a bridge in the server's namespace, one veth pair per host --------------
ip netns add "$srv"
in_srv ip link set lo up
in_srv ip link add br0 type bridge
in_srv ip addr add 169.254.213.1/24 dev br0
in_srv ip link set br0 up
for h in "${hosts[@]}"; do
    ip netns add "$tag-h$h"
    in_srv ip link add "port$h" type veth peer name eth0 netns "$tag-h$h"
    in_srv ip link set "port$h" master br0 up
    ip -n "$tag-h$h" link set lo up
    ip -n "$tag-h$h" addr add "$(address "$h")/24" dev eth0
    ip -n "$tag-h$h" link set eth0 up
done

# --- the hosts: a subsystem each (kernel started, a link, 3270 session A and 5250 session B),
# the metrics written every 0.2 s, and a node exporter serving them. As installed, the file is
# written in a state folder of its own and the collector's folder holds a link to it. ----------
for h in "${hosts[@]}"; do
    qv=$work/h$h/qv
    text=$work/h$h/textfile
    mkdir -p "$text" "$work/h$h/state"
    ln -s ../state/quorvex.prom "$text/quorvex.prom"
    "$bin/qvsim" --dir "$qv" init >/dev/null
    "$bin/qvsim" --dir "$qv" kernel 2
    "$bin/qvsim" --dir "$qv" link add "LINK0$h" --sessions "$h" --partner "NET.P$h"
    "$bin/qvsim" --dir "$qv" session add 3270 A
    "$bin/qvsim" --dir "$qv" session add 5250 B
    QVPATH=$qv timeout "$limit" bash -c 'for _ in $(seq 750); do
            "$1" --format prometheus --sessions AB --output "$2/quorvex.prom" || exit 1
            sleep 0.2
        done' writer "$bin/qvstat" "$work/h$h/state" &
    pids+=($!)
    ip netns exec "$tag-h$h" timeout "$limit" prometheus-node-exporter \
        --web.listen-address="$(address "$h"):9100" --collector.disable-defaults \
        --collector.textfile --collector.textfile.directory="$text" >"$work/h$h/exporter.log" 2>&1 &
    pids+=($!)
done

# --- the servers ---------------------------------------------------------------------------
# The shipped rules with every for: duration made 2 s, so that an alert fires within seconds;
# nothing else of them is changed. The count of changed lines guards the edit itself.
sed -E 's/^( +for: )[0-9]+[smh]$/\12s/' "$rules" >"$work/rules.yml"
alerts=$(grep -c '^ *- alert: ' "$rules")
shortened=$(grep -c '^ *for: 2s$' "$work/rules.yml")
[[ $alerts -gt 0 && $shortened -eq $alerts ]] ||
    { echo "fleet.sh: $shortened of $alerts for: durations shortened" >&2; exit 1; }

cat >"$work/prometheus.yml" <<CONFIG
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
rule_files:
  - $work/rules.yml
alerting:
  alertmanagers:
    - static_configs:
        - targets: ['127.0.0.1:9093']
scrape_configs:
  - job_name: node
    static_configs:
      - targets: ['$(address 1):9100', '$(address 2):9100', '$(address 3):9100']
CONFIG
cat >"$work/alertmanager.yml" <<'CONFIG'
route:
  receiver: operators
  group_by: [alertname, instance]
  group_wait: 1s
  group_interval: 1s
  repeat_interval: 1h
receivers:
  - name: operators
CONFIG
in_srv timeout "$limit" prometheus-alertmanager --config.file="$work/alertmanager.yml" \
    --storage.path="$work/alertmanager" --web.listen-address=127.0.0.1:9093 \
    --cluster.listen-address= >"$work/alertmanager.log" 2>&1 &
pids+=($!)
in_srv timeout "$limit" prometheus --config.file="$work/prometheus.yml" \
    --storage.tsdb.path="$work/prometheus" --web.listen-address=127.0.0.1:9090 \
    >"$work/prometheus.log" 2>&1 &
pids+=($!)

# --- the APIs ------------------------------------------------------------------------------
get() { # URL on the server namespace's loopback
    in_srv timeout 10 /usr/bin/python3 -c '
import sys, urllib.request
print(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())' "$1" 2>/dev/null
}
# Each as lines "ALERTNAME INSTANCE [SESSION]", sorted.
labels='"\(.labels.alertname) \(.labels.instance)" + (if .labels.session then " \(.labels.session)" else "" end)'
prometheus_alerts() { # firing|pending
    get http://127.0.0.1:9090/api/v1/alerts |
        jq -r --arg state "$1" ".data.alerts[] | select(.state == \$state) | $labels" | sort
}
alertmanager_alerts() { # the active ones
    get "http://127.0.0.1:9093/api/v2/alerts?active=true&silenced=false&inhibited=false" |
        jq -r ".[] | select(.status.state == \"active\") | $labels" | sort
}
summaries() { # the annotations the Alertmanager holds
    get "http://127.0.0.1:9093/api/v2/alerts?active=true" | jq -r '.[].annotations.summary' | sort
}
# A PromQL expression that must hold: its query gives one sample.
holds() {
    local result
    result=$(get "http://127.0.0.1:9090/api/v1/query?query=$(jq -rn --arg q "$1" '$q | @uri')" |
        jq -r '.data.result | length') && [[ $result == 1 ]]
}
# Every host's subsystem up, both of its sessions there, and its file fresh through the link as
# the stale file's rule selects it.
scraped() {
    holds 'count(quorvex_up == 1) == 3' && holds 'count(quorvex_session_up == 1) == 6' &&
        holds 'count(time() - node_textfile_mtime_seconds{file=~".*quorvex\\.prom"} < 10) == 3'
}
is() { # expected, then the command whose output must equal it
    local expected=$1 actual
    shift
    actual=$("$@") && [[ $actual == "$expected" ]]
}
shows() { # seconds expected command...: waits for the output, then says what was there
    local seconds=$1 expected=$2
    shift 2
    wait_until "$seconds" is "$expected" "$@" || {
        same "$expected" "$("$@")"
        return 1
    }
}

started=$SECONDS
fleet_up() {
    wait_until 40 scraped || { tail -5 "$work/prometheus.log"; return 1; }
    # Two evaluations more, and none of the rules has anything to say.
    sleep 2
    same "" "$(prometheus_alerts pending; prometheus_alerts firing; alertmanager_alerts)"
}
check "three hosts scraped, no alert" fleet_up

h2=$(address 2):9100
h3=$(address 3):9100
kernel_stops() {
    "$bin/qvsim" --dir "$work/h2/qv" kernel 0
    shows 20 "QuorvexKernelNotStarted $h2" prometheus_alerts firing || return 1
    shows 20 "QuorvexKernelNotStarted $h2" alertmanager_alerts || return 1
    same "Quorvex kernel not started on $h2" "$(summaries)" || return 1
    same "" "$(prometheus_alerts pending)"
}
check "kernel stopped on host 2: its alert alone fires and reaches the Alertmanager" kernel_stops

kernel_starts() {
    "$bin/qvsim" --dir "$work/h2/qv" kernel 2
    shows 20 "" prometheus_alerts firing || return 1
    shows 20 "" alertmanager_alerts || return 1
    same "" "$(prometheus_alerts pending)"
}
check "kernel started again: the alert resolves in both" kernel_starts

session_goes() {
    "$bin/qvsim" --dir "$work/h3/qv" session remove B
    shows 20 "QuorvexSessionMissing $h3 B" prometheus_alerts firing || return 1
    shows 20 "QuorvexSessionMissing $h3 B" alertmanager_alerts || return 1
    same "Quorvex session B missing on $h3" "$(summaries)"
}
check "session B removed on host 3: its alert alone fires and reaches the Alertmanager" session_goes

echo "fleet: $passed passed, $failed failed, $((SECONDS - started)) s"
[[ $failed -eq 0 ]]
