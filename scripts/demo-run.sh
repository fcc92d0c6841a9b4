#!/usr/bin/env bash
# The demo itself, over a built tree: everything lives in one temporary folder, removed at the end.
set -euo pipefail
build=$(cd "${1:-build/default}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qvdemo.XXXXXX")
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT TERM
export PATH="$build/bin:$PATH" QVPATH="$work/quorvex"

echo "The demo grows as the tools land; the build is in $build."
