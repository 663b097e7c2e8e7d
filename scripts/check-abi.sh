#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compares the ABI of a built library (with debug information) against the
# baseline in abi/libalsaaudio.abi, with libabigail's abidiff: any change to
# what the baseline holds fails (a function's signature, a type's layout, a
# symbol removed), and so does a changed value of an exported constant or of a
# header macro (abi/values.txt), while functions, variables and macros added
# pass, as the SONAME allows. --update writes the baselines anew, for a change
# made on purpose.
#   usage: scripts/check-abi.sh [--update] BUILD-DIR/libalsaaudio.so.1
set -euo pipefail
cd "$(dirname "$0")/.."
update=0
[ "${1:-}" = --update ] && { update=1; shift; }
lib=$1
baseline=abi/libalsaaudio.abi
command -v abidiff > /dev/null || scripts/install-deps.sh check
# The values a client compiles in or reads: the exported constants, read from
# the library, and the public header's numeric macros (the version's aside),
# from the source tree the library was built from. Each is written as
# "NAME VALUE"; a value changed or gone fails, a new name passes.
values=abi/values.txt
source=$(sed -n 's/^alsaaudio_SOURCE_DIR:STATIC=//p' "$(dirname "$lib")/CMakeCache.txt" 2> /dev/null || true)
list_values() {
    python3 - "$lib" "${source:-.}/src/alsaaudio.h" <<'VALUES'
import ctypes, re, sys
lib = ctypes.CDLL(sys.argv[1])
for name in ("BUFFERSIZE", "MAXFRAME", "PERIODSIZE"):
    print(name, ctypes.c_int.in_dll(lib, name).value)
header = open(sys.argv[2]).read()
for name, value in sorted(re.findall(r"^#define\s+((?:SOUND|ALSAAUDIO)_\w+)\s+(\d+)\b", header, re.M)):
    print("#define " + name, value)
VALUES
}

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
    list_values > "$values"
    echo "wrote $baseline and $values"
    exit 0
fi
changed=$(list_values | python3 -c '
import sys
now = dict(line.rsplit(" ", 1) for line in sys.stdin.read().splitlines())
for line in open(sys.argv[1]).read().splitlines():
    name, value = line.rsplit(" ", 1)
    if now.get(name) != value:
        print(name, "was", value + ", is now", now.get(name, "gone"))
' "$values")
if [ -n "$changed" ]; then
    echo "$changed"
    echo "a value of the ABI changed (above); if on purpose, run: scripts/check-abi.sh --update $lib"
    exit 1
fi
if abidiff "${public[@]}" --drop-private-types --no-added-syms "$baseline" "$lib"; then
    echo "ABI ok: nothing of $baseline changed"
else
    echo "the ABI changed (above); if on purpose, run: scripts/check-abi.sh --update $lib"
    exit 1
fi
