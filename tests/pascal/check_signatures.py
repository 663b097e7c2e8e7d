#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every declaration of the Pascal unit against the C header, type for type,
with C's calling convention on each: a C long as LongInt or an unsigned long
as LongWord is 32 bits on every Free Pascal target, right on i386 and armhf by
accident only, and wrong on amd64 here.
  usage: check_signatures.py alsaaudio.pas"""
import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import header_signatures  # noqa: E402

C_TO_PASCAL = {
    "void": None,
    "int": "cint",
    "long": "clong",
    "unsigned long": "culong",
    "const char *": "PChar",
    "char *": "PChar",
    "const unsigned char *": "PByte",
    "unsigned char *": "PByte",
    "void *": "Pointer",
    "uint64_t *": "PUInt64",
    "struct _snd_pcm *": "PSndPcm",
    "sound_message_handler": "TSoundMessageHandler",
    "sound_bool": "TSoundBool",
    "unsigned int": "cuint",
    "sound_callback": "TSoundCallback",
    "sound_finished_callback": "TSoundFinishedCallback",
}


def pascal_params(text):
    """The parameter list as a list of types, one per parameter."""
    types = []
    for group in filter(None, (g.strip() for g in (text or "").split(";"))):
        names, _, type_ = group.partition(":")
        types += [type_.strip()] * len(names.split(","))
    return types


def main():
    unit = re.sub(r"\{.*?\}", "", Path(sys.argv[1]).read_text(), flags=re.S)
    failures = []
    if header_signatures.bool_type() != "int32_t" or not re.search(r"\bTSoundBool\s*=\s*cint32\s*;", unit):
        failures.append("TSoundBool is not cint32, as sound_bool is int32_t")
    declared = {}
    for m in re.finditer(r"\b(function|procedure)\s+(sound_\w+)\s*(?:\(([^)]*)\))?\s*(?::\s*(\w+))?\s*;([^;]*);", unit):
        kind, name, params, result, convention = m.groups()
        declared[name] = (result if kind == "function" else None, pascal_params(params), convention.strip())
    header = header_signatures.functions()
    for name in sorted(set(declared) - set(header)):
        failures.append(f"the unit declares {name}, which the header does not")
    for name, (result, args) in header.items():
        if name not in declared:
            failures.append(f"{name} is not declared in the unit")
            continue
        got_result, got_args, convention = declared[name]
        wanted = (C_TO_PASCAL.get(result, "?"), [C_TO_PASCAL.get(a, "?") for a in args])
        if (got_result, got_args) != wanted:
            failures.append(f"{name}: {got_result} ({', '.join(got_args)}), not {wanted[0]} ({', '.join(wanted[1])})")
        if convention != "cdecl":
            failures.append(f"{name} is declared {convention!r}, not cdecl")
    result, args = header_signatures.handler()
    m = re.search(r"TSoundMessageHandler\s*=\s*procedure\s*\(([^)]*)\)\s*;\s*(\w+)\s*;", unit)
    if not m or result != "void" or pascal_params(m.group(1)) != [C_TO_PASCAL[a] for a in args] or m.group(2) != "cdecl":
        failures.append("TSoundMessageHandler is not a cdecl procedure of the header's handler type")
    # The unit's constants hold the header's values: a level or a speaker
    # that differs would send a line or a channel to the wrong place.
    macros = dict(re.findall(r"#define\s+(SOUND_\w+)\s+(\d+)", header_signatures.HEADER.read_text()))
    constants = dict(re.findall(r"\b(SOUND_\w+)\s*=\s*(\d+)\s*;", unit))
    for name, value in sorted(macros.items()):
        if constants.get(name) != value:
            failures.append(f"{name} is {constants.get(name)} in the unit, {value} in the header")
    for failure in failures:
        print("FAIL: " + failure, file=sys.stderr)
    if failures:
        return 1
    print(f"ok: {len(header)} functions, the handler and {len(macros)} constants match the header")
    return 0


if __name__ == "__main__":
    sys.exit(main())
