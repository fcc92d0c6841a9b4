# shellcheck shell=bash
# Shared by the engine tests: installing Debian's engines, and the check and comparison helpers.
# Sourced, with the caller's "set -euo pipefail".

# engines_install SCRIPT PACKAGE...: installs the packages that are missing, as root, without
# letting their packages start any service; as another user it says what to install and exits.
engines_install() {
    local script=$1 package missing=""
    shift
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
            missing="$missing $package"
    done
    [[ -n $missing ]] || return 0
    if [[ $(id -u) -ne 0 ]]; then
        echo "$script: missing engines; install them with:" >&2
        echo "  sudo apt-get install -y --no-install-recommends$missing" >&2
        exit 2
    fi
    # Packages start their services on install unless the policy forbids it.
    local made_policy="" status=0
    if [[ ! -e /usr/sbin/policy-rc.d ]]; then
        printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
        chmod 755 /usr/sbin/policy-rc.d
        made_policy=yes
    fi
    echo "Installing:$missing"
    # shellcheck disable=SC2086
    { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -qq &&
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $missing \
            >/dev/null; } || status=$?
    [[ -z $made_policy ]] || rm -f /usr/sbin/policy-rc.d
    [[ $status -eq 0 ]] || { echo "$script: apt-get failed" >&2; exit 1; }
}

passed=0
failed=0
check() { # name, then the command that must succeed
    local name=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
        echo "ok    $name"
    else
        failed=$((failed + 1))
        echo "FAIL  $name"
    fi
}

same() { # expected actual
    [[ $1 == "$2" ]] || { printf '  expected: %q\n  actual:   %q\n' "$1" "$2"; return 1; }
}

# wait_until SECONDS COMMAND...: runs COMMAND every 0.2 s until it succeeds or the time is up.
wait_until() {
    local deadline=$((SECONDS + $1))
    shift
    while ! "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.2
    done
}

# free_port: a TCP port from 20000 to 32767 (below the kernel's ephemeral ports, and within the
# monitoring agent's range) that nothing on loopback listens on now.
free_port() {
    /usr/bin/python3 -c 'import random, socket
for _ in range(100):
    port = random.randint(20000, 32767)
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
        print(port)
        break
else:
    raise SystemExit("no free port")'
}

# readme_block NAME: prints the fenced block that follows the line "<!-- NAME -->" (indented or
# not) in the
# README, less the fence's indentation, so that a test runs what the README shows; fails when
# there is no such block.
readme_block() {
    local readme
    readme=$(dirname "${BASH_SOURCE[0]}")/../../README.md
    awk -v mark="<!-- $1 -->" '
        { line = $0; sub(/^ */, "", line) }
        line == mark { found = 1; next }
        found == 1 && /^ *```/ { found = 2; match($0, /^ */); indent = RLENGTH; next }
        found == 2 && /^ *```/ { done = 1; exit }
        found == 2 { print substr($0, indent + 1) }
        found == 1 { exit 1 }
        END { exit !done }' "$readme"
}

# suite_debs FOLDER [VERSION]: prints the paths of the suite's packages (scripts/debs.sh) built
# into FOLDER, building them only when FOLDER holds none of this state of the tree (its commit and
# uncommitted changes) and version, so the tests that install them share one build.
suite_debs() {
    local folder=$1 version=${2:-} here key
    here=$(dirname "${BASH_SOURCE[0]}")/../..
    key=$( (cd "$here" && git rev-parse HEAD && git status --porcelain && git diff HEAD) | sha256sum)
    key="$key $version"
    mkdir -p "$(dirname "$folder")"
    # One build at a time for a folder: tests run side by side share it.
    (
        flock -w 1800 9 || exit 1
        if [[ ! -e $folder/.tree || $(<"$folder/.tree") != "$key" ]]; then
            rm -rf "$folder"
            # shellcheck disable=SC2086
            bash "$here/scripts/debs.sh" "$folder" $version >/dev/null || exit 1
            printf '%s\n' "$key" >"$folder/.tree"
        fi
    ) 9>"$folder.lock" || return 1
    ls "$folder"/*.deb
}
