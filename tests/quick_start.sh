#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the README's quick start after the demo, as written and in order, in a
# folder that holds the source's alsa/ and the build tree as build/, and
# checks what each command makes.
#   usage: quick_start.sh SOURCE-DIR BUILD-DIR WORK-DIR
set -eu
src=$1
build=$2
work=$3
rm -rf "$work"
mkdir -p "$work"
ln -s "$src/alsa" "$work/alsa"
ln -s "$build" "$work/build"
# The indented block after "With no card", its continued lines joined.
awk '/^With no card/ { on = 1; next }
     on && /^    / { sub(/^    /, ""); print; seen = 1; next }
     on && seen { exit }' "$src/README.md" | sed -e ':a' -e '/\\$/N; s/\\\n//; ta' > "$work/commands"
[ "$(wc -l < "$work/commands")" -ge 4 ] || { echo "FAIL: the quick start's commands are not in the README"; exit 1; }
cd "$work"
sh -e "$work/commands" > "$work/out" 2>&1 || { echo "FAIL: the quick start"; cat "$work/out"; exit 1; }
for wav in tone.wav copy.wav again.wav quiet.wav; do
    [ "$(head -c 4 "$wav")" = RIFF ] || { echo "FAIL: $wav is no WAV file"; exit 1; }
done
cmp -s tone.wav copy.wav || { echo "FAIL: the WAV played into a WAV differs"; exit 1; }
echo "ok: the quick start runs as written"
