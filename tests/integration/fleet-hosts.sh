# shellcheck shell=bash
# What a fleet test needs beyond tests/integration/hosts.sh: one network for many hosts and the
# monitoring servers, slow links, and a second package version. Sourced after hosts.sh, with the
# caller's "set -euo pipefail"; needs root.
#
#   fleet_net_init TAG            makes the namespace TAG-net holding the bridge br0 that every
#                                 namespace below is plugged into
#   fleet_ns NAME ADDRESS         makes the namespace TAG-NAME with loopback and eth0 at
#                                 ADDRESS/20 on the bridge, its MAC made from the address
#   fleet_neighbours NAME ADDRESS...
#                                 static ARP entries in TAG-NAME for the addresses given, so
#                                 hundreds of namespaces on one bridge do not flood it
#   fleet_delay NAME DIR MS JITTER
#                                 puts TAG-NAME's link behind a delay of MS ± JITTER ms in each
#                                 direction: its port moves to a bridge of its own with a tap A, a
#                                 tap B joins br0, and a vde switch on A joined by wirefilter to B
#                                 carries the traffic (DIR holds their sockets and logs)
#   fleet_undelay NAME DIR        takes the delay away again and stops its processes
#   fleet_net_cleanup             stops what fleet_delay started and deletes every namespace made
#   fleet_repack IN_DIR OUT_DIR VERSION
#                                 copies of the .deb packages of IN_DIR at another version (the
#                                 same files, for upgrade tests), into OUT_DIR
#
# Addresses are link-local (169.254.208.0/20): they exist inside these namespaces alone.

fleet_tag=""
fleet_namespaces=()
fleet_delayed=()

fleet_net_init() {
    fleet_tag=$1
    ip netns add "$fleet_tag-net"
    fleet_namespaces+=("$fleet_tag-net")
    ip -n "$fleet_tag-net" link set lo up
    ip -n "$fleet_tag-net" link add br0 type bridge
    # Many ports: no learning delay, and no multicast snooping tables to fill.
    ip -n "$fleet_tag-net" link set br0 type bridge forward_delay 0 mcast_snooping 0
    ip -n "$fleet_tag-net" link set br0 up
}

fleet_mac() { # ADDRESS: a locally administered MAC made from the IPv4 address
    local IFS=.
    # shellcheck disable=SC2086
    printf '02:00:%02x:%02x:%02x:%02x\n' $1
}

fleet_ns() {
    local name=$1 address=$2 ns=$fleet_tag-$1
    ip netns add "$ns"
    fleet_namespaces+=("$ns")
    ip -n "$fleet_tag-net" link add "p-$name" type veth peer name eth0 netns "$ns"
    ip -n "$fleet_tag-net" link set "p-$name" master br0 up
    ip -n "$ns" link set lo up
    ip -n "$ns" link set eth0 address "$(fleet_mac "$address")"
    ip -n "$ns" addr add "$address/20" dev eth0
    ip -n "$ns" link set eth0 up
}

fleet_neighbours() {
    local ns=$fleet_tag-$1 address
    shift
    {
        for address in "$@"; do
            printf 'neigh replace %s lladdr %s dev eth0 nud permanent\n' "$address" \
                "$(fleet_mac "$address")"
        done
    } | ip -n "$ns" -batch -
}

fleet_delay() {
    local name=$1 dir=$2 ms=$3 jitter=$4 net=$fleet_tag-net
    local a=ta-$name b=tb-$name bridge=bd-$name
    mkdir -p "$dir"
    ip -n "$net" tuntap add dev "$a" mode tap
    ip -n "$net" tuntap add dev "$b" mode tap
    ip -n "$net" link add "$bridge" type bridge
    ip -n "$net" link set "$bridge" type bridge forward_delay 0
    ip -n "$net" link set "$a" master "$bridge" up
    ip -n "$net" link set "$b" master br0 up
    ip -n "$net" link set "$bridge" up
    ip -n "$net" link set "p-$name" master "$bridge"
    ip netns exec "$net" vde_switch --daemon --hub --tap "$a" --sock "$dir/switch" \
        --pidfile "$dir/switch.pid" </dev/null >"$dir/switch.log" 2>&1
    ip netns exec "$net" setsid -f sh -c \
        "echo \$\$ >'$dir/filter.pid'; exec sleep infinity | wirefilter -v '$dir/switch:tap://$b' -d $ms+$jitter" \
        </dev/null >"$dir/filter.log" 2>&1
    fleet_delayed+=("$name:$dir")
}

# The processes of one delay: the switch, and the filter's shell, its sleep and wirefilter.
fleet_delay_pids() {
    local dir=$1 pid
    for pid in $(cat "$dir/switch.pid" "$dir/filter.pid" 2>/dev/null); do
        printf '%s\n' "$pid"
        ps -o pid= --ppid "$pid" 2>/dev/null || true
    done
}

fleet_undelay() {
    local name=$1 dir=$2 net=$fleet_tag-net pid pids
    pids=$(fleet_delay_pids "$dir")
    for pid in $pids; do kill "$pid" 2>/dev/null || true; done
    ip -n "$net" link set "p-$name" master br0 2>/dev/null || true
    ip -n "$net" link del "bd-$name" 2>/dev/null || true
    ip -n "$net" link del "ta-$name" 2>/dev/null || true
    ip -n "$net" link del "tb-$name" 2>/dev/null || true
    local kept=() entry
    for entry in "${fleet_delayed[@]}"; do
        [[ $entry == "$name:$dir" ]] || kept+=("$entry")
    done
    fleet_delayed=("${kept[@]}")
}

fleet_net_cleanup() {
    local entry ns pid
    for entry in "${fleet_delayed[@]}"; do
        fleet_undelay "${entry%%:*}" "${entry#*:}"
    done
    for ns in "${fleet_namespaces[@]}"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
        ip netns del "$ns" 2>/dev/null || true
    done
    fleet_namespaces=()
}

fleet_repack() {
    local in=$1 out=$2 version=$3 deb tree name
    mkdir -p "$out"
    for deb in "$in"/*.deb; do
        tree=$(mktemp -d)
        dpkg-deb -R "$deb" "$tree"
        sed -i -E "s/^Version: .*/Version: $version/" "$tree/DEBIAN/control"
        # A dependency on a sibling at the same version follows it.
        sed -i -E "s/\(= [^)]+\)/(= $version)/g" "$tree/DEBIAN/control"
        name=$(sed -n 's/^Package: //p' "$tree/DEBIAN/control")
        dpkg-deb --root-owner-group -b "$tree" "$out/${name}_${version}_$(dpkg-deb -f "$deb" Architecture).deb" >/dev/null
        rm -rf "$tree"
    done
}
