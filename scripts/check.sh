#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tools that find what tests miss: the whole suite under AddressSanitizer
# and UndefinedBehaviorSanitizer, the two-thread tests under ThreadSanitizer,
# the fake-ALSA unit tests built for 32 bits (where long is 32 bits, as on
# armhf and i386), and the fuzz target for a bounded time from the committed
# seeds. (valgrind runs in the plain suite, as the valgrind.cycles test.)
#   usage: scripts/check.sh [FUZZ-SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
fuzz_seconds=${1:-60}
scripts/install-deps.sh build test check
jobs=$(nproc)
root=$PWD

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DALSAAUDIO_BUILD_TESTS=ON -DALSAAUDIO_SANITIZE=address,undefined
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DALSAAUDIO_BUILD_TESTS=ON -DALSAAUDIO_SANITIZE=thread
cmake --build build-tsan -j "$jobs"
TSAN_OPTIONS="halt_on_error=1 suppressions=$root/tests/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -R 'Threads|Loopback|Stall|Paused|Doomed|Froze|OnceTheSongIsHeard|GoesOnWhileTheSongDrains|Callback|Abort|Reconnect'

# GoogleTest from its Debian sources, since its packaged library is 64-bit only.
m32=build-m32
gtest=/usr/src/googletest/googletest
mkdir -p "$m32"
g++ -m32 -std=c++17 -O1 -pthread -I"$gtest/include" -I"$gtest" -c "$gtest/src/gtest-all.cc" -o "$m32/gtest-all.o"
g++ -m32 -std=c++17 -O1 -I"$gtest/include" -c "$gtest/src/gtest_main.cc" -o "$m32/gtest_main.o"
g++ -m32 -std=c++17 -O1 -D_FILE_OFFSET_BITS=64 -Wall -Wextra -Werror -Isrc -Ibuild-asan/include -I"$gtest/include" src/*.cpp \
    tests/unit/*.cpp "$m32/gtest-all.o" "$m32/gtest_main.o" -pthread -o "$m32/unit_tests"
"$m32/unit_tests" --gtest_brief=1

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DALSAAUDIO_BUILD_TESTS=ON -DALSAAUDIO_FUZZ=ON -DALSAAUDIO_SANITIZE=address,undefined -DALSAAUDIO_BUILD_EXAMPLES=OFF
cmake --build build-fuzz -j "$jobs" --target fuzz_calls
corpus=build-fuzz/corpus
mkdir -p "$corpus"
build-fuzz/tests/fuzz_calls -max_total_time="$fuzz_seconds" -timeout=10 -close_fd_mask=3 \
    -print_final_stats=1 -artifact_prefix=build-fuzz/ "$corpus" tests/fuzz/seeds
