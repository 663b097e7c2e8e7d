#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the tests need, builds with warnings as errors, and runs the
# whole suite (the tests start their own sound server).
#   usage: scripts/test.sh [BUILD-DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
scripts/install-deps.sh build test
# The options are set every time: a build directory that the demo configured
# without tests must not make this command pass with nothing run.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DALSAAUDIO_BUILD_TESTS=ON -DALSAAUDIO_BUILD_EXAMPLES=ON \
    -DALSAAUDIO_BUILD_JAVA=ON
cmake --build "$build" -j "$(nproc)"
# Each test ends within its time limit (15 minutes where it sets none), and
# each of the suite's processes within a data limit of 4 GiB, so that a
# runaway test fails with its name rather than taking the machine's memory and
# the servers with it (the sanitizers, whose shadow memory no limit suits, run
# in scripts/check.sh).
prlimit --data=$((4 << 30)) \
    ctest --test-dir "$build" --output-on-failure --no-tests=error --timeout 900 -j "$(nproc)"
