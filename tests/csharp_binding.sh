#!/bin/sh
# SPDX-License-Identifier: MIT
# The P/Invoke binding: compiles it, its tone example and its test with mcs;
# the example plays into the project's file device, and the test checks bytes
# and inputs.
#   usage: csharp_binding.sh LIBRARY-DIR SOURCE-DIR WORK-DIR
set -eu
lib=$1
src=$2
dir=$3
rm -rf "$dir"
mkdir -p "$dir"
mcs -warnaserror -target:library -out:"$dir/AlsaAudio.dll" "$src/bindings/csharp/AlsaAudio.cs"
mcs -warnaserror -r:"$dir/AlsaAudio.dll" -out:"$dir/Tone.exe" "$src/bindings/csharp/Tone.cs"
mcs -warnaserror -r:"$dir/AlsaAudio.dll" -out:"$dir/BindingTest.exe" "$src/tests/csharp/BindingTest.cs"
export LD_LIBRARY_PATH="$lib"
mono "$dir/Tone.exe" "alsaaudio_file:FILE=$dir/tone.raw" > "$dir/tone.out"
[ "$(wc -c < "$dir/tone.raw")" -eq $((48000 * 4)) ] || { echo "FAIL: the tone's file size"; exit 1; }
mono "$dir/BindingTest.exe" "$dir" > "$dir/test.out"
tail -n 1 "$dir/test.out"
