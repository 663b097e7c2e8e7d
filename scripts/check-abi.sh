#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compares the ABI of a built library (with debug information) against the
# baseline in abi/libalsaaudio.abi, with libabigail's abidiff: any change to
# what the baseline holds fails (a function's signature, a type's layout, a
# symbol removed), while functions and variables added pass, as the SONAME
# allows. --update writes the baseline anew, for a change made on purpose.
#   usage: scripts/check-abi.sh [--update] BUILD-DIR/libalsaaudio.so.1
set -euo pipefail
cd "$(dirname "$0")/.."
update=0
[ "${1:-}" = --update ] && { update=1; shift; }
lib=$1
baseline=abi/libalsaaudio.abi
command -v abidiff > /dev/null || scripts/install-deps.sh check
# The public header's own folder, and those of the system headers it includes
# (stdint.h's): a type defined in neither is private, and a change to it is
# not reported. Without the system folders, sound_bool turning from int32_t to
# uint32_t would pass as a change to a private typedef.
public=(--headers-dir2 src)
for dir in $(cc -M -I "$(dirname "$lib")/include" src/alsaaudio.h | tr -d '\\' | tr ' ' '\n' | grep '^/' |
             xargs -n1 dirname | sort -u); do
    public+=(--headers-dir2 "$dir")
done
if [ $update -eq 1 ]; then
    mkdir -p abi
    abidw --no-corpus-path --no-comp-dir-path --short-locs --drop-private-types \
        --headers-dir src "$lib" > "$baseline"
    echo "wrote $baseline"
    exit 0
fi
if abidiff "${public[@]}" --drop-private-types --no-added-syms "$baseline" "$lib"; then
    echo "ABI ok: nothing of $baseline changed"
else
    echo "the ABI changed (above); if on purpose, run: scripts/check-abi.sh --update $lib"
    exit 1
fi
