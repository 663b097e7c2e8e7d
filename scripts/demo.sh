#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the library needs, builds it, and plays a two-second tone on
# ALSA's default device. Where that device cannot be opened (no sound card, no
# sound server), the tone goes to a WAV file through a device of the project's
# own ALSA configuration, and the file's path is printed.
#   usage: scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DALSAAUDIO_BUILD_TESTS=OFF > /dev/null
cmake --build build -j "$(nproc)" --target alsaaudio-play > /dev/null
# ALSA's own lines from a device that is not there say nothing a first-time
# user needs: the first try keeps the tool's lines only.
log=build/alsaaudio-demo.log
if build/examples/alsaaudio-play 2> "$log"; then
    grep '^alsaaudio-play' "$log" >&2 || true
    echo "played a 440 Hz tone on the default device"
else
    wav=$PWD/build/alsaaudio-tone.wav
    reason=$(grep '^alsaaudio-play' "$log" | head -n 1 || true)
    echo "no sound card or server answers here (${reason:-alsaaudio-play failed}); rendering the tone to a WAV file instead"
    ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$PWD/alsa/alsaaudio.conf \
        build/examples/alsaaudio-play -D "alsaaudio_wav:FILE=$wav"
    echo "played a 440 Hz tone into $wav"
fi
