#!/bin/sh
# SPDX-License-Identifier: MIT
# The JNA binding, as its jar ships it: its tone example and its test compile
# against the jar; the example plays into the project's file device, and the
# test checks bytes, objects and inputs.
#   usage: java_binding.sh LIBRARY SOURCE-DIR WORK-DIR JAR
set -eu
lib=$1
src=$2
dir=$3
jar=$4
jna=/usr/share/java/jna.jar
rm -rf "$dir"
mkdir -p "$dir/classes"
# The jar names jna.jar beside it, as in /usr/share/java; not so in the build tree.
# The README's example too, with its imports as written.
awk '/^```java$/ { on = 1; next } on && /^```$/ { exit } on' "$src/bindings/java/README.md" > "$dir/Echo.java"
javac -Xlint:all,-path -Werror -d "$dir/classes" -cp "$jar:$jna" \
    "$src/bindings/java/Tone.java" "$src/tests/java/BindingTest.java" "$src/tests/java/SignatureTest.java" \
    "$dir/Echo.java"
run() { java -Dalsaaudio.library="$lib" -cp "$dir/classes:$jar:$jna" "$@"; }
run Tone "alsaaudio_file:FILE=$dir/tone.raw" > "$dir/tone.out" 2>&1
[ "$(wc -c < "$dir/tone.raw")" -eq $((48000 * 4)) ] || { echo "FAIL: the tone's file size"; exit 1; }
python3 "$src/tests/header_signatures.py" > "$dir/signatures.tsv"
run SignatureTest "$dir/signatures.tsv"
# In a locale with no letters beyond ASCII, where Java's default charset turns them into '?'.
LC_ALL=C run BindingTest "$dir" > "$dir/test.out"
tail -n 1 "$dir/test.out"
# Without the library, the example says so in one line, naming the property.
set +e
java -Dalsaaudio.library="$dir/no-such-library.so" -cp "$dir/classes:$jar:$jna" Tone null > "$dir/missing.out" 2>&1
status=$?
set -e
[ "$status" -eq 1 ] && [ "$(wc -l < "$dir/missing.out")" -eq 1 ] && grep -q 'alsaaudio\.library' "$dir/missing.out" \
    || { echo "FAIL: without the library the example gave $status:"; cat "$dir/missing.out"; exit 1; }
# A run that works writes nothing to the standard streams.
[ ! -s "$dir/tone.out" ] || { echo "FAIL: the example wrote:"; cat "$dir/tone.out"; exit 1; }
