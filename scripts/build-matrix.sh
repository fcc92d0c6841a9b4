#!/usr/bin/env bash
# Configures and builds the products (no tests, no benchmarks) in every standard build type with
# g++ and a short list with clang++, and once as a Debian package build does, with the flags of
# dpkg-buildflags. Warnings stay warnings, as for a packager, except in the builds marked werror,
# where the optimizers' diagnostics must not fail QV_WERROR=ON; GoogleTest and Google Benchmark
# are kept out of reach, so a build that still looked for them fails.
#   scripts/build-matrix.sh [PARALLEL]     PARALLEL: builds at once, one job each (default 6)
# Builds into build/matrix/NAME; ends with "build-matrix: N built, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
parallel=${1:-6}
out=build/matrix
mkdir -p "$out"

debian_flags() {
    echo "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
    echo "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)"
    echo "-DCMAKE_SHARED_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)"
}

# NAME COMPILER BUILD_TYPE [EXTRA...]
variants=(
    "gcc-debug g++ Debug"
    "gcc-release g++ Release"
    "gcc-relwithdebinfo g++ RelWithDebInfo"
    "gcc-minsizerel g++ MinSizeRel"
    "gcc-none g++ -"
    "clang-release clang++ Release"
    "clang-debug clang++ Debug"
    "debian g++ None debian"
    "gcc-release-werror g++ Release werror"
    "gcc-minsizerel-werror g++ MinSizeRel werror"
    "clang-release-werror clang++ Release werror"
)

build_variant() { # NAME COMPILER BUILD_TYPE [debian|werror]
    local name=$1 compiler=$2 type=$3 dir="$out/$1" args=()
    [ "$type" = - ] && type=""
    args=(-S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE="$type"
        -DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
        -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
    if [ "${4:-}" = debian ]; then
        local flag
        while IFS= read -r flag; do args+=("$flag"); done < <(debian_flags)
        args+=(-DCMAKE_INSTALL_PREFIX=/usr)
    fi
    [ "${4:-}" = werror ] && args+=(-DQV_WERROR=ON)
    rm -rf "$dir"
    if cmake "${args[@]}" >"$out/$name.log" 2>&1 && cmake --build "$dir" -- -j1 >>"$out/$name.log" 2>&1; then
        echo "built $name ($(grep -c 'warning:' "$out/$name.log") warnings)"
    else
        echo "FAILED $name (see $out/$name.log)"
        tail -20 "$out/$name.log" >&2
        return 1
    fi
}
export -f build_variant debian_flags
export out

results=$(printf '%s\n' "${variants[@]}" |
    xargs -P "$parallel" -L 1 bash -c 'build_variant "$@"' build_variant)
echo "$results"
built=$(grep -c '^built' <<<"$results")
broken=$(grep -c '^FAILED' <<<"$results")
echo "build-matrix: $built built, $broken failed"
[ "$broken" -eq 0 ]
