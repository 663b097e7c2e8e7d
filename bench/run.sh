#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmarks, starts the private PulseAudio and PipeWire servers of
# the tests, and prints the tables of run.py (arguments are passed on to it);
# the chart goes to docs/bench.png and the tables, as Markdown, to
# build-bench/bench.md.
#   usage: bench/run.sh [--rounds N] [--seconds S] [--null-seconds S] [--chosen-only | --tools-only]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build test bench chart
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DALSAAUDIO_BUILD_BENCH=ON \
    -DALSAAUDIO_BUILD_TESTS=OFF -DALSAAUDIO_BUILD_EXAMPLES=ON > /dev/null
cmake --build build-bench -j "$(nproc)" --target transfer_bench alsaaudio-play alsaaudio-record > /dev/null
pulse=$PWD/build-bench/pulse
pipewire=$PWD/build-bench/pipewire
trap 'tests/pulse/server.sh stop "$pulse"; tests/pipewire/server.sh stop "$pipewire"' EXIT
tests/pulse/server.sh start "$pulse"
tests/pipewire/server.sh start "$pipewire"
export HOME="$pulse/home" XDG_CONFIG_HOME="$pulse/home/.config"
export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$PWD/alsa/alsaaudio.conf
mkdir -p docs
# Debian's own Python, which has the chart's matplotlib.
/usr/bin/python3 bench/run.py build-bench/bench/transfer_bench --pulse "$pulse" \
    --pipewire "$pipewire" --tools build-bench/examples --chart docs/bench.png \
    --markdown build-bench/bench.md "$@"
