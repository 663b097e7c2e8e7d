# SPDX-License-Identifier: MIT
"""Every ctypes declaration against the C header, by the names written in the
binding's source: on amd64 ctypes.c_int64 *is* ctypes.c_long, so only the
source tells a mapping that breaks on 32-bit targets from one that holds."""
import ast
import gc
import sys
from pathlib import Path

import libalsaaudio

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests"))
import header_signatures  # noqa: E402

# The ctypes name each C type must be written with.
C_TO_CTYPES = {
    "void": "None",
    "int": "ctypes.c_int",
    "long": "ctypes.c_long",
    "unsigned long": "ctypes.c_ulong",
    "const char *": "ctypes.c_char_p",
    "char *": "ctypes.c_char_p",
    "const unsigned char *": "ctypes.c_void_p",
    "unsigned char *": "ctypes.c_void_p",
    "void *": "ctypes.c_void_p",
    "uint64_t *": "ctypes.POINTER(ctypes.c_uint64)",
    "struct _snd_pcm *": "ctypes.c_void_p",
    "sound_message_handler": "_HANDLER",
    "unsigned int": "ctypes.c_uint",
    "sound_callback": "_CALLBACK",
    "sound_finished_callback": "_FINISHED",
}
if header_signatures.bool_type() == "int32_t":
    C_TO_CTYPES["sound_bool"] = "ctypes.c_int32"


def _source_declarations():
    """The binding's _SIGNATURES and _HANDLER as source text, with its
    module-level aliases (_Bool, _ULong) resolved."""
    tree = ast.parse(Path(libalsaaudio.__file__).read_text())
    aliases, signatures, handler = {}, None, None
    for node in tree.body:
        if isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name):
            name = node.targets[0].id
            if name == "_HANDLER":
                handler = node.value
            elif isinstance(node.value, ast.Attribute):
                aliases[name] = ast.unparse(node.value)
        elif isinstance(node, ast.AnnAssign) and getattr(node.target, "id", "") == "_SIGNATURES":
            signatures = node.value

    def text(expr):
        return aliases.get(ast.unparse(expr), ast.unparse(expr))

    declared = {}
    for key, value in zip(signatures.keys, signatures.values):
        result, args = value.elts
        declared[key.value] = (text(result), [text(a) for a in args.elts])
    return declared, handler, text


def test_every_function_is_declared_as_the_header_has_it():
    declared, _, _ = _source_declarations()
    header = header_signatures.functions()
    assert sorted(declared) == sorted(header)
    wrong = []
    for name, (result, args) in header.items():
        wanted = (C_TO_CTYPES.get(result, "?" + result), [C_TO_CTYPES.get(a, "?" + a) for a in args])
        if declared[name] != wanted:
            wrong.append(f"{name}: {declared[name]} for C {result} ({', '.join(args)}), not {wanted}")
    assert not wrong, "\n".join(wrong)


def test_the_handler_is_a_cdecl_function_of_the_header_s_type():
    _, handler, text = _source_declarations()
    assert ast.unparse(handler.func) == "ctypes.CFUNCTYPE", "the handler must use C's calling convention"
    result, args = header_signatures.handler()
    assert [text(a) for a in handler.args] == [C_TO_CTYPES[result]] + [C_TO_CTYPES[a] for a in args]


def test_a_handler_outlives_a_collection():
    """Only the binding holds the ctypes callback made from a closure."""
    lines = []
    libalsaaudio.sound_setMessageHandler(lambda level, line: lines.append((level, line)))
    try:
        gc.collect()
        assert not libalsaaudio.sound_initRecord("alsaaudio_no_such_pcm")
    finally:
        # The binding's own handler back, which feeds last_error().
        libalsaaudio._library().sound_setMessageHandler(libalsaaudio._handlers["default"], None)
    assert lines[0] == (libalsaaudio.SOUND_MESSAGE_PROGRESS, "opening device 'alsaaudio_no_such_pcm' for record\n")
    assert lines[-1][0] == libalsaaudio.SOUND_MESSAGE_ERROR
