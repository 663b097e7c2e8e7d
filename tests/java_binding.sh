#!/bin/sh
# SPDX-License-Identifier: MIT
# The JNA binding: compiles it, its tone example and its test; the example
# plays into the project's file device, and the test checks bytes and inputs.
#   usage: java_binding.sh LIBRARY SOURCE-DIR WORK-DIR
set -eu
lib=$1
src=$2
dir=$3
jna=/usr/share/java/jna.jar
rm -rf "$dir"
mkdir -p "$dir/classes"
javac -Xlint:all -Werror -d "$dir/classes" -cp "$jna" "$src"/bindings/java/alsaaudio/*.java \
    "$src/bindings/java/Tone.java" "$src/tests/java/BindingTest.java"
run() { java -Dalsaaudio.library="$lib" -cp "$dir/classes:$jna" "$@"; }
run Tone "alsaaudio_file:FILE=$dir/tone.raw" > "$dir/tone.out"
[ "$(wc -c < "$dir/tone.raw")" -eq $((48000 * 4)) ] || { echo "FAIL: the tone's file size"; exit 1; }
run BindingTest "$dir" > "$dir/test.out"
tail -n 1 "$dir/test.out"
