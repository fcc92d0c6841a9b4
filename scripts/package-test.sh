#!/usr/bin/env bash
# Builds the Debian package in a build folder and checks it, and `cmake --install` into a
# temporary prefix: every file in place, the programs' run path relative to themselves, and the
# installed programs running against a fresh simulated subsystem.
#   scripts/package-test.sh BUILD_DIR
# As root with CI=true the package is installed with dpkg (and removed at the end); otherwise it
# is unpacked into a temporary root. Ends with the line "package-test: N passed, N failed".
set -euo pipefail
build=$(cd "${1:?usage: scripts/package-test.sh BUILD_DIR}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qvpackage.XXXXXX")
installed_with_dpkg=""
desktop=""
cleanup() {
    [ -n "$desktop" ] && QVDESKTOP="$desktop" "$prefix/bin/qvdesk" stop >/dev/null 2>&1
    [ -n "$installed_with_dpkg" ] && dpkg --purge quorvex-tools >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

programs="loggrab svcboard pairtally wiretally readyhold qvsim qvdesk MSGVIEW.EXE"
libraries="libkernqry.so libappc.so libmgtverb.so"
passed=0
failed=0

pass() { passed=$((passed + 1)); }
fail() {
    failed=$((failed + 1))
    echo "FAIL: $*" >&2
}
# Runs a program of the tree under test with a clean environment of its own; no
# LD_LIBRARY_PATH, so that only the run path can find the subsystem's libraries.
run_installed() {
    env -u LD_LIBRARY_PATH PATH="$prefix/bin:/usr/bin:/bin" "$@"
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

# loads_from PROGRAM LIBDIR: the loader finds every library PROGRAM needs, and the subsystem's
# libraries in LIBDIR.
loads_from() {
    local line path
    run_installed ldd "$1" >"$work/ldd" 2>&1 || return 1
    ! grep -q 'not found' "$work/ldd" || return 1
    while read -r line; do
        path=$(realpath "$(echo "$line" | sed -n 's/.*=> \([^ ]*\) .*/\1/p')")
        [ "$(dirname "$path")" = "$(realpath "$2")" ] || return 1
    done < <(grep -E '^\s*lib(kernqry|appc|mgtverb)\.so ' "$work/ldd")
}

# check_tree PREFIX LABEL FILES: FILES lists what the package or the installation put below
# PREFIX, one path relative to it a line.
check_tree() {
    prefix=$1
    local label=$2 files=$3 name libdir file runpath expected_runpath status qvpath
    libdir=$(grep -m1 '/quorvex/libkernqry\.so$' "$files" || echo lib/quorvex/libkernqry.so)
    libdir="$prefix/$(dirname "$libdir")"
    for name in $programs; do
        if [ -x "$prefix/bin/$name" ]; then pass; else fail "$label: bin/$name missing"; fi
    done
    for name in $libraries; do
        if [ -f "$libdir/$name" ]; then pass; else fail "$label: $name missing"; fi
    done
    while read -r name; do
        if [ "$(man -M "$prefix/share/man" -w "$name" 2>/dev/null)" = \
            "$prefix/share/man/man1/$name.1.gz" ]; then
            pass
        else
            fail "$label: man finds no page for $name"
        fi
    done < <(sed -n 's|^bin/||p' "$files")
    if grep -qx 'share/doc/quorvex-tools/README.md' "$files"; then pass; else fail "$label: README"; fi
    # Units and the agent file of a /usr package lie outside /usr, as ./lib/... and ./etc/...
    file=$(grep -v -E '^(bin/[^/]+|lib/([^/]+/)?quorvex/[^/]+\.so|share/man/man1/[^/]+\.1\.gz|share/doc/quorvex-tools/[^/]+)$' "$files" |
        grep -v -E '^(lib/nagios/plugins/check_quorvex|(\./)?lib/systemd/(system|user)/[^/]+\.(service|timer)|(\./)?etc/zabbix/zabbix_agentd\.conf\.d/quorvex\.conf)$' || true)
    if [ -z "$file" ]; then pass; else fail "$label: files outside the usual places: $file"; fi

    expected_runpath="\$ORIGIN/$(realpath -m --relative-to="$prefix/bin" "$libdir")"
    for name in $programs; do
        file="$prefix/bin/$name"
        [ -f "$file" ] || continue
        runpath=$(readelf -d "$file" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
        if [ "$runpath" != "$expected_runpath" ]; then
            fail "$label: $name has RUNPATH '$runpath', expected '$expected_runpath'"
        elif readelf -d "$file" | grep -q '(RPATH)'; then
            fail "$label: $name has an RPATH, which LD_LIBRARY_PATH cannot override"
        elif ! loads_from "$file" "$libdir"; then
            fail "$label: $name loads a subsystem library from elsewhere: $(ldd "$file")"
        else
            pass
        fi
    done

    qvpath="$work/$label-quorvex"
    if run_installed "$prefix/bin/qvsim" --dir "$qvpath" init >/dev/null; then
        pass
    else
        fail "$label: qvsim init"
    fi
    expect_output "$label: svcboard on a fresh state" "STOPPED" 0 \
        env QVPATH="$qvpath" "$prefix/bin/svcboard"
    expect_output "$label: wiretally on a fresh state" "0" 0 \
        env QVPATH="$qvpath" "$prefix/bin/wiretally"
    expect_output "$label: pairtally on a fresh state" "0" 0 \
        env QVPATH="$qvpath" "$prefix/bin/pairtally"
    expect_output "$label: qvstat on a fresh state" $'0\n' 0 \
        env QVPATH="$qvpath" "$prefix/bin/qvstat" --value links
    expect_output "$label: the monitoring plugin on a fresh state" \
        $'QUORVEX CRITICAL - kernel stopped, 0 links, 0 sessions | \'links\'=0;;;0;65535 \'sessions\'=0;;;0;65535\n' \
        2 env QVPATH="$qvpath" "$prefix/lib/nagios/plugins/check_quorvex"
    status=0
    run_installed env QVPATH="$qvpath" "$prefix/bin/readyhold" -w 0 >"$work/out" 2>&1 || status=$?
    if [ "$status" -eq 8 ] &&
        tail -c 26 "$work/out" | cmp -s - <(printf '\r\nQuorvex is not available'); then
        pass
    else
        fail "$label: readyhold -w 0: status $status, $(tail -c 40 "$work/out" | od -An -c)"
    fi
    check_console "$label" "$qvpath"
}

# check_console LABEL QVPATH: loggrab starts MSGVIEW.EXE of the tree on a desktop of its own and
# dumps it.
check_console() {
    local label=$1 qvpath=$2
    desktop="$work/$label-desktop/socket"
    mkdir -m 700 "$work/$label-desktop"
    expect_output "$label: qvdesk start" "" 0 env QVDESKTOP="$desktop" "$prefix/bin/qvdesk" start
    run_installed "$prefix/bin/qvsim" --dir "$qvpath" console add header alpha beta "" gamma ||
        fail "$label: qvsim console add"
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

rm -rf "$build/package"
cpack --config "$build/CPackConfig.cmake" -B "$build/package" >"$work/cpack.log" 2>&1 ||
    {
        cat "$work/cpack.log" >&2
        echo "package-test: cpack failed" >&2
        exit 1
    }
deb=$(ls "$build"/package/quorvex-tools_*.deb)
if [ "$(dpkg-deb -f "$deb" Package)" = quorvex-tools ]; then pass; else fail "package name"; fi
if dpkg-deb -f "$deb" Depends | grep -q 'libc6'; then pass; else fail "Depends lacks libc6"; fi
# The package's files relative to its prefix, as check_tree takes them.
dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sed 's|^\./usr/||' >"$work/package-files"

if [ "$(id -u)" -eq 0 ] && [ "${CI:-}" = true ]; then
    dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || {
        cat "$work/dpkg.log" >&2
        echo "package-test: dpkg -i failed" >&2
        exit 1
    }
    installed_with_dpkg=yes
    check_tree /usr package "$work/package-files"
else
    dpkg-deb -x "$deb" "$work/root"
    check_tree "$work/root/usr" package "$work/package-files"
fi

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 || {
    cat "$work/install.log" >&2
    echo "package-test: cmake --install failed" >&2
    exit 1
}
(cd "$work/prefix" && find . -type f | sed 's|^\./||') >"$work/install-files"
check_tree "$work/prefix" install "$work/install-files"

echo "package-test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
