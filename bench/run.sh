#!/usr/bin/env bash
# Builds the benchmarks, starts the private PulseAudio server of the tests,
# and prints the table of run.py (arguments are passed on to it).
#   usage: bench/run.sh [--rounds N] [--seconds S] [--null-seconds S]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build test bench
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DALSAAUDIO_BUILD_BENCH=ON \
    -DALSAAUDIO_BUILD_TESTS=OFF -DALSAAUDIO_BUILD_EXAMPLES=OFF > /dev/null
cmake --build build-bench -j "$(nproc)" --target transfer_bench > /dev/null
server=$PWD/build-bench/pulse
tests/pulse/server.sh start "$server"
trap 'tests/pulse/server.sh stop "$server"' EXIT
export PULSE_SERVER="unix:$server/native" PULSE_CLIENTCONFIG="$server/client.conf"
export HOME="$server/home" XDG_CONFIG_HOME="$server/home/.config"
export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$PWD/alsa/alsaaudio.conf
python3 bench/run.py build-bench/bench/transfer_bench "$@"
