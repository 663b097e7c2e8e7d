#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian source and binary packages from this tree into OUT
# (build-deb/ unless given): installs what the build needs, makes the release
# tarball (scripts/release-tarball.sh) into the upstream one, unpacks it with
# debian/ beside it (so that nothing is written in the tree), and runs
# dpkg-buildpackage.
# DEB_BUILD_OPTIONS=nocheck skips the unit tests; further arguments go to
# dpkg-buildpackage (-a i386 for a cross build, say).
#   usage: scripts/build-deb.sh [OUT [DPKG-BUILDPACKAGE-ARGUMENTS...]]
set -euo pipefail
cd "$(dirname "$0")/.."
sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive
if ! command -v dpkg-buildpackage > /dev/null || ! dpkg-checkbuilddeps > /dev/null 2>&1; then
    $sudo apt-get update
    $sudo apt-get install -y --no-install-recommends dpkg-dev build-essential
    $sudo apt-get build-dep -y ./
fi
version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}
out=${1:-build-deb}
shift $(($# > 0 ? 1 : 0))
src=$out/alsaaudio-$upstream
rm -rf "$out"
mkdir -p "$out"
# The upstream release tarball, as Debian takes an upstream's: the source
# package is made from it and debian/, which the build adds beside it.
tarball=$(scripts/release-tarball.sh "$out")
mv "$tarball" "$out/alsaaudio_$upstream.orig.tar.gz"
tar -xzf "$out/alsaaudio_$upstream.orig.tar.gz" -C "$out"
git ls-files -z debian 2> /dev/null | xargs -0 cp --parents -t "$src" 2> /dev/null ||
    tar -cf - debian | tar -xf - -C "$src"
# Modes as the tree's own: 0644, and 0755 for folders and programs, whatever
# the builder's umask made of the copy, since the source package keeps them.
chmod -R u=rwX,go=rX "$src"
# The copy's times are those of the changelog's entry, as an unpacked source
# package's are, so that the packages do not depend on when or where they
# were built.
find "$src" -exec touch -h -d "@$(dpkg-parsechangelog -S Timestamp)" {} +
# The system's own tools only, as in a build chroot: an interpreter that comes
# first on the PATH (pyenv's, say) has none of Debian's Python modules.
(cd "$src" && PATH=/usr/sbin:/usr/bin:/sbin:/bin dpkg-buildpackage -us -uc "$@")
ls "$out"/*.deb
