#!/usr/bin/env bash
# Builds the suite's Debian packages into a folder, for the tests that install them on hosts of
# their own (booted containers, a fleet's apt repository). Prints the packages' paths.
#   scripts/debs.sh OUT_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$(mkdir -p "${1:?usage: scripts/debs.sh OUT_DIR}" && cd "$1" && pwd)
. "$here/deps.sh"
qv_ensure_packages
build=$out/.build
cmake -S "$here/.." -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -- -j6 >/dev/null
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$build/cpack.log" 2>&1 ||
    { cat "$build/cpack.log" >&2; exit 1; }
ls "$out"/*.deb
