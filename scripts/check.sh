#!/usr/bin/env bash
# The tools that find what tests miss: the whole suite under AddressSanitizer
# and UndefinedBehaviorSanitizer, the two-thread tests under ThreadSanitizer,
# and the fuzz target for a bounded time from the committed seeds. (valgrind
# runs in the plain suite, as the valgrind.cycles test.)
#   usage: scripts/check.sh [FUZZ-SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
fuzz_seconds=${1:-60}
scripts/install-deps.sh build test check
jobs=$(nproc)
root=$PWD

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DALSAAUDIO_SANITIZE=address,undefined
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DALSAAUDIO_SANITIZE=thread
cmake --build build-tsan -j "$jobs"
TSAN_OPTIONS="halt_on_error=1 suppressions=$root/tests/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -R 'Threads|Loopback|pulse\.st'

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DALSAAUDIO_FUZZ=ON -DALSAAUDIO_SANITIZE=address,undefined -DALSAAUDIO_BUILD_EXAMPLES=OFF
cmake --build build-fuzz -j "$jobs" --target fuzz_calls
corpus=build-fuzz/corpus
mkdir -p "$corpus"
build-fuzz/tests/fuzz_calls -max_total_time="$fuzz_seconds" -timeout=10 -close_fd_mask=3 \
    -print_final_stats=1 -artifact_prefix=build-fuzz/ "$corpus" tests/fuzz/seeds
