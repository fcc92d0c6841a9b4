#!/usr/bin/env bash
# The template in a real Zabbix: Debian's server on PostgreSQL and its frontend under Apache, in
# a booted Debian 12 host with the suite's packages and a running agent. The template is imported
# through the frontend's JSON-RPC API (the importer is the check of its shape), linked to the
# host, and then: every item has a value, and each trigger fires and resolves as the simulated
# subsystem changes, with only the trigger an outage implies in PROBLEM while it lasts. The
# periods are shortened by the template's macros set on the host, the template itself as shipped.
#
#   tests/integration/zabbix.sh [BUILD_DIR]     (default build/default; root)
#
# Everything runs inside the host, whose network is its own loopback; nothing is left behind.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath -m "${1:-build/default}")
. tests/integration/lib.sh
. tests/integration/hosts.sh
[[ $(id -u) -eq 0 ]] || { echo "zabbix.sh: needs root (it boots a container)" >&2; exit 2; }
trap hosts_cleanup EXIT
trap 'exit 130' INT TERM
hosts_install
engines_install zabbix.sh python3 python3-yaml

started=$SECONDS
mapfile -t debs < <(suite_debs "$build/debs")
root=$(hosts_root adduser postgresql zabbix-server-pgsql zabbix-frontend-php php-pgsql apache2 \
    libapache2-mod-php zabbix-agent)
echo "packages and root ready in $((SECONDS - started)) s"
host_boot zabbix "$root"
mkdir -p "$(host_path zabbix)/srv/debs"
cp "${debs[@]}" "$(host_path zabbix)/srv/debs/"
cp integration/zabbix/quorvex-zabbix-template.yaml "$(host_path zabbix)/srv/"

# --- the server, its database, the frontend, the agent and the suite -----------------------
started=$SECONDS
password=$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')
host_run zabbix bash -euo pipefail -c '
    password=$1
    exec >/tmp/setup.log 2>&1
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        /srv/debs/quorvex-tools_*.deb /srv/debs/quorvex-sim_*.deb
    systemctl start postgresql
    runuser -u postgres -- psql -q -c "CREATE USER zabbix PASSWORD '\''$password'\''"
    runuser -u postgres -- createdb -O zabbix -E UTF8 -T template0 zabbix
    for part in schema images data; do
        zcat /usr/share/zabbix-server-pgsql/$part.sql.gz
    done | PGPASSWORD=$password psql -q -h 127.0.0.1 -U zabbix zabbix >/dev/null
    cat >/etc/zabbix/zabbix_server.conf.d/test.conf <<CONF
DBHost=127.0.0.1
DBPassword=$password
CacheUpdateFrequency=5
CONF
    grep -q "^Include=/etc/zabbix/zabbix_server.conf.d" /etc/zabbix/zabbix_server.conf ||
        echo "Include=/etc/zabbix/zabbix_server.conf.d/*.conf" >>/etc/zabbix/zabbix_server.conf
    cat >/etc/zabbix/zabbix.conf.php <<CONF
<?php
\$DB["TYPE"] = "POSTGRESQL";
\$DB["SERVER"] = "127.0.0.1";
\$DB["PORT"] = "0";
\$DB["DATABASE"] = "zabbix";
\$DB["USER"] = "zabbix";
\$DB["PASSWORD"] = "$password";
\$DB["SCHEMA"] = "";
\$ZBX_SERVER = "127.0.0.1";
\$ZBX_SERVER_PORT = "10051";
\$ZBX_SERVER_NAME = "quorvex-test";
\$IMAGE_FORMAT_DEFAULT = IMAGE_FORMAT_PNG;
CONF
    a2enconf -q zabbix-frontend-php
    systemctl restart apache2
    systemctl restart zabbix-server zabbix-agent
' _ "$password" || { host_run zabbix tail -30 /tmp/setup.log; exit 1; }
echo "database, frontend, server and agent set up in $((SECONDS - started)) s"

# The simulated subsystem at the default QVPATH, readable by the agent's user: kernel started,
# a link of 7 sessions, sessions A and B, and both letters asked for.
sim() { host_run zabbix qvsim --dir /var/lib/quorvex "$@"; }
sim init >/dev/null
sim kernel 2
sim link add LINK01 --sessions 7 --partner NET.P1
sim session add 3270 A
sim session add 5250 B
host_run zabbix chmod -R a+rX /var/lib/quorvex
host_run zabbix sed -i 's/^QUORVEX_SESSIONS=.*/QUORVEX_SESSIONS=AB/' /etc/default/quorvex

leader=$(host_leader zabbix)
url=http://127.0.0.1/zabbix/api_jsonrpc.php
api() { # METHOD, parameters as JSON on standard input
    nsenter --target "$leader" --net timeout 90 /usr/bin/python3 tests/integration/zabbix_items.py \
        api "$url" "$1"
}
frontend_answers() { api apiinfo.version <<<'[]' >/dev/null 2>&1; }
wait_until 120 frontend_answers || { echo "zabbix.sh: the frontend does not answer" >&2; exit 1; }
ZABBIX_AUTH=$(api user.login <<<'{"username": "Admin", "password": "zabbix"}' | tr -d '"')
export ZABBIX_AUTH

# --- the template, imported as shipped --------------------------------------------------------
imports() {
    /usr/bin/python3 -c 'import json, sys
print(json.dumps({"format": "yaml", "source": open(sys.argv[1]).read(), "rules": {
    "templates": {"createMissing": True, "updateExisting": True},
    "items": {"createMissing": True, "updateExisting": True},
    "triggers": {"createMissing": True, "updateExisting": True},
    "graphs": {"createMissing": True, "updateExisting": True},
    "valueMaps": {"createMissing": True, "updateExisting": True},
    "templateLinkage": {"createMissing": True},
    "groups": {"createMissing": True}}}))' integration/zabbix/quorvex-zabbix-template.yaml |
        api configuration.import >/dev/null
}
check "the frontend imports the template" imports
template_id=$(api template.get <<<'{"filter": {"host": "Quorvex by Zabbix agent"}, "output": ["templateid"]}' |
    /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)[0]["templateid"])')
imported() { # what the import made: items, triggers with their dependencies, the graph, the value map
    local counts
    counts=$(api template.get <<<"{\"templateids\": \"$template_id\", \"selectItems\": \"count\",
        \"selectTriggers\": \"count\", \"selectGraphs\": \"count\", \"selectValueMaps\": \"extend\",
        \"output\": []}" | /usr/bin/python3 -c 'import json, sys
t = json.load(sys.stdin)[0]
print(t["items"], t["triggers"], t["graphs"], len(t["valuemaps"]))')
    same "10 6 1 1" "$counts"
}
check "the import made 10 items, 6 triggers, the graph and the value map" imported

# --- the host, linked, its periods shortened by macros ------------------------------------------
group_id=$(api hostgroup.get <<<'{"filter": {"name": "Linux servers"}, "output": ["groupid"]}' |
    /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)[0]["groupid"])')
host_id=$(api host.create <<<"{\"host\": \"quorvex-test\", \"groups\": [{\"groupid\": \"$group_id\"}],
    \"interfaces\": [{\"type\": 1, \"main\": 1, \"useip\": 1, \"ip\": \"127.0.0.1\", \"dns\": \"\", \"port\": \"10050\"}],
    \"templates\": [{\"templateid\": \"$template_id\"}],
    \"macros\": [{\"macro\": \"{\$QUORVEX.INTERVAL}\", \"value\": \"5s\"},
                 {\"macro\": \"{\$QUORVEX.NODATA}\", \"value\": \"30s\"},
                 {\"macro\": \"{\$QUORVEX.DOWN.PERIOD}\", \"value\": \"10s\"},
                 {\"macro\": \"{\$QUORVEX.NOT.STARTED.PERIOD}\", \"value\": \"10s\"},
                 {\"macro\": \"{\$QUORVEX.QUERY.PERIOD}\", \"value\": \"10s\"},
                 {\"macro\": \"{\$QUORVEX.SESSION.PERIOD}\", \"value\": \"10s\"}]}" |
    /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["hostids"][0])')
host_run zabbix zabbix_server -R config_cache_reload >/dev/null

# Items as "KEY STATE VALUE" lines, state 0 when supported, once every one has a value.
items() {
    api item.get <<<"{\"hostids\": \"$host_id\", \"output\": [\"key_\", \"state\", \"lastclock\", \"lastvalue\", \"error\"]}" |
        /usr/bin/python3 -c 'import json, sys
for item in sorted(json.load(sys.stdin), key=lambda i: i["key_"]):
    print(item["key_"], item["state"], item["lastclock"] != "0", item["lastvalue"] or "-", item["error"])'
}
all_valued() { ! items | grep -qv '^[^ ]* 0 True '; }
every_item_valued() {
    wait_until 180 all_valued || { items | sed 's/^/  /'; return 1; }
    same "quorvex.display.outcome answered
quorvex.kernel started
quorvex.kernel.code 2
quorvex.links 1
quorvex.session_lists.outcome answered
quorvex.sessions 7
quorvex.sessions.missing -
quorvex.status.outcome answered
quorvex.up 1" "$(items | grep -v '^quorvex.json ' | awk '{ print $1, $4 }')" || return 1
    items | grep -q '^quorvex.json 0 True {"up":true,' || { items | grep '^quorvex.json'; return 1; }
}
started=$SECONDS
check "every item has a value, the report and each figure of it" every_item_valued
echo "values within $((SECONDS - started)) s of the link"

# --- each trigger, fired and resolved -----------------------------------------------------------
# The triggers in PROBLEM, by name, one a line.
problems() {
    api trigger.get <<<"{\"hostids\": \"$host_id\", \"filter\": {\"value\": 1}, \"expandDescription\": true, \"output\": [\"description\"]}" |
        /usr/bin/python3 -c 'import json, sys
print("\n".join(sorted(t["description"] for t in json.load(sys.stdin))))'
}
problems_are() { [[ $(problems) == "$1" ]]; }
goes_through() { # trigger name (empty: none in PROBLEM), the change, the change back
    local name=$1
    wait_until 120 problems_are "" || { echo "  in PROBLEM before the change: $(problems)"; return 1; }
    eval "$2"
    wait_until 180 problems_are "$name" || { echo "  in PROBLEM: $(problems | paste -sd,)"; return 1; }
    eval "$3"
    wait_until 180 problems_are "" || { echo "  still in PROBLEM: $(problems | paste -sd,)"; return 1; }
}
check "sessions missing: session B removed and given back" goes_through "Quorvex: sessions missing" \
    "sim session remove B" "sim session add 5250 B"
check "kernel not started: kernel stopped and started" goes_through "Quorvex: kernel not started" \
    "sim kernel 0" "sim kernel 2"
check "display query failing, and it alone" goes_through "Quorvex: display query failing" \
    "sim patch '{\"display_script\": [{\"primary_rc\": 4}]}'" "sim patch '{\"display_script\": null}'"
check "session lists query failing, and it alone" goes_through "Quorvex: session lists query failing" \
    "sim patch '{\"services_rc\": 5}'" "sim patch '{\"services_rc\": 0}'"
check "subsystem not there: down alone, the kernel, queries and sessions quiet" goes_through \
    "Quorvex: subsystem down or not there" \
    "host_run zabbix mv /var/lib/quorvex/qvsim.json /var/lib/quorvex/qvsim.json.away" \
    "host_run zabbix mv /var/lib/quorvex/qvsim.json.away /var/lib/quorvex/qvsim.json"
check "no report: the agent stopped and started again" goes_through "Quorvex: no report for 30s" \
    "host_run zabbix systemctl stop zabbix-agent" "host_run zabbix systemctl start zabbix-agent"

# A bad line in /etc/default/quorvex: the item's value is as before, and the line is reported to
# the journal, not run and not put into the value.
bad_line_reported() {
    host_run zabbix sh -c 'printf "%s\n" "this is no setting" >>/etc/default/quorvex'
    same "started" "$(host_run zabbix runuser -u zabbix -- /usr/libexec/quorvex/quorvex-defaults --item \
        qvstat --value kernel)" || return 1
    local line
    line=$(host_run zabbix grep -c '' /etc/default/quorvex)
    host_run zabbix sed -i '$d' /etc/default/quorvex
    reported_line=$line
    wait_until 30 reported || {
        echo "  journal: $(host_run zabbix journalctl --no-pager -q -o cat -t quorvex-defaults | tail -1)"
        return 1
    }
}
# journald takes the report in on its own time: its last line, until it is there.
reported() {
    [[ $(host_run zabbix journalctl --no-pager -q -o cat -t quorvex-defaults | tail -1) == \
        "/etc/default/quorvex line $reported_line is not NAME=VALUE, skipped" ]]
}
check "a bad line of /etc/default/quorvex: reported to the journal, the value unchanged" bad_line_reported

echo "zabbix: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
