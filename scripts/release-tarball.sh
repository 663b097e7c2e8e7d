#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes the release tarball, alsaaudio-VERSION.tar.gz, into OUT (the current
# folder unless given): the tree's own files (git's list where there is one,
# else every file but build products), without the Debian packaging, which a
# distribution brings itself. Reproducible: sorted names, every time that of
# the release in NEWS (or SOURCE_DATE_EPOCH), owner root, modes 0644 and 0755.
#   usage: scripts/release-tarball.sh [OUT]
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mkdir -p "${1:-.}" && cd "${1:-.}" && pwd)
version=$(sed -n 's/^project(alsaaudio VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
# NEWS opens with the release: "alsaaudio 1.3.0 (2026-12-24)".
released=$(sed -n "1s/^alsaaudio $version (\([0-9-]*\))$/\1/p" NEWS)
[ -n "$released" ] || { echo "NEWS does not open with alsaaudio $version (YYYY-MM-DD)" >&2; exit 1; }
epoch=${SOURCE_DATE_EPOCH:-$(date -u -d "$released" +%s)}
name=alsaaudio-$version
list=$(mktemp)
trap 'rm -f "$list"' EXIT
if git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
    git ls-files > "$list"
else
    find . -type f ! -path './.git/*' ! -path './build*' ! -path './Testing/*' | sed 's,^\./,,' > "$list"
fi
grep -v '^debian/' "$list" | LC_ALL=C sort > "$list.sorted"
mv "$list.sorted" "$list"
tar --create --format=gnu --sort=name --files-from="$list" --transform="s,^,$name/," \
    --mtime="@$epoch" --owner=0 --group=0 --numeric-owner --mode='a+rX,u+w,go-w' |
    gzip -9 -n > "$out/$name.tar.gz"
echo "$out/$name.tar.gz"
