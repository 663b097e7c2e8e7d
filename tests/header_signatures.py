# SPDX-License-Identifier: MIT
"""The functions of the public C header, read from its text, for the tests
that hold each binding's declarations against it: (name, result, [argument
types]) with types normalised as "unsigned long", "const char *"."""
import re
from pathlib import Path
from typing import Dict, List, Tuple

HEADER = Path(__file__).resolve().parents[1] / "src" / "alsaaudio.h"

Signature = Tuple[str, List[str]]


def _norm(text: str) -> str:
    return re.sub(r"\s*\*\s*", " *", re.sub(r"\s+", " ", text)).strip()


def _params(text: str) -> List[str]:
    types = []
    for param in text.split(","):
        p = _norm(param)
        if p and p != "void":
            types.append(_norm(re.sub(r"\w+$", "", p)))
    return types


def _text(path: Path = HEADER) -> str:
    return re.sub(r"/\*.*?\*/", "", path.read_text(), flags=re.S)


def functions(path: Path = HEADER) -> Dict[str, Signature]:
    """Every exported function: name -> (result, argument types)."""
    found = {m.group(2): (_norm(m.group(1)), _params(m.group(3)))
             for m in re.finditer(r"ALSAAUDIO_API\s+([^;()]*?)\s*\b(sound_\w+)\s*\(([^)]*)\)\s*;", _text(path))}
    assert len(found) >= 30, f"only {len(found)} functions found in {path}"
    return found


def handler(path: Path = HEADER) -> Signature:
    """The message handler's type: (result, argument types)."""
    m = re.search(r"typedef\s+(\w+)\s*\(\s*\*\s*sound_message_handler\s*\)\s*\(([^)]*)\)", _text(path))
    assert m, "the handler type is not in the header"
    return m.group(1), _params(m.group(2))


def bool_type(path: Path = HEADER) -> str:
    """What sound_bool is a typedef of."""
    m = re.search(r"typedef\s+(\w+)\s+sound_bool\s*;", _text(path))
    assert m, "sound_bool is not in the header"
    return m.group(1)


def main() -> None:
    """Writes the header's signatures as a table, for the bindings' tests in
    other languages: one line per entry, its fields split by tabs, a list of
    argument types joined by ", " (empty where there is none):
      function NAME RESULT ARGUMENTS   (each exported function)
      handler  -    RESULT ARGUMENTS   (sound_message_handler)
      typedef  sound_bool TYPE"""
    for name, (result, args) in sorted(functions().items()):
        print("\t".join(["function", name, result, ", ".join(args)]))
    result, args = handler()
    print("\t".join(["handler", "-", result, ", ".join(args)]))
    print("\t".join(["typedef", "sound_bool", bool_type()]))


if __name__ == "__main__":
    main()
