#!/bin/sh
# SPDX-License-Identifier: MIT
# The tools, as a user meets them: they play and record through the project's
# file devices and through a pipe, keep a file that a failed recording was to
# replace, end early and cleanly on SIGINT and SIGTERM (through the tests'
# private PulseAudio, whose default device runs in real time), take the WAV
# files editors write, say when a file is cut short, and refuse loose numbers
# saying what was wrong, before touching a device or a file; they take
# arecord's and aplay's options.
#   usage: examples_smoke.sh ALSAAUDIO-PLAY ALSAAUDIO-RECORD WORK-DIR
set -u
play=$1
record=$2
dir=$3
rm -rf "$dir"
mkdir -p "$dir"
status=0

failed() {  # failed DESCRIPTION [FILE-TO-SHOW]
    echo "FAIL: $1"
    [ $# -gt 1 ] && cat "$2"
    status=1
}

# expect STATUS DESCRIPTION COMMAND...: the command exits with STATUS (0, 1, 2,
# 130, ...); any other than 0 says why on stderr, a line of the tool's own.
expect() {
    want=$1 what=$2
    shift 2
    "$@" > "$dir/out" 2> "$dir/err"
    rc=$?
    if [ $rc -ne "$want" ]; then
        failed "$what exited $rc, not $want" "$dir/err"
    elif [ "$want" -ne 0 ] && ! grep -q "^alsaaudio-" "$dir/err"; then
        failed "$what exited $rc without a line of its own" "$dir/err"
    else
        echo "ok: $what"
    fi
}

# wav FILE FORMAT-TAG CHANNELS RATE BITS DATA-BYTES-CLAIMED DATA-BYTES-THERE [EXTENSIBLE-SUBTAG]
wav() {
    python3 - "$@" <<'EOF'
import struct, sys
path, tag, channels, rate, bits, claimed, there = sys.argv[1:8]
tag, channels, rate, bits, claimed, there = map(int, (tag, channels, rate, bits, claimed, there))
frame = bits // 8 * channels
if len(sys.argv) > 8:
    guid = struct.pack("<H", int(sys.argv[8])) + bytes.fromhex("000000001000800000aa00389b71")
    fmt = struct.pack("<HHIIHHHHI", 0xFFFE, channels, rate, rate * frame, frame, bits, 22, bits, 3) + guid
else:
    fmt = struct.pack("<HHIIHH", tag, channels, rate, rate * frame, frame, bits)
data = bytes((i * 7 + i // 251) & 0xFF for i in range(there))
with open(path, "wb") as f:
    f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + claimed) + b"WAVE")
    f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
    f.write(b"LIST" + struct.pack("<I", 4) + b"INFO")  # a chunk to skip, also in a pipe
    f.write(b"data" + struct.pack("<I", claimed) + data)
with open(path + ".data", "wb") as f:
    f.write(data)
EOF
}

# header_says FILE: the data size the WAV header gives, and the RIFF size.
header_says() {
    python3 -c 'import struct, sys; h = open(sys.argv[1], "rb").read(44); print(struct.unpack("<I", h[40:44])[0], struct.unpack("<I", h[4:8])[0])' "$1"
}

# Two seconds of a 440 Hz tone, 16-bit stereo at 48 kHz, played as raw data.
python3 -c 'import math, struct, sys
sys.stdout.buffer.write(b"".join(struct.pack("<hh", s, s) for s in
    (int(8000 * math.sin(2 * math.pi * 440 * i / 48000)) for i in range(96000))))' > "$dir/tone.src"
expect 0 "tone to the file device" "$play" -D "alsaaudio_file:FILE=$dir/tone.raw" -t raw -f dat -d 2 "$dir/tone.src"
# Not on a terminal: a plain line a second, and the last one at the end.
printf '%s\n' "Playing raw data '$dir/tone.src' : Signed 16 bit Little Endian, Rate 48000 Hz, Stereo" \
    "alsaaudio-play: 0:00.1 / 0:02.0  peak  -12.2 dBFS" \
    "alsaaudio-play: 0:01.1 / 0:02.0  peak  -12.2 dBFS" \
    "alsaaudio-play: 0:02.0 / 0:02.0  peak  -12.2 dBFS" | cmp -s - "$dir/err" ||
    failed "progress lines of the tone:" "$dir/err"
size=$(wc -c < "$dir/tone.raw")
[ "$size" -eq $((48000 * 2 * 4)) ] || failed "tone file has $size bytes"
# On a terminal: one line, updated in place.
script -qec "'$play' -D null -t raw -f dat -d 2 '$dir/tone.src' 2>&1 > /dev/null" /dev/null > "$dir/tty"
cr=$(printf '\r')
[ "$(grep -c "alsaaudio-play" "$dir/tty")" -eq 1 ] && grep -q "${cr}alsaaudio-play: 0:02.0 / 0:02.0" "$dir/tty" ||
    failed "progress on a terminal:" "$dir/tty"

# The tone, recorded back from the file device, makes a WAV file that plays,
# from a file, from standard input and from a pipe named /dev/stdin.
infile="alsaaudio_infile:INFILE=$dir/tone.raw"
expect 0 "record from the infile device" "$record" -D "$infile" -d 1 "$dir/tone.wav"
[ "$(wc -c < "$dir/tone.wav")" -eq $((44 + 48000 * 4)) ] || failed "WAV size"
head -c $((48000 * 4)) "$dir/tone.raw" > "$dir/first.raw"
expect 0 "WAV file to the file device" "$play" -D "alsaaudio_file:FILE=$dir/again.raw" "$dir/tone.wav"
cmp -s "$dir/again.raw" "$dir/first.raw" || failed "the WAV file did not play back byte for byte"
cat "$dir/tone.wav" | "$play" -D "alsaaudio_file:FILE=$dir/stdin.raw" - > /dev/null 2> "$dir/err" ||
    failed "a WAV from standard input" "$dir/err"
cmp -s "$dir/stdin.raw" "$dir/first.raw" || failed "the WAV from standard input differs"
cat "$dir/tone.wav" | "$play" -D "alsaaudio_file:FILE=$dir/devstdin.raw" /dev/stdin > /dev/null 2> "$dir/err" ||
    failed "a WAV from a pipe named /dev/stdin" "$dir/err"
cmp -s "$dir/devstdin.raw" "$dir/first.raw" || failed "the WAV from /dev/stdin differs"

# A WAV through a pipe holds the WAV alone: every line goes to stderr.
for to in - /dev/stdout; do
    "$record" -D "$infile" -d 1 "$to" 2> "$dir/pipe.err" | cat > "$dir/piped.wav"
    cmp -s "$dir/piped.wav" "$dir/tone.wav" || failed "the WAV through a pipe ($to) differs"
    grep -q "^opening device 'alsaaudio_infile:" "$dir/pipe.err" ||
        failed "the library's lines did not reach stderr ($to)" "$dir/pipe.err"
done
# A reader that goes away ends the recording with a line and status 1.
( "$record" -D null -d 30 - 2> "$dir/sigpipe.err"; echo $? > "$dir/sigpipe.rc" ) | head -c 100 > /dev/null
[ "$(cat "$dir/sigpipe.rc")" = 1 ] && grep -q "^alsaaudio-record: cannot write -" "$dir/sigpipe.err" ||
    failed "a reader that went away: status $(cat "$dir/sigpipe.rc")" "$dir/sigpipe.err"

# Files editors write: WAVE_FORMAT_EXTENSIBLE with integer PCM plays (float
# ones below); compressed ones are refused, saying so.
wav "$dir/ext24.wav" 0 2 48000 24 6000 6000 1
expect 0 "an extensible 24-bit WAV" "$play" -D "alsaaudio_file:FILE=$dir/ext24.raw" "$dir/ext24.wav"
cmp -s "$dir/ext24.raw" "$dir/ext24.wav.data" || failed "the extensible WAV did not play byte for byte"
wav "$dir/adpcm.wav" 2 1 8000 4 800 800
expect 1 "a compressed WAV" "$play" -D null "$dir/adpcm.wav"
grep -q "compressed WAV file (format 0x0002)" "$dir/err" || failed "the compressed WAV's line" "$dir/err"

# A file cut short plays what is there and says so, with status 1.
wav "$dir/short.wav" 1 2 48000 16 96000 4000
expect 1 "a truncated WAV" "$play" -D "alsaaudio_file:FILE=$dir/short.raw" "$dir/short.wav"
grep -q "is truncated: 4000 of 96000 data bytes" "$dir/err" || failed "the truncated WAV's line" "$dir/err"
cmp -s "$dir/short.raw" "$dir/short.wav.data" || failed "what the truncated WAV holds did not play"

# A recording that fails, or that bad arguments refuse, leaves FILE as it was.
printf 'keep' > "$dir/keep.wav"
expect 1 "record on a bad device name" "$record" -D alsaaudio_no_such_pcm -d 5 "$dir/keep.wav"
# Every refusal says what was wrong, and the usage; the old form (the device
# as -d, the duration as a positional) is told apart.
refusal() {  # refusal LINE ARGS...: exit 2 with LINE and the usage
    line=$1
    shift
    expect 2 "record with '$*'" "$record" "$@"
    grep -qF -- "alsaaudio-record: $line" "$dir/err" || failed "no '$line' for '$*'" "$dir/err"
    grep -q "^usage: alsaaudio-record" "$dir/err" || failed "no usage line for '$*'" "$dir/err"
}
duration_is_d="-d takes the duration in seconds; the device is -D"
for seconds in nan inf 0 -1 1e9 5s pulse; do
    refusal "$duration_is_d" -D "$infile" -d "$seconds" "$dir/keep.wav"
done
refusal "$duration_is_d" -D "$infile" 5 "$dir/keep.wav"
refusal "rate -1 is out of range 1..1000000" -D "$infile" -r -1 -d 5 "$dir/keep.wav"
refusal "rate 0 is out of range 1..1000000" -D "$infile" -r 0 -d 5 "$dir/keep.wav"
refusal "rate 44100x is out of range 1..1000000" -D "$infile" -r 44100x -d 5 "$dir/keep.wav"
refusal "rate 4000000000 is out of range 1..1000000" -D "$infile" -r 4000000000 -d 5 "$dir/keep.wav"
refusal "channels 2x is out of range 1..8" -D "$infile" -c 2x -d 5 "$dir/keep.wav"
refusal "channels 0 is out of range 1..8" -D "$infile" -c 0 -d 5 "$dir/keep.wav"
refusal "channels 9 is out of range 1..8" -D "$infile" -c 9 -d 5 "$dir/keep.wav"
refusal "format S8 is not one of U8, S16_LE, S24_3LE, S32_LE, FLOAT_LE, cd, dat" -D "$infile" -f S8 -d 5 "$dir/keep.wav"
refusal "unknown option -x" -D "$infile" -x -d 5 "$dir/keep.wav"
refusal "-r needs a value" -D "$infile" -d 5 "$dir/keep.wav" -r
[ "$(cat "$dir/keep.wav")" = keep ] || failed "a failed recording changed the file it was to replace"
[ -z "$(find "$dir" -name '.keep.wav.*')" ] || failed "a temporary file was left behind"
# --help and --version answer on standard output with status 0.
for tool in "$play" "$record"; do
    expect 0 "$(basename "$tool") --help" "$tool" --help
    grep -q -- "--buffer-time" "$dir/out" || failed "$(basename "$tool") --help lists no options" "$dir/out"
    expect 0 "$(basename "$tool") --version" "$tool" --version
    grep -q "^$(basename "$tool") (alsaaudio) [0-9]*\.[0-9]*\.[0-9]*$" "$dir/out" ||
        failed "$(basename "$tool") --version says" "$dir/out"
done

# Several files play in a row, as aplay plays them, with a new setup where
# the format changes; long options as arecord's and aplay's.
wav "$dir/mono.wav" 1 1 22050 16 4000 4000
expect 0 "play three files" "$play" --device="alsaaudio_file:FILE=$dir/row.raw" "$dir/tone.wav" "$dir/mono.wav" "$dir/tone.wav"
cat "$dir/first.raw" "$dir/mono.wav.data" "$dir/first.raw" > "$dir/row.want"
cmp -s "$dir/row.raw" "$dir/row.want" || failed "three files did not play in a row, byte for byte"
expect 1 "play a file, then a missing one" "$play" -D null "$dir/tone.wav" "$dir/missing.wav"
grep -q "cannot open $dir/missing.wav: No such file or directory" "$dir/err" ||
    failed "no reason for the missing file" "$dir/err"

# -f: arecord's formats. 8 bits are unsigned in a WAV; more than 16 bits or 2
# channels make WAVE_FORMAT_EXTENSIBLE; cd and dat set rate and channels.
fmt_of() {  # fmt_of FILE: tag channels rate bits [sub-format]
    python3 -c 'import struct, sys
h = open(sys.argv[1], "rb").read(68)
tag, ch, rate, _, _, bits = struct.unpack("<HHIIHH", h[20:36])
print(tag, ch, rate, bits, *([struct.unpack("<H", h[44:46])[0]] if tag == 0xFFFE else []))' "$1"
}
for case in "U8:-f U8:1 2 48000 8" "S16_LE:-f s16_le:1 2 48000 16" "S24_3LE:-f S24_3LE:65534 2 48000 24 1" \
            "S32_LE:-f S32_LE:65534 2 48000 32 1" "cd:-f cd:1 2 44100 16" "dat:-f dat:1 2 48000 16" \
            "4 channels:-c 4:65534 4 48000 16 1" "cd at 22050 Hz:-f cd -r 22050:1 2 22050 16"; do
    label=${case%%:*}
    rest=${case#*:}
    args=${rest%%:*}
    header=${rest#*:}
    # shellcheck disable=SC2086
    expect 0 "record $label" "$record" -D null -d 0.1 $args "$dir/fmt.wav"
    [ "$(fmt_of "$dir/fmt.wav")" = "$header" ] || failed "record $label wrote $(fmt_of "$dir/fmt.wav")"
done
expect 0 "record 8 bits" "$record" -D "$infile" -f U8 -c 1 -d 0.01 "$dir/u8.wav"
python3 -c 'import sys
raw = open(sys.argv[1], "rb").read()[:480]
wav = open(sys.argv[2], "rb").read()[44:]
sys.exit(wav != bytes(b ^ 0x80 for b in raw))' "$dir/tone.raw" "$dir/u8.wav" ||
    failed "the 8-bit WAV does not hold the device's samples made unsigned"

# Float WAVs play through the float setup: a device that takes floats gets
# them made safe (clipped, NaN as silence) and narrowed to 32 bits; one of
# 16-bit samples gets them rounded and held in range.
python3 - "$dir" <<'FLOATS'
import struct, sys
d = sys.argv[1]
values = [0.0, 0.5, -0.5, 1.0, -1.0, 2.0, -2.0, float("nan")]
for bits, code in ((32, "f"), (64, "d")):
    data = struct.pack("<%d%s" % (len(values), code), *values)
    for ext in (False, True):
        frame = bits // 8
        if ext:
            fmt = struct.pack("<HHIIHHHHI", 0xFFFE, 1, 48000, 48000 * frame, frame, bits, 22, bits, 4)
            fmt += struct.pack("<H", 3) + bytes.fromhex("000000001000800000aa00389b71")
        else:
            fmt = struct.pack("<HHIIHH", 3, 1, 48000, 48000 * frame, frame, bits)
        name = "%s/float%d%s.wav" % (d, bits, "ext" if ext else "")
        with open(name, "wb") as f:
            f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
            f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data)
open(d + "/float.want", "wb").write(struct.pack("<8f", 0, 0.5, -0.5, 1, -1, 1, -1, 0))
open(d + "/float16.want", "wb").write(struct.pack("<8h", 0, 16384, -16384, 32767, -32768, 32767, -32768, 0))
FLOATS
for name in float32 float32ext float64 float64ext; do
    expect 0 "a $name WAV" "$play" -D "alsaaudio_file:FILE=$dir/$name.raw" "$dir/$name.wav"
    cmp -s "$dir/$name.raw" "$dir/float.want" || failed "the $name WAV did not play as safe 32-bit floats"
    expect 0 "a $name WAV at 16 bits" "$play" -D "alsaaudio_file16:FILE=$dir/$name.16" "$dir/$name.wav"
    cmp -s "$dir/$name.16" "$dir/float16.want" || failed "the $name WAV did not play as rounded, held 16-bit samples"
done
# -f FLOAT_LE records floats into a WAVE_FORMAT_IEEE_FLOAT file, exactly,
# from a device of 16-bit samples; it plays back to the same samples.
expect 0 "record -f FLOAT_LE" "$record" -D "alsaaudio_infile16:INFILE=$dir/float16.want" -c 1 -f FLOAT_LE -d 0.0001 "$dir/rec.wav"
python3 -c '
import struct, sys
b = open(sys.argv[1], "rb").read()
tag, channels, rate, _, frame, bits = struct.unpack("<HHIIHH", b[20:36])
floats = struct.unpack("<4f", b[44:60])
sys.exit(not (tag == 3 and channels == 1 and bits == 32 and frame == 4 and
              floats == (0.0, 0.5, -0.5, 32767 / 32768)))' "$dir/rec.wav" ||
    failed "the FLOAT_LE recording is no IEEE float WAV of the samples"

# -v tells what the device settled on; -q prints nothing but failures.
expect 0 "play -v" "$play" -D null -v -B 200000 -F 50000 "$dir/tone.wav"
grep -q "^alsaaudio-play: 48000 Hz, a buffer of 9600 frames, periods of 2400 frames$" "$dir/err" ||
    failed "play -v says" "$dir/err"
expect 0 "record -q" "$record" -D null -q -d 0.2 "$dir/quiet.wav"
[ ! -s "$dir/out" ] && [ ! -s "$dir/err" ] || failed "record -q printed" "$dir/err"

# -L lists the devices of each tool's direction, "default" first, each with
# its description indented below it.
for tool in "$play" "$record"; do
    expect 0 "$(basename "$tool") -L" "$tool" -L
    [ "$(head -n 2 "$dir/out")" = "$(printf 'default\n    The system'"'"'s default device')" ] ||
        failed "$(basename "$tool") -L lists $(head -n 2 "$dir/out")" "$dir/out"
    # -l: aplay -l's lines for the machine's cards (the real list, whichever
    # cards this machine has), or its one line where there are none.
    expect 0 "$(basename "$tool") -l" "$tool" -l
    if [ -s "$dir/out" ]; then
        grep -qv '^\*\*\*\* List of \(PLAYBACK\|CAPTURE\) Hardware Devices \*\*\*\*$\|^card [0-9]*: .* \[.*\], device [0-9]*: .* \[.*\]$' "$dir/out" &&
            failed "$(basename "$tool") -l lists a line not aplay's" "$dir/out"
    else
        [ "$(cat "$dir/err")" = "$(basename "$tool"): no soundcards found..." ] ||
            failed "$(basename "$tool") -l says" "$dir/err"
    fi
done

# -B and -F choose the buffer: a good choice plays, one that cannot run is
# refused before any device is touched.
expect 0 "play with a buffer of 200 ms" "$play" -D null -B 200000 -F 50000 "$dir/tone.wav"
expect 2 "play with a buffer shorter than two periods" "$play" -D null -B 1000 -F 1000 "$dir/tone.wav"
expect 2 "play with a buffer of 0" "$play" -D null -B 0 "$dir/tone.wav"
expect 2 "record with a buffer past 10 s" "$record" -D null -B 10000001 -d 1 "$dir/keep.wav"

# --reconnect takes seconds, up to ten minutes; a stream with it plays and
# records as any other.
expect 0 "play with a reconnect time" "$play" -D null --reconnect 2.5 "$dir/tone.wav"
expect 0 "record with a reconnect time" "$record" -D null --reconnect 600 -d 0.2 "$dir/keep.wav"
expect 2 "play with a reconnect time past ten minutes" "$play" -D null --reconnect 601 "$dir/tone.wav"
expect 2 "record with a reconnect time of 0" "$record" -D null --reconnect 0 -d 1 "$dir/keep.wav"

expect 1 "play on a bad device name" "$play" -D alsaaudio_no_such_pcm
printf 'not a wave file' > "$dir/bad.wav"
expect 1 "play a file that is no WAV as a WAV" "$play" -t wav -D "alsaaudio_file:FILE=$dir/x.raw" "$dir/bad.wav"
grep -q "bad.wav is not a WAV file" "$dir/err" || failed "no reason for a file that is no WAV" "$dir/err"
expect 1 "play a missing file" "$play" -D "alsaaudio_file:FILE=$dir/x.raw" "$dir/missing.wav"
expect 1 "record to an unwritable file" "$record" -D null -d 1 "$dir/no/such/dir/x.wav"
# With no file, the WAV goes to standard output, as arecord writes it; -t raw
# writes the samples alone.
"$record" -D "$infile" -d 1 > "$dir/nofile.wav" 2> "$dir/err" || failed "record with no file" "$dir/err"
cmp -s "$dir/nofile.wav" "$dir/tone.wav" || failed "the WAV recorded with no file named differs"
expect 0 "record raw data" "$record" -D "$infile" -t raw -d 1 "$dir/recorded.raw"
cmp -s "$dir/recorded.raw" "$dir/first.raw" || failed "-t raw recorded other bytes than the device gave"
# With no file, standard input plays, as aplay reads it.
"$play" -D "alsaaudio_file:FILE=$dir/nofile.raw" < "$dir/tone.wav" > /dev/null 2> "$dir/err" ||
    failed "play with no file" "$dir/err"
cmp -s "$dir/nofile.raw" "$dir/first.raw" || failed "standard input with no file named did not play"

# Raw data as aplay takes it: -t raw with its format, rate and channels,
# from a file and from standard input; a file with no WAV header is raw data
# (U8, 8000 Hz, mono unless told); -f, -r and -c are refused for a WAV.
expect 0 "raw data" "$play" -t raw -f S16_LE -r 48000 -c 2 -D "alsaaudio_file:FILE=$dir/raw.raw" "$dir/first.raw"
cmp -s "$dir/raw.raw" "$dir/first.raw" || failed "the raw data did not play byte for byte"
grep -qF "Playing raw data '$dir/first.raw' : Signed 16 bit Little Endian, Rate 48000 Hz, Stereo" "$dir/err" ||
    failed "no line names the raw data as it plays" "$dir/err"
"$play" -t raw -f dat -D "alsaaudio_file:FILE=$dir/rawin.raw" - < "$dir/first.raw" > /dev/null 2> "$dir/err" ||
    failed "raw data from standard input" "$dir/err"
cmp -s "$dir/rawin.raw" "$dir/first.raw" || failed "the raw data from standard input differs"
grep -qF "Playing raw data 'stdin'" "$dir/err" || failed "no line names standard input" "$dir/err"
expect 0 "a file with no WAV header, as U8 raw data" "$play" -D "alsaaudio_file:FILE=$dir/u8raw.raw" "$dir/bad.wav"
python3 -c 'import sys; a = open(sys.argv[1], "rb").read(); b = open(sys.argv[2], "rb").read()
sys.exit(a != bytes(x ^ 0x80 for x in b))' "$dir/u8raw.raw" "$dir/bad.wav" ||
    failed "the file with no header did not play as unsigned 8-bit samples"
grep -qF "Unsigned 8 bit, Rate 8000 Hz, Mono" "$dir/err" || failed "raw data's defaults are not aplay's" "$dir/err"
# A WAV file plays by its header, as aplay plays it, whatever -f, -r and -c
# say: with one warning where they say otherwise, none where they agree.
expect 0 "-f cd for a WAV" "$play" -f cd -D "alsaaudio_file:FILE=$dir/cd.raw" "$dir/tone.wav"
[ "$(grep -c "Warning: $dir/tone.wav is a WAV file: it plays as its header says (Signed 16 bit Little Endian, 48000 Hz, 2 channels), not as -f, -r and -c say" "$dir/err")" -eq 1 ] ||
    failed "no warning for -f cd with a WAV of 48 kHz" "$dir/err"
cmp -s "$dir/cd.raw" "$dir/first.raw" || failed "the WAV did not play by its header"
expect 0 "-f dat for a WAV" "$play" -t wav -f dat -D null "$dir/tone.wav"
grep -q "Warning" "$dir/err" && failed "a warning where -f dat agrees with the WAV" "$dir/err"
expect 2 "an unknown file type" "$play" -t au "$dir/tone.wav"
expect 2 "an unknown raw format" "$play" -t raw -f S8 "$dir/first.raw"
# -d stops each file after that long; -F alone gets a buffer of 500 ms.
expect 0 "-d 0.5 of a 1 s WAV" "$play" -d 0.5 -D "alsaaudio_file:FILE=$dir/half.raw" "$dir/tone.wav"
[ "$(wc -c < "$dir/half.raw")" -eq $((24000 * 4)) ] || failed "-d 0.5 played $(wc -c < "$dir/half.raw") bytes"
expect 0 "-F alone" "$play" -v -F 50000 -D "alsaaudio_file:FILE=$dir/x.raw" "$dir/tone.wav"
grep -q "a buffer of 24000 frames, periods of 2400 frames" "$dir/err" || failed "-F alone settled elsewhere" "$dir/err"
# The file that plays is named as aplay names it; -q leaves the line out.
expect 0 "a WAV named as it plays" "$play" -D "alsaaudio_file:FILE=$dir/x.raw" "$dir/tone.wav"
grep -qF "Playing WAVE '$dir/tone.wav' : Signed 16 bit Little Endian, Rate 48000 Hz, Stereo" "$dir/err" ||
    failed "no line names the WAV as it plays" "$dir/err"
expect 0 "a WAV played quietly" "$play" -q -D "alsaaudio_file:FILE=$dir/x.raw" "$dir/tone.wav"
[ ! -s "$dir/err" ] || failed "-q printed" "$dir/err"
# A rate the device does not take is told with both rates, also under -q.
wav "$dir/fast.wav" 1 2 500000 16 $((5000 * 4)) $((5000 * 4))
expect 0 "a 500 kHz WAV on the server" "$play" -q "$dir/fast.wav"
grep -qF "alsaaudio-play: Warning: rate is not accurate (requested = 500000Hz, got = 384000Hz)" "$dir/err" ||
    failed "no warning for a rate the device did not take" "$dir/err"
# Recording from a device of the project's that plays into a file gives
# silence and leaves that file as it was.
cp "$dir/tone.wav" "$dir/kept.wav"
expect 0 "record from the WAV device" "$record" -D "alsaaudio_wav:FILE=$dir/kept.wav" -d 0.2 "$dir/silence.wav"
cmp -s "$dir/kept.wav" "$dir/tone.wav" || failed "recording from alsaaudio_wav changed the file it plays into"
# A signal ends a recording within a fraction of a second at every rate,
# with what was recorded up to it: 8 kHz mono U8 moves 128 KiB in 16 s.
"$record" -r 8000 -c 1 -f U8 "$dir/slow.wav" > /dev/null 2> "$dir/slow.err" &
pid=$!
sleep 1.2
start=$(date +%s%N)
kill -INT $pid
wait $pid
took=$((($(date +%s%N) - start) / 1000000))
[ $took -lt 500 ] || failed "an 8 kHz recording took $took ms to stop" "$dir/slow.err"
bytes=$(($(wc -c < "$dir/slow.wav") - 44))
[ $bytes -gt 6000 ] && [ $bytes -lt 12800 ] || failed "an 8 kHz recording stopped after 1.2 s holds $bytes bytes"

# Surround in the right speakers: a WAV of 3 to 8 channels, each channel a
# value of its own, goes to each device channel from the file channel of
# the same speaker (the file device has ALSA's standard order, FL FR RL RR
# FC LFE SL SR; the mapped one WAV's own); where a speaker of the device is
# not in the file, the channels stay as they are.
# alsa-lib's null plugin does not free the channel maps of its
# configuration when it closes: the leak checker is off for the mapped
# devices alone.
unleaked() {
    case $device in
        alsaaudio_mapped*) env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$@" ;;
        *) "$@" ;;
    esac
}
for n in 3 4 5 6 7 8; do
    python3 - "$dir/ch$n.wav" "$n" <<'CHANNELS'
import struct, sys
path, n = sys.argv[1], int(sys.argv[2])
masks = {3: 0x7, 4: 0x33, 5: 0x37, 6: 0x3f, 7: 0x13f, 8: 0x63f}
frame = 2 * n
fmt = struct.pack("<HHIIHHHHI", 0xFFFE, n, 48000, 48000 * frame, frame, 16, 22, 16, masks[n])
fmt += struct.pack("<H", 1) + bytes.fromhex("000000001000800000aa00389b71")
data = struct.pack("<%dh" % n, *[(c + 1) * 1000 for c in range(n)]) * 100
with open(path, "wb") as f:
    f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
    f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data)
CHANNELS
    for way in "alsaaudio_file:1 2 3:1 2 3 4:1 2 4 5 3:1 2 5 6 3 4:1 2 3 4 5 6 7:1 2 5 6 3 4 7 8" \
               "alsaaudio_mapped:1 2 3:1 2 3 4:1 2 3 4 5:1 2 3 4 5 6:1 2 3 4 5 6 7:1 2 3 4 5 6 7 8"; do
        device=${way%%:*}
        order=$(echo "$way" | cut -d: -f$((n - 1)))
        expect 0 "$n channels on $device" unleaked "$play" -D "$device:FILE=$dir/ch$n.$device.raw" "$dir/ch$n.wav"
        got=$(python3 -c 'import struct, sys; n = int(sys.argv[2]); b = open(sys.argv[1], "rb").read(2 * n)
print(" ".join(str(v // 1000) for v in struct.unpack("<%dh" % n, b)))' "$dir/ch$n.$device.raw" "$n")
        [ "$got" = "$order" ] || failed "$n channels on $device went to speakers as $got, not $order"
    done
done
# The recorder labels a WAV with the speakers of the device's channels, in
# WAV's order: 6 channels of ALSA's standard order become FL FR FC LFE BL BR.
for way in "alsaaudio_infile:6:63:1 2 5 6 3 4" "alsaaudio_mapped_in:6:63:1 2 3 4 5 6" "alsaaudio_infile:7:575:1 2 5 6 3 4 7"; do
    device=${way%%:*} rest=${way#*:}
    n=${rest%%:*} rest=${rest#*:}
    mask=${rest%%:*} order=${rest#*:}
    python3 -c 'import struct, sys; n = int(sys.argv[2]); open(sys.argv[1], "wb").write(struct.pack("<%dh" % n, *[(c + 1) * 1000 for c in range(n)]) * 100)' "$dir/in$n.raw" "$n"
    expect 0 "record $n channels from $device" unleaked "$record" -D "$device:INFILE=$dir/in$n.raw" -c $n -d 0.001 "$dir/rec$n.wav"
    got=$(python3 -c 'import struct, sys; b = open(sys.argv[1], "rb").read(); n = int(sys.argv[2])
print(struct.unpack("<I", b[40:44])[0], ":", " ".join(str(v // 1000) for v in struct.unpack("<%dh" % n, b[68:68 + 2 * n])))' "$dir/rec$n.wav" "$n")
    [ "$got" = "$mask : $order" ] || failed "$n channels recorded from $device as $got, not $mask : $order"
done

# SIGINT and SIGTERM through the server's real-time default device: the
# recording ends early with a header that matches what it holds; playback
# stops at once, without playing out what is queued.
for signal in INT:130:-d TERM:143:-d INT:130: TERM:143:; do
    duration=${signal##*:}
    signal=${signal%:*}
    want=${signal#*:}
    signal=${signal%:*}
    # With -d 10, and without -d: until the signal, as arecord records.
    # shellcheck disable=SC2086
    "$record" ${duration:+-d 10} "$dir/early.wav" > /dev/null 2> "$dir/early.err" &
    pid=$!
    sleep 2
    kill -$signal $pid
    wait $pid
    rc=$?
    [ $rc -eq $want ] || failed "record ${duration:+-d 10 }stopped by SIG$signal exited $rc, not $want" "$dir/early.err"
    grep -q "^alsaaudio-record: stopped by SIG$signal after" "$dir/early.err" ||
        failed "no line for the recording stopped by SIG$signal" "$dir/early.err"
    bytes=$(($(wc -c < "$dir/early.wav") - 44))
    [ "$(header_says "$dir/early.wav")" = "$bytes $((bytes + 36))" ] ||
        failed "the header of a recording stopped by SIG$signal says $(header_says "$dir/early.wav"), $bytes are there"
    [ $bytes -gt $((48000 * 4)) ] && [ $bytes -lt $((48000 * 4 * 4)) ] ||
        failed "a recording stopped after 2 s holds $bytes bytes"
done
wav "$dir/long.wav" 1 2 48000 16 $((48000 * 4 * 10)) $((48000 * 4 * 10))
start=$(date +%s%N)
"$play" "$dir/long.wav" > /dev/null 2> "$dir/stop.err" &
pid=$!
sleep 1
kill -INT $pid
wait $pid
rc=$?
took=$((($(date +%s%N) - start) / 1000000))
[ $rc -eq 130 ] && grep -q "^alsaaudio-play: stopped by SIGINT" "$dir/stop.err" ||
    failed "playback stopped by SIGINT exited $rc" "$dir/stop.err"
[ $took -lt 2500 ] || failed "playback stopped by SIGINT took $took ms to end"
exit $status
