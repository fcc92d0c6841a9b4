#!/usr/bin/env bash
# Builds the suite's Debian packages with dpkg-buildpackage into a folder, for the tests that
# install them (the package test, booted containers, a fleet's apt repository), and prints the
# paths of the .deb files. The build runs in a temporary copy of the tree, so the tree stays as it
# is; the folder also gets the source package (its upstream tarball included), the -dbgsym
# packages and the .changes file.
#   scripts/debs.sh OUT_DIR [VERSION]
# VERSION (UPSTREAM-REVISION, for example 1.0.0-1 or 1.0.0-2+next) builds the same sources as
# that version instead of the changelog's latest, for upgrade tests: the copy's changelog gets
# an entry for it and its project version becomes UPSTREAM. quorvex-sim breaks quorvex-tools
# before 1.0.0-1, so a set below that version cannot be installed together.
# The tests are not built (the nocheck profile): the suite runs on its own.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tree=$(cd "$here/.." && pwd)
out=$(mkdir -p "${1:?usage: scripts/debs.sh OUT_DIR [VERSION]}" && cd "$1" && pwd)
version=${2:-}
if [ -n "$version" ] && ! [[ $version =~ ^[0-9][A-Za-z0-9.+~]*-[A-Za-z0-9.+~]+$ ]]; then
    echo "debs.sh: VERSION is UPSTREAM-REVISION, such as 1.0.0-2, not '$version'" >&2
    exit 2
fi
. "$here/deps.sh"
qv_ensure_packages "$QV_DEB_BUILD_PACKAGES"

work=$(mktemp -d "${TMPDIR:-/tmp}/qvdebs.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The tree as git sees it (tracked files and new ones not ignored, as they are on disk), never
# the build folders; outside a checkout, everything but the build folders.
copy="$work/quorvex-tools"
mkdir "$copy"
if git -C "$tree" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$tree" && git ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
        tar -cf - --null -T -) | tar -xf - -C "$copy"
else
    tar -C "$tree" --exclude=./build --exclude='./build-*' --exclude='./obj-*' -cf - . |
        tar -xf - -C "$copy"
fi

if [ -n "$version" ]; then
    upstream=${version%-*}
    sed -i -E "0,/^project\\(quorvex-tools VERSION [^ ]+/s//project(quorvex-tools VERSION $upstream/" \
        "$copy/CMakeLists.txt"
    grep -q "^project(quorvex-tools VERSION $upstream " "$copy/CMakeLists.txt" || {
        echo "debs.sh: the project version cannot be set to $upstream" >&2
        exit 2
    }
    maintainer=$(sed -n 's/^Maintainer: //p' "$copy/debian/control" | head -1)
    {
        printf 'quorvex-tools (%s) unstable; urgency=medium\n\n' "$version"
        printf '  * The same sources packaged as %s, for upgrade tests.\n\n' "$version"
        printf ' -- %s  %s\n\n' "$maintainer" "$(date -R -u -d @"${SOURCE_DATE_EPOCH:-$(date +%s)}")"
        cat "$copy/debian/changelog"
    } >"$copy/debian/changelog.new"
    mv "$copy/debian/changelog.new" "$copy/debian/changelog"
fi
version=$(cd "$copy" && dpkg-parsechangelog -S Version)
upstream=${version%-*}

# The upstream tarball of a non-native package: the tree without debian/.
source="$work/quorvex-tools-$upstream"
mv "$copy" "$source"
tar -C "$work" --exclude="quorvex-tools-$upstream/debian" -cJf \
    "$work/quorvex-tools_$upstream.orig.tar.xz" "quorvex-tools-$upstream"

(cd "$source" && DEB_BUILD_OPTIONS="nocheck parallel=6" dpkg-buildpackage -us -uc -sa -Pnocheck \
    >"$work/build.log" 2>&1) || {
    tail -60 "$work/build.log" >&2
    echo "debs.sh: dpkg-buildpackage failed" >&2
    exit 1
}
cp "$work/build.log" "$out/quorvex-tools_${version}_build.log"
changes=$(ls "$work"/quorvex-tools_"${version}"_*.changes)
cp "$changes" "$out/"
# The .changes file lists every file of the build (source, packages, build information).
sed -n '/^Files:/,/^[^ ]/s/^ [0-9a-f]\{32\} [0-9]* [^ ]* [^ ]* //p' "$changes" |
    while read -r file; do cp "$work/$file" "$out/"; done
ls "$out"/*_"${version}"_*.deb
