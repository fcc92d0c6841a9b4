# Sourced by the quick-start scripts: makes sure Debian's packages for building and testing are
# there. As root it installs what is missing; otherwise it prints the one line that would.
QV_PACKAGES="g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev bash-completion
nlohmann-json3-dev clang libclang-rt-14-dev man-db groff-base dpkg-dev file clang-format clang-tidy"
# What scripts/debs.sh needs to build the packages (the Build-Depends of debian/control without
# the tests' own, and the packaging tools).
QV_DEB_BUILD_PACKAGES="debhelper dpkg-dev g++ cmake ninja-build pkg-config nlohmann-json3-dev git xz-utils"
# What scripts/package-test.sh needs beyond them.
QV_PACKAGE_TEST_PACKAGES="lintian gcc logrotate"
# What scripts/test-under-load.sh needs beyond them: the load itself.
QV_LOAD_TEST_PACKAGES="stress-ng"

qv_missing_packages() { # [PACKAGES], by default QV_PACKAGES
    local missing="" p
    for p in ${1:-$QV_PACKAGES}; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            missing="$missing $p"
    done
    echo "$missing"
}

qv_ensure_packages() { # [PACKAGES], by default QV_PACKAGES
    local missing
    missing=$(qv_missing_packages "${1:-}")
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing:$missing"
        export DEBIAN_FRONTEND=noninteractive
        apt-get -o DPkg::Lock::Timeout=600 update -qq &&
            apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $missing >/dev/null ||
            { echo "apt-get failed" >&2; return 1; }
    else
        echo "Missing packages. Install them with:" >&2
        echo "  sudo apt-get install -y$missing" >&2
        return 1
    fi
}

qv_build() {
    local preset=$1
    cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" -- -k 0
}
