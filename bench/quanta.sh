#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Through PipeWire's ALSA plugin on the tests' private server, the floor, the
# library and a callback stream at 200/50 and 400/100 ms, both ways, at the
# graph's default quantum and at each quantum given (forced with
# clock.force-quantum): each row the median CPU milliseconds (the whole
# process, on a core kept awake: see below) and voluntary context switches
# of three runs (RUNS, if set).
#   usage: [RUNS=n] bench/quanta.sh [SECONDS] [QUANTUM...]    (defaults: 2, 256 1024 2048)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-2}
[ $# -gt 0 ] && shift
if [ $# -gt 0 ]; then quanta=(0 "$@"); else quanta=(0 256 1024 2048); fi
scripts/install-deps.sh build test bench
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DALSAAUDIO_BUILD_BENCH=ON \
    -DALSAAUDIO_BUILD_TESTS=OFF -DALSAAUDIO_BUILD_EXAMPLES=OFF > /dev/null
cmake --build build-bench -j "$(nproc)" --target transfer_bench > /dev/null
pipewire=$PWD/build-bench/pipewire
# Each run is pinned to one core that a spinner of idle priority keeps awake:
# a client that sleeps between periods otherwise pays for its core's wake
# from idle, which swung the CPU time of identical runs by a third. The
# spinner yields to the run at once, and its own time is not the run's.
core=$(($(nproc) - 1))
taskset -c "$core" chrt -i 0 sh -c 'while :; do :; done' &
spinner=$!
trap 'kill "$spinner"; pw-metadata -n settings 0 clock.force-quantum 0 > /dev/null 2>&1 || true; tests/pipewire/server.sh stop "$pipewire"' EXIT
tests/pipewire/server.sh start "$pipewire"
export HOME="$pipewire/home" XDG_RUNTIME_DIR="$pipewire/runtime" PIPEWIRE_RUNTIME_DIR="$pipewire/runtime"
export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$PWD/alsa/alsaaudio.conf:$pipewire/alsa.conf
# Else the system's pulse hook makes ALSA's default the pulse plugin into
# PipeWire's own pulse server, not PipeWire's ALSA plugin.
export PULSE_INTERNAL=1
runs=${RUNS:-3}
median() { sort -n | sed -n "$(((runs + 1) / 2))p"; }
for quantum in "${quanta[@]}"; do
    pw-metadata -n settings 0 clock.force-quantum "$quantum" > /dev/null
    sleep 0.3
    for shape in 50 100; do
        for direction in play record; do
            line="quantum ${quantum/#0/default}, $((shape * 4))/$shape ms, $direction:"
            # The three take turns, so that what else the machine does
            # meanwhile falls on each alike.
            declare -A results=([floor]= [lib]= [cb]=)
            for ((run = 1; run <= runs; run++)); do
                for method in floor lib cb; do
                    results[$method]+=$(taskset -c "$core" build-bench/bench/transfer_bench \
                                            "$method$shape-$direction" default "$seconds" 2>&1 |
                                            grep '^RESULT')$'\n'
                done
            done
            for method in floor lib cb; do
                cpu=$(printf '%s' "${results[$method]}" | sed 's/^RESULT cpu=\([0-9.]*\) .*/\1/' | median)
                switches=$(printf '%s' "${results[$method]}" | sed 's/^RESULT cpu=[0-9.]* switches=\([0-9]*\) .*/\1/' | median)
                line="$line  $method $(awk "BEGIN { printf \"%.1f\", $cpu * 1000 }") ms $switches switches"
            done
            echo "$line"
        done
    done
done
