#!/usr/bin/env bash
# Static checks: every tracked C++ source formatted as .clang-format says, and clang-tidy with the
# .clang-tidy files over every source of the default and fuzz builds. Any finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
qv_ensure_packages

echo "== formatting"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
echo "formatting: clean"

echo "== clang-tidy"
# clang-tidy reads a .clang-tidy it cannot parse as no configuration at all, and would then
# check something else without a word: each must load cleanly first.
for config in $(git ls-files '.clang-tidy' '*/.clang-tidy'); do
    errors=$(cd "$(dirname "$config")" && clang-tidy --dump-config 2>&1 >/dev/null) || true
    if [ -n "$errors" ]; then
        echo "$config: $errors" >&2
        exit 1
    fi
done
cmake --preset default >/dev/null
# The fuzz targets are built by the fuzz preset alone; configuring it gives their compile commands.
cmake --preset fuzz >/dev/null
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6
sources="$PWD/(bench|conform|consolecapture|desktop|host|monitoring|query|readywait|record|sim|statusreport|subsys|tallies|tests)/"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { run-clang-tidy -p build/default -j "$jobs" -quiet "$sources" &&
    run-clang-tidy -p build/fuzz -j "$jobs" -quiet "$PWD/fuzz/"; } >"$log" 2>&1; then
    grep -v -e '^clang-tidy' -e 'warnings generated' -e '^Suppressed' -e 'Use -header-filter' \
        -e 'NOLINT' "$log" >&2
    echo "clang-tidy: findings above" >&2
    exit 1
fi
echo "clang-tidy: $(grep -c '^clang-tidy' "$log") sources, no findings"
