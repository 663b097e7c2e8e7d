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
mcs -warnaserror -r:"$dir/AlsaAudio.dll" -out:"$dir/SignatureTest.exe" "$src/tests/csharp/SignatureTest.cs"
# Without the library on the loader's path, the example says so in one line;
# a copy installed on the system (libalsaaudio1) is hidden for the run, in a
# mount namespace of its own, so that it cannot stand in.
installed=$(ldconfig -p | awk '/libalsaaudio\.so\.1 /{print $NF}')
set +e
if [ -n "$installed" ]; then
    unshare -rm sh -c 'for f in $1; do mount --bind /dev/null "$f" || exit 3; done; cd "$0" && exec mono Tone.exe null' \
        "$dir" "$installed"
else
    (cd "$dir" && exec mono Tone.exe null)
fi > "$dir/missing.out" 2>&1
status=$?
set -e
[ "$status" -eq 1 ] && [ "$(wc -l < "$dir/missing.out")" -eq 1 ] && grep -q 'libalsaaudio\.so\.1.*LD_LIBRARY_PATH' "$dir/missing.out" \
    || { echo "FAIL: without the library the example gave $status:"; cat "$dir/missing.out"; exit 1; }
export LD_LIBRARY_PATH="$lib"
python3 "$src/tests/header_signatures.py" > "$dir/signatures.tsv"
mono "$dir/SignatureTest.exe" "$dir/signatures.tsv"
mono "$dir/Tone.exe" "alsaaudio_file:FILE=$dir/tone.raw" > "$dir/tone.out" 2>&1
# A run that works writes nothing to the standard streams.
[ ! -s "$dir/tone.out" ] || { echo "FAIL: the example wrote:"; cat "$dir/tone.out"; exit 1; }
[ "$(wc -c < "$dir/tone.raw")" -eq $((48000 * 4)) ] || { echo "FAIL: the tone's file size"; exit 1; }
# In a locale with no letters beyond ASCII.
LC_ALL=C mono "$dir/BindingTest.exe" "$dir" > "$dir/test.out"
tail -n 1 "$dir/test.out"
