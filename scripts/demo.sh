#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the library needs, builds it and its tools, and plays a 440 Hz
# tone (the tone tool's second of it) on ALSA's default device. Where that
# device cannot be opened (no sound card, no sound server), the tone goes to a
# WAV file through a device of the project's own ALSA configuration, and the
# file's path is printed.
#   usage: scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DALSAAUDIO_BUILD_TESTS=OFF > /dev/null
cmake --build build -j "$(nproc)" --target alsaaudio-play alsaaudio-record alsaaudio-tone > /dev/null
# ALSA's own lines from a device that is not there say nothing a first-time
# user needs: the first try keeps the library's failure line only.
log=build/alsaaudio-demo.log
if build/examples/alsaaudio-tone > /dev/null 2> "$log"; then
    echo "played a 440 Hz tone on the default device"
else
    wav=$PWD/build/alsaaudio-tone.wav
    reason=$(grep '^cannot' "$log" | head -n 1 || true)
    echo "no sound card or server answers here (${reason:-alsaaudio-tone failed}); rendering the tone to a WAV file instead"
    ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$PWD/alsa/alsaaudio.conf \
        build/examples/alsaaudio-tone "alsaaudio_wav:FILE=$wav" > /dev/null
    echo "played a 440 Hz tone into $wav"
fi
