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
include=$(dirname "$lib")/include
list_values() {
    python3 - "$lib" "${source:-.}/src/alsaaudio.h" "$include" <<'VALUES'
import ctypes, os, re, subprocess, sys, tempfile
lib = ctypes.CDLL(sys.argv[1])
for name in ("BUFFERSIZE", "MAXFRAME", "PERIODSIZE"):
    print(name, ctypes.c_int.in_dll(lib, name).value)
header, include = sys.argv[2], sys.argv[3]
text = re.sub(r"/\*.*?\*/", " ", open(header).read(), flags=re.S)
# Object-like macros whose bodies are integer expressions, whatever their
# form (3, (1u << 2), SOUND_X + 1): a compiler reads them as a client's does.
names = sorted(name for name, body in
               re.findall(r"^#define\s+((?:SOUND|ALSAAUDIO)_\w+)[ \t]+([^\n]+)$", text, re.M)
               if re.fullmatch(r"[\w\s()+\-*/%<>&|^~]+", body.strip()) and not body.strip().startswith("__"))
with tempfile.TemporaryDirectory() as work:
    source = os.path.join(work, "values.c")
    with open(source, "w") as out:
        out.write('#include <stdio.h>\n#include "alsaaudio.h"\nint main(void) {\n')
        for name in names:
            out.write('    printf("#define %s %%lld\\n", (long long)(%s));\n' % (name, name))
        out.write("    return 0;\n}\n")
    program = os.path.join(work, "values")
    subprocess.run(["cc", "-I", os.path.dirname(header), "-I", include, source, "-o", program], check=True)
    sys.stdout.write(subprocess.run([program], check=True, capture_output=True, text=True).stdout)
VALUES
}

# The baseline holds the public interface only: what the public headers
# (alsaaudio.h and the version header it includes) and the system headers they
# include (stdint.h and its own) declare, and none of the library's internal
# types, so that an update's diff shows only real changes. The paths are those
# the library's debug information names: its own source tree's.
tree=$(cd "${source:-.}" && pwd)
system_headers=$(cc -M -I "$include" "$tree/src/alsaaudio.h" | tr -d '\\' | tr ' ' '\n' | grep '^/' | sort -u)
baseline_public=()
for header in "$tree/src/alsaaudio.h" $system_headers; do
    baseline_public+=(--header-file "$header")
done
# The comparison takes the types of the public header's folder and of those
# system headers' folders as public (abidiff filters a change to a base type
# that no named header defines): without the system folders, sound_bool
# turning from int32_t to uint32_t would pass as a change to a private typedef.
public=(--headers-dir2 "$tree/src")
for dir in $(printf '%s\n' $system_headers | xargs -n1 dirname | sort -u); do
    public+=(--headers-dir2 "$dir")
done
if [ $update -eq 1 ]; then
    mkdir -p abi
    abidw --no-corpus-path --no-comp-dir-path --short-locs --drop-private-types --exported-interfaces-only \
        "${baseline_public[@]}" "$lib" > "$baseline"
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
if abidiff "${public[@]}" --drop-private-types --exported-interfaces-only --no-added-syms "$baseline" "$lib"; then
    echo "ABI ok: nothing of $baseline changed"
else
    echo "the ABI changed (above); if on purpose, run: scripts/check-abi.sh --update $lib"
    exit 1
fi
