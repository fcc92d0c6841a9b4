#!/bin/sh
# Runs every fuzz target of a fuzz build for a fixed time each; builds nothing.
# Usage: fuzz/run.sh [BUILD_DIR [SECONDS]]   (defaults: build/fuzz, 30)
# Exit status: 0 when every target ran its time without a finding, 1 otherwise.
set -u
build=${1:-build/fuzz}
seconds=${2:-30}
targets=$build/fuzzers
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -d "$targets" ]; then
    echo "fuzz/run.sh: no fuzz targets in $targets (cmake --preset fuzz && cmake --build --preset fuzz)" >&2
    exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
found=0
for target in "$targets"/*; do
    [ -f "$target" ] && [ -x "$target" ] || continue
    found=1
    name=$(basename "$target")
    mkdir -p "$work/$name"
    # Seeds, when the target has any, are read alongside the corpus grown in this run.
    seeds=$here/corpus/$name
    [ -d "$seeds" ] || seeds=
    echo "== $name: $seconds s"
    if ! "$target" -max_total_time="$seconds" -print_final_stats=1 \
            -artifact_prefix="$work/$name-" "$work/$name" ${seeds:+"$seeds"} >"$work/$name.log" 2>&1; then
        status=1
        tail -n 40 "$work/$name.log"
        for artifact in "$work/$name"-*; do
            [ -f "$artifact" ] && echo "finding: $(basename "$artifact"): $(od -An -tx1 -v "$artifact" | tr -d ' \n' | head -c 512)"
        done
    else
        grep -E '^stat::number_of_executed_units|^Done' "$work/$name.log" || true
    fi
done
if [ "$found" = 0 ]; then
    echo "fuzz/run.sh: no fuzz targets in $targets" >&2
    exit 1
fi
exit $status
