#!/usr/bin/env bash
# Makes or updates a signed apt repository of the suite's packages, for the hosts of a fleet:
#
#   scripts/apt-repo.sh DEB_DIR REPO_DIR [SUITE]        (SUITE: bookworm)
#
# Every .deb in DEB_DIR goes into REPO_DIR/public (dists/ and pool/, to be served as they are by
# any web server); a package already there at another version is replaced, so running it again
# with newer packages is how a fleet's upgrade is published. The first run makes a signing key
# without a passphrase in REPO_DIR/private (keep that folder to yourself, never serve it) and
# writes its public half as REPO_DIR/public/quorvex-archive-keyring.gpg: hand that file to the
# hosts out of band (the Ansible role copies it from the control host), for "Signed-By:".
set -euo pipefail
debs=$(cd "${1:?usage: scripts/apt-repo.sh DEB_DIR REPO_DIR [SUITE]}" && pwd)
repo=${2:?usage: scripts/apt-repo.sh DEB_DIR REPO_DIR [SUITE]}
suite=${3:-bookworm}
[[ $suite =~ ^[A-Za-z0-9._-]+$ ]] || { echo "apt-repo.sh: bad suite name: $suite" >&2; exit 2; }
for tool in reprepro gpg; do
    command -v "$tool" >/dev/null ||
        { echo "apt-repo.sh: $tool is missing: apt-get install reprepro gnupg" >&2; exit 2; }
done
shopt -s nullglob
packages=("$debs"/*.deb)
[[ ${#packages[@]} -gt 0 ]] || { echo "apt-repo.sh: no .deb in $debs" >&2; exit 2; }
mkdir -p "$repo/private/conf" "$repo/public"
repo=$(cd "$repo" && pwd)
export GNUPGHOME=$repo/private/gnupg
if [[ ! -d $GNUPGHOME ]]; then
    mkdir -m 700 "$GNUPGHOME"
    gpg --batch --quiet --passphrase '' --quick-generate-key \
        "Quorvex fleet repository <repository@quorvex-tools.example>" ed25519 sign never 2>/dev/null
    gpg --batch --quiet --check-trustdb 2>/dev/null || true
fi
key=$(gpg --batch --with-colons --list-secret-keys | awk -F: '$1 == "fpr" { print $10; exit }')
gpg --batch --yes --export "$key" >"$repo/public/quorvex-archive-keyring.gpg"
distributions=$repo/private/conf/distributions
if ! grep -qx "Codename: $suite" "$distributions" 2>/dev/null; then
    cat >>"$distributions" <<CONF
Origin: Quorvex operator tools
Label: Quorvex operator tools
Codename: $suite
Architectures: amd64 arm64 i386 armhf
Components: main
Description: the Quorvex operator tools and the simulated subsystem
SignWith: $key

CONF
fi
reprepro --silent --basedir "$repo/private" --outdir "$repo/public" includedeb "$suite" \
    "${packages[@]}"
reprepro --basedir "$repo/private" --outdir "$repo/public" list "$suite"
