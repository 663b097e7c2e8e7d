#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs, as written, the commands that follow the marker comment in a README:
# in a folder of its own that holds the source's bindings/ and a build/ with
# the built library and jar, so that the commands' own paths work. The
# configure and build lines are left out: the tree is built already.
#   usage: readme_commands.sh README SOURCE-DIR BUILD-DIR WORK-DIR
set -eu
readme=$1
src=$2
build=$3
work=$4
rm -rf "$work"
mkdir -p "$work/build"
ln -s "$src/bindings" "$work/bindings"
for file in libalsaaudio.so.1 alsaaudio.jar; do
    [ -e "$build/$file" ] && ln -s "$build/$file" "$work/build/$file"
done
awk '/<!-- tests\/readme_commands.sh runs/ { on = 1; next }
     on && /^    / { sub(/^    /, ""); print; seen = 1; next }
     on && seen && NF { exit }' "$readme" > "$work/commands"
[ -s "$work/commands" ] || { echo "FAIL: no commands after the marker in $readme"; exit 1; }
cd "$work"
while IFS= read -r line; do
    case $line in cmake\ *) continue ;; esac
    echo "+ $line"
    sh -c "$line" > "$work/out" 2>&1 || { echo "FAIL: $line"; cat "$work/out"; exit 1; }
    # A run that works writes nothing but what the command is for.
    [ ! -s "$work/out" ] || { echo "FAIL: $line wrote:"; cat "$work/out"; exit 1; }
done < "$work/commands"
