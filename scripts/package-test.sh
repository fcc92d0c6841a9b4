#!/usr/bin/env bash
# Builds the Debian packages with scripts/debs.sh (dpkg-buildpackage) and checks them, and
# `cmake --install` of a build folder into a temporary prefix: lintian on the .changes (source and
# every package), every file in place, no run path on an installed program, and the installed
# programs at work against a fresh simulated subsystem.
#   scripts/package-test.sh BUILD_DIR
# As root with CI=true the packages are installed with dpkg, and also: the libraries resolved
# through the loader's cache, a throwaway vendor implementation of the subsystem taking over
# through update-alternatives (its manual page too) and handing back on removal, consumers in C++
# and C built against quorvex-dev with pkg-config and with find_package(Quorvex), the system
# units' commands run as their system user (and the node exporter, where installed, reading the
# metrics through its link), the system user and the group, the default subsystem directory with
# its state writable by a member of the group, the link made again after the exporter's folder
# went, the logrotate entry at work, the units enabled, an upgrade that keeps changed conffiles,
# and a purge that leaves no link, folder or record. Everything installed is purged at the end.
# Otherwise the packages are unpacked into a temporary root.
# Ends with the line "package-test: N passed, N failed".
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: scripts/package-test.sh BUILD_DIR}" && pwd)
. "$here/deps.sh"
qv_ensure_packages "$QV_PACKAGE_TEST_PACKAGES"
work=$(mktemp -d "${TMPDIR:-/tmp}/qvpackage.XXXXXX")
installed=""
desktop=""
cleanup() {
    [ -n "$desktop" ] && QVDESKTOP="$desktop" "$prefix/bin/qvdesk" stop >/dev/null 2>&1
    # shellcheck disable=SC2086
    [ -n "$installed" ] && dpkg --purge $installed >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
group="quorvex-$triplet"
tools="loggrab svcboard pairtally wiretally readyhold qvdesk qvstat"
# The links an enable of the units makes, system units and (with --global) user units.
unit_links="/etc/systemd/system/quorvex-online.target.wants/quorvex-ready.service
/etc/systemd/system/timers.target.wants/quorvex-metrics.timer
/etc/systemd/user/default.target.wants/qvdesk.service
/etc/systemd/user/default.target.wants/quorvex-console.service
/etc/systemd/user/timers.target.wants/loggrab-dump.timer"
libraries="libkernqry.so.1 libappc.so.1 libmgtverb.so.1"
passed=0
failed=0

pass() { passed=$((passed + 1)); }
fail() {
    failed=$((failed + 1))
    echo "FAIL: $*" >&2
}
check() { # WHAT COMMAND...: passes when COMMAND succeeds
    local what=$1
    shift
    if "$@" >"$work/check.out" 2>&1; then pass; else fail "$what: $(head -c 400 "$work/check.out")"; fi
}
# Runs a program of the tree under test with a clean environment of its own: PATH to the
# tree's programs first, and LD_LIBRARY_PATH only as given in libpath.
libpath=""
simdir=""
run_installed() {
    local path="$prefix/bin${simdir:+:$simdir}:/usr/bin:/bin"
    if [ -n "$libpath" ]; then
        env LD_LIBRARY_PATH="$libpath" PATH="$path" "$@"
    else
        env -u LD_LIBRARY_PATH PATH="$path" "$@"
    fi
}
# expect_output WHAT EXPECTED_BYTES EXPECTED_STATUS COMMAND...
expect_output() {
    local what=$1 expected=$2 expected_status=$3 status=0
    shift 3
    run_installed "$@" >"$work/out" 2>"$work/err" || status=$?
    if [ "$status" -ne "$expected_status" ]; then
        fail "$what: exit status $status, expected $expected_status ($(head -c 200 "$work/err"))"
    elif ! printf '%s' "$expected" | cmp -s - "$work/out"; then
        fail "$what: output $(od -An -c "$work/out" | head -3), expected '$expected'"
    else
        pass
    fi
}

# expect_output_like WHAT EXTENDED_REGEX EXPECTED_STATUS COMMAND...: one line of output matching
# the expression.
expect_output_like() {
    local what=$1 pattern=$2 expected_status=$3 status=0
    shift 3
    run_installed "$@" >"$work/out" 2>"$work/err" || status=$?
    if [ "$status" -ne "$expected_status" ]; then
        fail "$what: exit status $status, expected $expected_status ($(head -c 200 "$work/err"))"
    elif [ "$(wc -l <"$work/out")" -ne 1 ] || ! grep -qE "$pattern" "$work/out"; then
        fail "$what: output '$(cat "$work/out")' does not match '$pattern'"
    else
        pass
    fi
}

# check_files LABEL PREFIX: every program, library and page below PREFIX (a /usr tree), each
# program without a run path, and nothing outside the usual places.
check_files() {
    local label=$1 root=$2 name file
    for name in $tools qvsim; do
        if [ -x "$root/bin/$name" ]; then pass; else fail "$label: bin/$name missing"; fi
        if [ "$(man -M "$root/share/man" -w "$name" 2>/dev/null)" = \
            "$root/share/man/man1/$name.1.gz" ]; then
            pass
        else
            fail "$label: man finds no page for $name"
        fi
    done
    for name in $libraries libqvsimcore.so MSGVIEW.EXE; do
        if [ -f "$root/lib/$triplet/quorvex-sim/$name" ]; then pass; else fail "$label: $name missing"; fi
    done
    for file in include/quorvex/quorvex.h "lib/$triplet/pkgconfig/quorvex.pc" \
        "lib/$triplet/cmake/Quorvex/QuorvexConfig.cmake" share/man/man7/quorvex.7.gz; do
        if [ -f "$root/$file" ]; then pass; else fail "$label: $file missing"; fi
    done
    for name in $tools qvsim check_quorvex MSGVIEW.EXE; do
        if [ -f "$root/share/bash-completion/completions/$name" ]; then
            pass
        else
            fail "$label: no bash completion for $name"
        fi
    done
    if [ -x "$root/libexec/quorvex/loggrab-dump" ]; then pass; else fail "$label: the dump wrapper missing"; fi
    # Files of /etc and /var: at the top under /usr, else below the prefix.
    local top=$root
    case $root in */usr) top=${root%/usr} ;; esac
    for file in etc/default/quorvex etc/logrotate.d/quorvex-sim; do
        if [ -f "$top/$file" ]; then pass; else fail "$label: $top/$file missing"; fi
    done
    if [ "$(readlink "$top/var/lib/prometheus/node-exporter/quorvex.prom")" = \
        ../../quorvex-metrics/quorvex.prom ]; then
        pass
    else
        fail "$label: no link to the metrics in the node exporter's folder"
    fi
    # The users, the group and the folders are sysusers.d and tmpfiles.d entries.
    for file in lib/tmpfiles.d/quorvex-tools.conf lib/tmpfiles.d/quorvex-sim.conf lib/sysusers.d/quorvex-tools.conf \
        lib/sysusers.d/quorvex-sim.conf; do
        if [ -f "$root/$file" ]; then pass; else fail "$label: $file missing"; fi
    done
    if [ -x "$root/libexec/quorvex/console-check" ]; then pass; else fail "$label: console-check missing"; fi
    if [ -x "$root/lib/nagios/plugins/check_quorvex" ]; then pass; else fail "$label: check_quorvex missing"; fi
    for file in $tools qvsim ../lib/$triplet/quorvex-sim/MSGVIEW.EXE ../lib/nagios/plugins/check_quorvex; do
        file="$root/bin/$file"
        [ -f "$file" ] || continue
        if readelf -d "$file" | grep -qE '\((RUNPATH|RPATH)\)'; then
            fail "$label: $file has a run path: $(readelf -d "$file" | grep -E 'R(UN)?PATH')"
        else
            pass
        fi
    done
}

# check_programs LABEL: the tools (from $prefix/bin) against a fresh simulated subsystem.
check_programs() {
    local label=$1 qvpath status
    qvpath="$work/$label-quorvex"
    check "$label: qvsim init" run_installed "$prefix/bin/qvsim" --dir "$qvpath" init
    expect_output "$label: svcboard on a fresh state" "STOPPED" 0 \
        env QVPATH="$qvpath" "$prefix/bin/svcboard"
    check "$label: qvsim kernel 2" run_installed "$prefix/bin/qvsim" --dir "$qvpath" kernel 2
    check "$label: qvsim link add" run_installed "$prefix/bin/qvsim" --dir "$qvpath" link add L1 --sessions 3
    expect_output "$label: svcboard, kernel started" "STARTED" 0 \
        env QVPATH="$qvpath" "$prefix/bin/svcboard"
    expect_output "$label: wiretally" "1" 0 env QVPATH="$qvpath" "$prefix/bin/wiretally"
    expect_output "$label: pairtally" "3" 0 env QVPATH="$qvpath" "$prefix/bin/pairtally"
    expect_output "$label: qvstat" $'1\n' 0 env QVPATH="$qvpath" "$prefix/bin/qvstat" --value links
    # One line; the run's time varies.
    expect_output_like "$label: the monitoring plugin" \
        "^QUORVEX OK - kernel started, 1 links, 3 sessions \\| 'links'=1;;;0;65535 'sessions'=3;;;0;65535 time=[0-9]+\\.[0-9]+s;;;0\$" \
        0 env QVPATH="$qvpath" "$prefix/lib/nagios/plugins/check_quorvex"
    status=0
    run_installed env QVPATH="$work/nowhere" "$prefix/bin/readyhold" -w 0 >"$work/out" 2>&1 ||
        status=$?
    if [ "$status" -eq 8 ] &&
        tail -c 26 "$work/out" | cmp -s - <(printf '\r\nQuorvex is not available'); then
        pass
    else
        fail "$label: readyhold -w 0: status $status, $(tail -c 40 "$work/out" | od -An -c)"
    fi
    check_console "$label" "$qvpath"
}

# check_console LABEL QVPATH: loggrab starts MSGVIEW.EXE by its bare name on a desktop of its
# own and dumps it.
check_console() {
    local label=$1 qvpath=$2
    desktop="$work/$label-desktop/socket"
    mkdir -m 700 "$work/$label-desktop"
    expect_output "$label: qvdesk start" "" 0 env QVDESKTOP="$desktop" "$prefix/bin/qvdesk" start
    check "$label: qvsim console add" \
        run_installed "$prefix/bin/qvsim" --dir "$qvpath" console add header alpha beta "" gamma
    expect_output "$label: loggrab START_MC" "" 0 \
        env QVDESKTOP="$desktop" QVPATH="$qvpath" "$prefix/bin/loggrab" START_MC
    expect_output "$label: loggrab dump" "" 0 \
        env QVDESKTOP="$desktop" QVPATH="$qvpath" "$prefix/bin/loggrab"
    if printf 'alpha beta \r\ngamma ' | cmp -s - "$qvpath/MSGLOG.TXT"; then
        pass
    else
        fail "$label: MSGLOG.TXT holds $(od -An -c "$qvpath/MSGLOG.TXT" 2>&1 | head -2)"
    fi
    QVDESKTOP="$desktop" run_installed "$prefix/bin/qvdesk" stop >/dev/null 2>&1 || true
    desktop=""
}

# resolves_through_cache PROGRAM LIBRARY DIR: the loader takes LIBRARY from the library folder
# (/lib/TRIPLET on a merged /usr), as the cache lists it, and that is the alternatives link to
# DIR's copy.
resolves_through_cache() {
    local cached loaded
    cached=$(ldconfig -p | sed -n "s|^\s*$2 (.*) => \(.*\)\$|\1|p" | head -1)
    [ -n "$cached" ] || {
        echo "the cache has no entry for $2"
        return 1
    }
    [ "$(realpath "$(dirname "$cached")")" = "$(realpath "/usr/lib/$triplet")" ] || {
        echo "the cache has $cached"
        return 1
    }
    loaded=$(env -u LD_LIBRARY_PATH ldd "$1" | awk -v lib="$2" '$1 == lib { print $3 }')
    [ "$loaded" = "$cached" ] || {
        echo "$1 loads $2 from '$loaded', not $cached"
        return 1
    }
    [ "$(realpath "$cached")" = "$3/$2" ] || {
        echo "$cached leads to $(realpath "$cached")"
        return 1
    }
}

# A vendor's implementation: three tiny C libraries with the interface's sonames whose kernel
# is in state 5 (not configured), registered at a priority above the simulator's.
build_vendor_package() {
    local root="$work/vendor" dir="/usr/lib/$triplet/quorvex-vendor" lib
    local man=/usr/share/man/man1/MSGVIEW.EXE.vendor.1.gz
    mkdir -p "$root/DEBIAN" "$root$dir" "$root/usr/share/doc/quorvex-vendor-test" \
        "$root/usr/share/man/man1"
    printf '#!/bin/sh\necho "vendor console"\n' >"$root$dir/MSGVIEW.EXE"
    chmod 755 "$root$dir/MSGVIEW.EXE"
    printf '.TH MSGVIEW.EXE 1\n.SH NAME\nMSGVIEW.EXE \\- the vendor console\n' | gzip -9n >"$root$man"
    cat >"$work/kernqry.c" <<'EOF'
#include <stdint.h>
uint32_t QVKQUERYSTATUS32(int32_t service, uint32_t *state, char *name) {
    (void)service, (void)name;
    *state = 5;
    return 0;
}
uint16_t QVKQUERYSTATUS(uint32_t service, uint16_t *status, char *name) {
    (void)service, (void)name;
    *status = 5;
    return 0;
}
uint16_t QVKQUERYSERVICES(uint16_t kind, uint16_t level, uint32_t reserved, void *entries,
                          uint16_t *count) {
    (void)kind, (void)level, (void)reserved, (void)entries;
    *count = 0;
    return 0;
}
EOF
    printf 'void APPC(void *vcb) { *(unsigned short *)((char *)vcb + 8) = 0x04F0; }\n' >"$work/appc.c"
    printf 'void MGTVERB(void *vcb) { *(unsigned short *)((char *)vcb + 8) = 0x04F0; }\n' \
        >"$work/mgtverb.c"
    for lib in kernqry appc mgtverb; do
        gcc -shared -fPIC -O2 -Wl,-soname,"lib$lib.so.1" -o "$root$dir/lib$lib.so.1" "$work/$lib.c" ||
            return 1
    done
    cat >"$root/DEBIAN/control" <<EOF
Package: quorvex-vendor-test
Version: 1.0
Architecture: $(dpkg --print-architecture)
Maintainer: Package test <package-test@quorvex-tools.example>
Provides: libkernqry.so.1, libappc.so.1, libmgtverb.so.1
Description: throwaway implementation of the Quorvex subsystem for the package test
EOF
    cat >"$root/DEBIAN/postinst" <<EOF
#!/bin/sh
set -e
update-alternatives --install /usr/lib/$triplet/libkernqry.so.1 $group $dir/libkernqry.so.1 50 \\
    --slave /usr/lib/$triplet/libappc.so.1 libappc.so.1-$triplet $dir/libappc.so.1 \\
    --slave /usr/lib/$triplet/libmgtverb.so.1 libmgtverb.so.1-$triplet $dir/libmgtverb.so.1 \\
    --slave /usr/bin/MSGVIEW.EXE MSGVIEW.EXE $dir/MSGVIEW.EXE \\
    --slave /usr/share/man/man1/MSGVIEW.EXE.1.gz MSGVIEW.EXE.1.gz $man
EOF
    # The loader's cache learns the links the postinst makes, and forgets them on removal.
    echo "activate-noawait ldconfig" >"$root/DEBIAN/triggers"
    cat >"$root/DEBIAN/prerm" <<EOF
#!/bin/sh
set -e
[ "\$1" = remove ] && update-alternatives --remove $group $dir/libkernqry.so.1
exit 0
EOF
    chmod 755 "$root/DEBIAN/postinst" "$root/DEBIAN/prerm"
    dpkg-deb --root-owner-group --build "$root" "$work/quorvex-vendor-test.deb" >/dev/null
}

# Consumers of quorvex-dev, in C++ and in C: print the kernel state the status query fills. The C
# one also uses the header's constants, predicates and records, built with every warning an error.
check_consumer() {
    mkdir -p "$work/consumer"
    cat >"$work/consumer/status.cpp" <<'EOF'
#include <cstdio>
#include <quorvex/quorvex.h>
int main() {
    uint32_t state = 99;
    char name[9] = {};
    uint32_t rc = QVKQUERYSTATUS32(QV_SERVICE_KERNEL, &state, name);
    std::printf("rc=%u state=%u\n", static_cast<unsigned>(rc), static_cast<unsigned>(state));
}
EOF
    cat >"$work/consumer/status.c" <<'EOF'
#include <quorvex/quorvex.h>
#include <stdio.h>
int main(void) {
    uint32_t state = 99;
    char name[9] = {0};
    uint32_t rc = QVKQUERYSTATUS32(QV_SERVICE_KERNEL, &state, name);
    _QVK3270QSERV sessions[26];
    uint16_t count = 26;
    uint16_t services = QVKQUERYSERVICES(QV_SERVICES_3270, QV_SERVICES_LEVEL, 0, sessions, &count);
    printf("rc=%u state=%u\n", (unsigned)rc, (unsigned)state);
    printf("changing=%d sessions=%u/%u entry=%zu\n", qv_kernel_changing(state), (unsigned)services,
           (unsigned)count, sizeof(link_entry));
    return 0;
}
EOF
    cat >"$work/consumer/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(consumer CXX C)
find_package(Quorvex 1 REQUIRED)
add_executable(status status.cpp)
target_link_libraries(status PRIVATE Quorvex::kernqry)
add_executable(status-c status.c)
target_link_libraries(status-c PRIVATE Quorvex::kernqry)
EOF
    check "qvsim session add" qvsim --dir "$work/package-quorvex" session add 3270 A
    # shellcheck disable=SC2046
    check "pkg-config consumer builds" \
        c++ -std=c++17 -o "$work/consumer/status-pc" "$work/consumer/status.cpp" \
        $(pkg-config --cflags --libs quorvex)
    # shellcheck disable=SC2046
    check "pkg-config C consumer builds" \
        cc -std=c11 -Wall -Wextra -pedantic -Werror -o "$work/consumer/status-c-pc" \
        "$work/consumer/status.c" $(pkg-config --cflags --libs quorvex)
    check "find_package consumers build" sh -c "cmake -S '$work/consumer' -B '$work/consumer/b' \
        >/dev/null && cmake --build '$work/consumer/b' >/dev/null"
    for program in "$work/consumer/status-c-pc" "$work/consumer/b/status-c"; do
        expect_output "C consumer $(basename "$program")" "rc=0 state=2
changing=0 sessions=0/1 entry=145
" 0 env QVPATH="$work/package-quorvex" "$program"
    done
    for program in "$work/consumer/status-pc" "$work/consumer/b/status"; do
        expect_output "consumer $(basename "$program")" "rc=0 state=2
" 0 env QVPATH="$work/package-quorvex" "$program"
    done
    for program in "$work/consumer/status-pc" "$work/consumer/b/status" \
        "$work/consumer/status-c-pc" "$work/consumer/b/status-c"; do
        if readelf -d "$program" | grep -q 'NEEDED.*\[libkernqry\.so\.1\]'; then
            pass
        else
            fail "$program does not need libkernqry.so.1"
        fi
    done
}

# check_unit_commands: the system units' commands, with the settings of /etc/default/quorvex, run
# as the units' system user with the units' umask, over a subsystem directory they may only read:
# the metrics unit writes its state folder, which the node exporter's link leads to, also with
# session letters set; the gate passes.
check_unit_commands() {
    local qvpath="$work/units-quorvex" command timeout sessions status metrics=/var/lib/quorvex-metrics
    check "the units' system user" getent passwd _quorvex
    check "the metrics' folder is the system user's" \
        test "$(stat -c %U:%a "$metrics")" = "_quorvex:755"
    check "an empty metrics file from the start" test -f "$metrics/quorvex.prom" -a ! -s "$metrics/quorvex.prom"
    # The subsystem directory readable by all, as the units need it.
    chmod 711 "$work"
    (umask 022 && qvsim --dir "$qvpath" init >/dev/null && qvsim --dir "$qvpath" kernel 2 &&
        qvsim --dir "$qvpath" link add L1 --sessions 4) || fail "qvsim for the metrics unit"
    # shellcheck disable=SC1091
    timeout=$(. /etc/default/quorvex && echo "$QUORVEX_METRICS_TIMEOUT")
    # shellcheck disable=SC1091
    sessions=$(. /etc/default/quorvex && echo "$QUORVEX_SESSIONS")
    # The command line as systemd hands it on: "$$" is a "$".
    command=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/quorvex-metrics.service)
    command=${command//'$$'/'$'}
    check "the metrics unit's command as _quorvex" \
        setpriv --reuid=_quorvex --regid=_quorvex --clear-groups --no-new-privs \
        env -i QVPATH="$qvpath" QUORVEX_METRICS_TIMEOUT="$timeout" QUORVEX_SESSIONS="$sessions" \
        sh -c "umask 0022 && exec $command"
    # An empty setting means its default (the gate's below runs with an empty limit).
    check "the metrics unit's command with empty settings" \
        setpriv --reuid=_quorvex --regid=_quorvex --clear-groups --no-new-privs \
        env -i QVPATH="$qvpath" QUORVEX_METRICS_TIMEOUT= QUORVEX_SESSIONS= \
        sh -c "umask 0022 && exec $command"
    check "the metrics written by _quorvex" test "$(stat -c %U:%a "$metrics/quorvex.prom")" = "_quorvex:644"
    check "the metrics through the link" \
        grep -qx 'quorvex_sessions 4' /var/lib/prometheus/node-exporter/quorvex.prom
    check "no session series without letters" \
        sh -c "! grep -q '^quorvex_session_up' '$metrics/quorvex.prom'"
    check "the metrics unit's command with session letters" \
        setpriv --reuid=_quorvex --regid=_quorvex --clear-groups --no-new-privs \
        env -i QVPATH="$qvpath" QUORVEX_METRICS_TIMEOUT="$timeout" QUORVEX_SESSIONS=A \
        sh -c "umask 0022 && exec $command"
    check "a session series for the letter" \
        grep -qx 'quorvex_session_up{kind="3270",session="A"} 0' "$metrics/quorvex.prom"
    # The gate's command, as systemd hands it on.
    command=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/quorvex-ready.service)
    command=${command//'$$'/'$'}
    status=0
    setpriv --reuid=_quorvex --regid=_quorvex --clear-groups --no-new-privs \
        env -i QVPATH="$qvpath" QUORVEX_READY_LIMIT= QUORVEX_SESSIONS="$sessions" \
        sh -c "umask 0077 && exec $command" >"$work/out" 2>&1 || status=$?
    if [ "$status" -eq 0 ] && tail -c 23 "$work/out" | cmp -s - <(printf 'Quorvex now available\r\n'); then
        pass
    else
        fail "the gate's command as _quorvex: status $status, $(tail -c 60 "$work/out" | od -An -c)"
    fi
    # Debian's node exporter, where it is installed (as the engines' test installs it).
    if command -v prometheus-node-exporter >/dev/null; then
        check "the node exporter serves the metrics read through the link" node_exporter_reads
    fi
}

# node_exporter_reads: the node exporter, on a loopback port of its own with the textfile
# collector alone, serves the metrics file through the link without a read error.
node_exporter_reads() {
    local port=$((20000 + RANDOM % 20000)) pid metrics="" try
    timeout 30 prometheus-node-exporter --web.listen-address="127.0.0.1:$port" \
        --collector.disable-defaults --collector.textfile \
        --collector.textfile.directory=/var/lib/prometheus/node-exporter >"$work/exporter.log" 2>&1 &
    pid=$!
    for try in $(seq 50); do
        metrics=$(timeout 2 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" &&
            printf "GET /metrics HTTP/1.0\r\n\r\n" >&3 && tr -d "\r" <&3' sh "$port" 2>/dev/null) &&
            [ -n "$metrics" ] && break
        sleep 0.1
    done
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    grep -qx 'quorvex_sessions 4' <<<"$metrics" && grep -qx 'node_textfile_scrape_error 0' <<<"$metrics" ||
        {
            echo "after $try tries: $(grep -E 'quorvex_sessions|textfile_scrape' <<<"$metrics") $(tail -3 "$work/exporter.log")"
            return 1
        }
}

# check_state_and_link: the group quorvex and the default subsystem directory with a fresh state,
# which a member of the group (an account of no name, as an operator added to it) changes and
# writes the console's log into, and an outsider cannot; the node exporter's link, gone with the
# exporter's purge, made again by the trigger the exporter's installation pulls.
check_state_and_link() {
    local dir=/var/lib/quorvex gid member outsider link=/var/lib/prometheus/node-exporter/quorvex.prom
    check "the group quorvex" getent group quorvex
    gid=$(getent group quorvex | cut -d: -f3)
    check "the default subsystem directory" test "$(stat -c %U:%G:%a "$dir")" = root:quorvex:2775
    check "the simulator's state in it" test "$(stat -c %G:%a "$dir/qvsim.json")" = quorvex:664
    member=(setpriv --reuid=64990 --regid=64990 --groups="$gid" --no-new-privs env -i PATH=/usr/bin:/bin)
    outsider=(setpriv --reuid=64991 --regid=64991 --clear-groups --no-new-privs env -i PATH=/usr/bin:/bin)
    check "a member of quorvex changes the state" "${member[@]}" qvsim --dir "$dir" kernel started
    expect_output "the state a member set" "STARTED" 0 env QVPATH="$dir" /usr/bin/svcboard
    check "a member of quorvex writes the log" "${member[@]}" sh -c "umask 0002 && echo x >$dir/MSGLOG.TXT"
    check "the log belongs to the group" test "$(stat -c %G "$dir/MSGLOG.TXT")" = quorvex
    check "an outsider cannot change the state" sh -c "! ${outsider[*]} qvsim --dir $dir kernel stopped"
    expect_output "the state an outsider left" "STARTED" 0 env QVPATH="$dir" /usr/bin/svcboard
    check "the link to the metrics" test "$(readlink "$link")" = ../../quorvex-metrics/quorvex.prom
    rm -f "$link"
    check "the exporter's installation pulls the trigger" \
        dpkg-trigger --no-await /usr/bin/prometheus-node-exporter
    check "the trigger runs" dpkg --triggers-only quorvex-tools
    check "the link made again" test "$(readlink "$link")" = ../../quorvex-metrics/quorvex.prom
}

# check_logrotate: the logrotate entry, for a subsystem directory of the test's own, empties the
# call log in place while it holds the lines logged before.
check_logrotate() {
    local dir="$work/rotate"
    check "logrotate reads the entry" logrotate -d -s "$work/rotate.state" /etc/logrotate.d/quorvex-sim
    qvsim --dir "$dir" init >/dev/null && qvsim --dir "$dir" kernel 2 || fail "qvsim for logrotate"
    QVPATH=$dir svcboard >/dev/null
    sed "s|^/var/lib/quorvex/qvsim.log {|$dir/qvsim.log {|" /etc/logrotate.d/quorvex-sim >"$work/rotate.conf"
    check "the entry names the default directory's log" grep -q "^$dir/qvsim.log {" "$work/rotate.conf"
    check "logrotate rotates the call log" logrotate -s "$work/rotate.state" -f "$work/rotate.conf"
    check "the rotated log holds the call" grep -q '^QVKQUERYSTATUS32 service=9' "$dir/qvsim.log.1"
    QVPATH=$dir svcboard >/dev/null
    check "the call log is appended to after its rotation" \
        test "$(grep -c '^QVKQUERYSTATUS32' "$dir/qvsim.log")" = 1
}

# A second version of quorvex-tools as an upgrade brings it: a higher version whose conffiles
# have changed.
build_upgrade_package() {
    local tree="$work/upgrade"
    dpkg-deb -R "$tools_deb" "$tree" &&
        sed -i "s/^Version: .*/&+upgrade/" "$tree/DEBIAN/control" &&
        echo "# a setting of the next version" >>"$tree/etc/default/quorvex" &&
        echo "# an item of the next version" >>"$tree/etc/zabbix/zabbix_agentd.conf.d/quorvex.conf" &&
        dpkg-deb --root-owner-group -b "$tree" "$work/quorvex-tools-upgrade.deb" >/dev/null
}

# check_unit_links: the units enabled as an operator enables them, kept across an upgrade that
# keeps the conffile the operator changed (and takes the one left as shipped), kept by a removal,
# and gone with a purge.
check_unit_links() {
    local link
    for link in $unit_links; do
        check "no $link before an enable" test ! -e "$link" -a ! -L "$link"
    done
    check "systemctl enable" systemctl enable quorvex-ready.service quorvex-metrics.timer
    check "systemctl --global enable" systemctl --global enable qvdesk.service \
        quorvex-console.service loggrab-dump.timer
    for link in $unit_links; do
        check "$link made by the enable" test -L "$link"
    done
    sed -i 's/^QUORVEX_METRICS_TIMEOUT=.*/QUORVEX_METRICS_TIMEOUT=4.5/' /etc/default/quorvex
    check "the upgrade package builds" build_upgrade_package
    check "the upgrade installs" dpkg -i --force-confold "$work/quorvex-tools-upgrade.deb"
    check "the changed conffile kept" grep -qx 'QUORVEX_METRICS_TIMEOUT=4.5' /etc/default/quorvex
    check "the new conffile beside it" grep -qx '# a setting of the next version' \
        /etc/default/quorvex.dpkg-dist
    check "the conffile left as shipped replaced" grep -qx '# an item of the next version' \
        /etc/zabbix/zabbix_agentd.conf.d/quorvex.conf
    for link in $unit_links; do
        check "$link kept by the upgrade" test -L "$link"
    done
    check "quorvex-tools removed" dpkg --remove quorvex-tools
    check "a removal keeps the conffile" grep -qx 'QUORVEX_METRICS_TIMEOUT=4.5' /etc/default/quorvex
    check "quorvex-tools purged" dpkg --purge quorvex-tools
    for link in $unit_links; do
        check "no $link after the purge" test ! -e "$link" -a ! -L "$link"
    done
    for file in /etc/default/quorvex /etc/default/quorvex.dpkg-dist /var/lib/quorvex-metrics \
        /var/lib/prometheus/node-exporter/quorvex.prom; do
        check "no $file after the purge" test ! -e "$file" -a ! -L "$file"
    done
    check "no record of the units after the purge" sh -c '! find /var/lib/systemd/deb-systemd-helper-enabled \
        /var/lib/systemd/deb-systemd-user-helper-enabled \( -name "*quorvex*" -o -name "*qvdesk*" \
        -o -name "*loggrab*" \) 2>/dev/null | grep -q .'
}

# --- The packages --------------------------------------------------------------------------
debs="$work/debs"
bash "$here/debs.sh" "$debs" >"$work/debs.log" 2>&1 || {
    cat "$work/debs.log" >&2
    echo "package-test: scripts/debs.sh failed" >&2
    exit 1
}
changes=$(ls "$debs"/quorvex-tools_*.changes)
# The source package and every binary package, -dbgsym ones included.
if lintian --fail-on error,warning "$changes" >"$work/lintian" 2>&1; then
    pass
else
    fail "lintian on $(basename "$changes"): $(grep -v 'root privileges' "$work/lintian")"
fi
for file in "$debs"/quorvex-tools_*.dsc "$debs"/quorvex-tools_*.orig.tar.xz; do
    if [ -f "$file" ]; then pass; else fail "no source package file $file"; fi
done
debs_installed=""
for package in quorvex-tools quorvex-sim quorvex-dev; do
    deb=$(ls "$debs"/"${package}"_*.deb 2>/dev/null || true)
    if [ -z "$deb" ]; then
        fail "no package $package"
        continue
    fi
    if [ -f "$(ls "$debs"/"${package}"-dbgsym_*.deb 2>/dev/null)" ]; then
        pass
    else
        fail "no package $package-dbgsym"
    fi
    debs_installed="$debs_installed $deb"
    # quorvex-tools takes what the tools add (units, plugins, agent settings) as it comes.
    [ "$package" = quorvex-tools ] ||
        dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' >>"$work/package-files"
done
debs=$debs_installed
tools_deb=$(ls "$work"/debs/quorvex-tools_*.deb)
sim_deb=$(ls "$work"/debs/quorvex-sim_*.deb)
depends=$(dpkg-deb -f "$tools_deb" Depends)
for needed in 'libc6' 'quorvex-sim | libkernqry.so.1' 'quorvex-sim | libappc.so.1' \
    'quorvex-sim | libmgtverb.so.1'; do
    if echo "$depends" | sed 's/, /\n/g; s/ (>= [^)]*)//g' | grep -qxF "$needed"; then
        pass
    else
        fail "quorvex-tools Depends '$depends' lacks '$needed'"
    fi
done
if [ "$(dpkg-deb -f "$sim_deb" Provides)" = "libappc.so.1, libkernqry.so.1, libmgtverb.so.1" ]; then
    pass
else
    fail "quorvex-sim Provides: $(dpkg-deb -f "$sim_deb" Provides)"
fi
# What apt show tells of quorvex-tools names the monitoring programs and the units.
description=$(dpkg-deb -f "$tools_deb" Description)
for word in qvstat check_quorvex quorvex-metrics.timer quorvex-ready.service \
    quorvex-online.target quorvex-console.service loggrab-dump.timer; do
    if grep -qF "$word" <<<"$description"; then pass; else fail "quorvex-tools' description lacks $word"; fi
done
file=$(grep -v -E "^\./(etc/logrotate\.d/quorvex-sim|usr/(bin/(qvsim|qvconform)|lib/(sysusers|tmpfiles)\.d/quorvex-sim\.conf|lib/$triplet/(quorvex-sim/[^/]+|lib[a-z]+\.so|pkgconfig/quorvex\.pc|cmake/Quorvex/[^/]+)|include/quorvex/quorvex\.h|share/man/man[17]/[^/]+\.gz|share/doc/quorvex-(sim|dev)/[^/]+|share/bash-completion/completions/(qvsim|qvconform|MSGVIEW\.EXE)|share/lintian/overrides/quorvex-sim))$" \
    "$work/package-files" || true)
if [ -z "$file" ]; then pass; else fail "quorvex-sim or quorvex-dev: files outside the usual places: $file"; fi

if [ "$(id -u)" -eq 0 ] && [ "${CI:-}" = true ]; then
    prefix=/usr
    # shellcheck disable=SC2086
    dpkg -i $debs >"$work/dpkg.log" 2>&1 || {
        cat "$work/dpkg.log" >&2
        echo "package-test: dpkg -i failed" >&2
        exit 1
    }
    installed="quorvex-tools quorvex-sim quorvex-dev"
    check_files package /usr
    check_programs package
    for pair in svcboard:libkernqry.so.1 pairtally:libappc.so.1 pairtally:libmgtverb.so.1; do
        check "${pair#*:} through the cache" resolves_through_cache "/usr/bin/${pair%%:*}" \
            "${pair#*:}" "/usr/lib/$triplet/quorvex-sim"
    done
    check "MSGVIEW.EXE on PATH is the simulator's" \
        test "$(realpath /usr/bin/MSGVIEW.EXE)" = "/usr/lib/$triplet/quorvex-sim/MSGVIEW.EXE"
    check "man MSGVIEW.EXE finds the simulator's page" \
        test "$(realpath "$(man -w MSGVIEW.EXE)")" = /usr/share/man/man1/MSGVIEW.EXE.sim.1.gz

    check "vendor package builds" build_vendor_package
    check "vendor package installs" dpkg -i "$work/quorvex-vendor-test.deb"
    installed="quorvex-vendor-test $installed"
    expect_output "svcboard answered by the vendor" "Not configured" 0 \
        env QVPATH="$work/package-quorvex" /usr/bin/svcboard
    expect_output "pairtally answered by the vendor" "0" 0 \
        env QVPATH="$work/package-quorvex" /usr/bin/pairtally
    expect_output "MSGVIEW.EXE on PATH is the vendor's" "vendor console
" 0 MSGVIEW.EXE
    check "man MSGVIEW.EXE finds the vendor's page" \
        test "$(realpath "$(man -w MSGVIEW.EXE)")" = /usr/share/man/man1/MSGVIEW.EXE.vendor.1.gz
    libpath="/usr/lib/$triplet/quorvex-sim"
    expect_output "LD_LIBRARY_PATH puts the simulator first" "STARTED" 0 \
        env QVPATH="$work/package-quorvex" /usr/bin/svcboard
    libpath=""
    check "vendor package goes" dpkg --purge quorvex-vendor-test
    installed="quorvex-tools quorvex-sim quorvex-dev"
    expect_output "svcboard answered by the simulator again" "STARTED" 0 \
        env QVPATH="$work/package-quorvex" /usr/bin/svcboard
    check "the simulator's libraries through the cache again" \
        resolves_through_cache /usr/bin/svcboard libkernqry.so.1 "/usr/lib/$triplet/quorvex-sim"
    check "the simulator's MSGVIEW.EXE again" \
        test "$(realpath /usr/bin/MSGVIEW.EXE)" = "/usr/lib/$triplet/quorvex-sim/MSGVIEW.EXE"
    check "the simulator's page again" \
        test "$(realpath "$(man -w MSGVIEW.EXE)")" = /usr/share/man/man1/MSGVIEW.EXE.sim.1.gz

    check_consumer

    # --- qvconform (quorvex-dev) against the simulated libraries the alternatives name ---
    check "qvconform passes against the simulator through the alternatives" \
        run_installed env QVPATH="$work/package-quorvex" /usr/bin/qvconform

    check_unit_commands
    check_state_and_link
    check_logrotate
    check_unit_links
    installed="quorvex-sim quorvex-dev"

    check "the packages go" dpkg --purge quorvex-sim quorvex-dev
    installed=""
    check "no subsystem directory after the purge" test ! -e /var/lib/quorvex
    check "no alternative left" sh -c "! update-alternatives --query $group >/dev/null 2>&1"
    check "no link left" test ! -e "/usr/lib/$triplet/libkernqry.so.1" -a ! -e /usr/bin/MSGVIEW.EXE
else
    root="$work/root"
    for deb in $debs; do dpkg-deb -x "$deb" "$root"; done
    check_files package "$root/usr"
fi

# --- cmake --install: no alternatives here, so LD_LIBRARY_PATH names the simulator's folder ---
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 || {
    cat "$work/install.log" >&2
    echo "package-test: cmake --install failed" >&2
    exit 1
}
prefix="$work/prefix"
simdir="$prefix/lib/$triplet/quorvex-sim"
check_files install "$prefix"
libpath="$simdir"
check_programs install
libpath=""

echo "package-test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
