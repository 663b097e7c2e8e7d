#!/bin/sh
# SPDX-License-Identifier: MIT
# Free Pascal clients through the Pascal unit: the unit's own test, and the
# examples, which play a tone into a file device and record it back into a WAV
# file, byte for byte; the library's progress lines reach their standard
# output when that is a file (Pascal does not flush C's stdio at exit).
#   usage: pascal_client.sh LIBRARY-DIR SOURCE-DIR WORK-DIR
set -u
lib=$1
src=$2
dir=$3
rm -rf "$dir"
mkdir -p "$dir"
status=0
for program in examples/pascal/tone examples/pascal/recwav tests/pascal/unit_test; do
    name=$(basename "$program")
    fpc -v0 -Fu"$src/pascal" -Fl"$lib" -FU"$dir" -o"$dir/$name" \
        "$src/$program.pas" > "$dir/$name.build" 2>&1 ||
        { echo "FAIL: $name does not build"; cat "$dir/$name.build"; exit 1; }
done
export LD_LIBRARY_PATH="$lib"

"$dir/unit_test" "alsaaudio_file:FILE=$dir/unit.raw" > "$dir/unit.out" 2>&1 ||
    { echo "FAIL: unit_test exited $?"; cat "$dir/unit.out"; status=1; }

"$dir/tone" "alsaaudio_file:FILE=$dir/tone.raw" > "$dir/tone.out" 2> "$dir/tone.err" ||
    { echo "FAIL: tone exited $?"; cat "$dir/tone.err"; status=1; }
[ "$(wc -c < "$dir/tone.raw")" -eq $((48000 * 4)) ] || { echo "FAIL: tone file size"; status=1; }
printf '%s\n' "opening device 'alsaaudio_file:FILE=$dir/tone.raw' for playback" \
    "setting device to 48000 hz 16 bits 2 channels" "playback audio interface set up." \
    "playback audio interface freed." > "$dir/tone.expected"
cmp -s "$dir/tone.out" "$dir/tone.expected" ||
    { echo "FAIL: tone's progress lines:"; cat "$dir/tone.out"; status=1; }

"$dir/recwav" "alsaaudio_infile:INFILE=$dir/tone.raw" 1 "$dir/tone.wav" > "$dir/rec.out" 2> "$dir/rec.err" ||
    { echo "FAIL: recwav exited $?"; cat "$dir/rec.err"; status=1; }
tail -c +45 "$dir/tone.wav" | cmp -s - "$dir/tone.raw" ||
    { echo "FAIL: the recorded WAV data differ from what was played"; status=1; }
[ "$(head -c 4 "$dir/tone.wav")" = RIFF ] || { echo "FAIL: not a WAV file"; status=1; }
[ "$(wc -l < "$dir/rec.out")" -eq 4 ] && grep -q "^record audio interface freed.$" "$dir/rec.out" ||
    { echo "FAIL: recwav's progress lines:"; cat "$dir/rec.out"; status=1; }

"$dir/tone" alsaaudio_no_such_pcm > "$dir/bad.out" 2> /dev/null && { echo "FAIL: a bad device played"; status=1; }
grep -q "^opening device 'alsaaudio_no_such_pcm' for playback$" "$dir/bad.out" ||
    { echo "FAIL: no opening line before a failed open"; status=1; }
[ $status -eq 0 ] && echo "ok: the Pascal client plays, records and reports"
exit $status
