#!/bin/sh
# SPDX-License-Identifier: MIT
# The example clients: they play and record through the project's file
# devices, and fail clearly on a bad device name or a bad file.
set -u
play=$1
record=$2
dir=$3
mkdir -p "$dir"
status=0

expect() {  # expect EXIT-STATUS-KIND DESCRIPTION COMMAND...
    kind=$1 what=$2
    shift 2
    "$@" > "$dir/out" 2> "$dir/err"
    rc=$?
    if [ "$kind" = ok ] && [ $rc -ne 0 ]; then
        echo "FAIL: $what exited $rc"; cat "$dir/err"; status=1
    elif [ "$kind" = fail ] && { [ $rc -eq 0 ] || ! grep -q "^alsaaudio-" "$dir/err"; }; then
        echo "FAIL: $what exited $rc without a clear message"; cat "$dir/err"; status=1
    else
        echo "ok: $what"
    fi
}

expect ok "tone to the file device" "$play" -d "alsaaudio_file:FILE=$dir/tone.raw"
# Not on a terminal: a plain line a second, and the last one at the end.
printf '%s\n' "alsaaudio-play: 0:00.2 / 0:02.0  peak  -12.2 dBFS" \
    "alsaaudio-play: 0:01.2 / 0:02.0  peak  -12.2 dBFS" \
    "alsaaudio-play: 0:02.0 / 0:02.0  peak  -12.2 dBFS" | cmp -s - "$dir/err" ||
    { echo "FAIL: progress lines of the tone:"; cat "$dir/err"; status=1; }
size=$(wc -c < "$dir/tone.raw")
[ "$size" -eq $((48000 * 2 * 4)) ] || { echo "FAIL: tone file has $size bytes"; status=1; }
# On a terminal: one line, updated in place.
script -qec "'$play' -d null 2>&1 > /dev/null" /dev/null > "$dir/tty"
cr=$(printf '\r')
[ "$(grep -c "alsaaudio-play" "$dir/tty")" -eq 1 ] && grep -q "${cr}alsaaudio-play: 0:02.0 / 0:02.0" "$dir/tty" ||
    { echo "FAIL: progress on a terminal:"; cat -A "$dir/tty"; status=1; }

# The tone, recorded back from the file device, makes a WAV file that plays.
expect ok "record from the infile device" \
    "$record" -d "alsaaudio_infile:INFILE=$dir/tone.raw" 1 "$dir/tone.wav"
[ "$(wc -c < "$dir/tone.wav")" -eq $((44 + 48000 * 4)) ] || { echo "FAIL: WAV size"; status=1; }
expect ok "WAV file to the file device" "$play" -d "alsaaudio_file:FILE=$dir/again.raw" "$dir/tone.wav"
cmp -s "$dir/again.raw" "$(head -c $((48000 * 4)) "$dir/tone.raw" > "$dir/first.raw"; echo "$dir/first.raw")" ||
    { echo "FAIL: the WAV file did not play back byte for byte"; status=1; }

# A WAV through a pipe holds the WAV alone: the library's lines go to stderr.
"$record" -d "alsaaudio_infile:INFILE=$dir/tone.raw" 1 /dev/stdout 2> "$dir/pipe.err" | cat > "$dir/piped.wav"
cmp -s "$dir/piped.wav" "$dir/tone.wav" ||
    { echo "FAIL: the WAV through a pipe differs:"; head -c 80 "$dir/piped.wav"; status=1; }
grep -q "^opening device 'alsaaudio_infile:" "$dir/pipe.err" ||
    { echo "FAIL: the library's lines did not reach stderr"; cat "$dir/pipe.err"; status=1; }

expect fail "play on a bad device name" "$play" -d alsaaudio_no_such_pcm
expect fail "record on a bad device name" "$record" -d alsaaudio_no_such_pcm 1 "$dir/x.wav"
printf 'not a wave file' > "$dir/bad.wav"
expect fail "play a bad file" "$play" -d "alsaaudio_file:FILE=$dir/x.raw" "$dir/bad.wav"
expect fail "play a missing file" "$play" -d "alsaaudio_file:FILE=$dir/x.raw" "$dir/missing.wav"
expect fail "record to an unwritable file" "$record" -d null 1 "$dir/no/such/dir/x.wav"
expect fail "record with bad arguments" "$record" -d null
exit $status
