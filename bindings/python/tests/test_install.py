# SPDX-License-Identifier: MIT
"""The README's install commands in a venv as a Python of its own has one
(pip and setuptools, no wheel), and the package without numpy: bytes and
lists play, and what gives arrays says it needs numpy."""
import os
import pathlib
import re
import subprocess
import sys
import textwrap

HERE = pathlib.Path(__file__).resolve().parent.parent
README = (HERE / "README.md").read_text()


def readme_pip_line():
    block = README.split("<!-- tests/readme_commands.sh runs the commands below as written -->")[1]
    return next(line.strip() for line in block.splitlines() if "pip install" in line)


def test_the_readme_install_works_in_a_venv_without_wheel(tmp_path):
    subprocess.run([sys.executable, "-m", "venv", str(tmp_path / "venv")], check=True)
    python = tmp_path / "venv" / "bin" / "python"
    # As on a Python of its own: no wheel, which setuptools before 70.1 needs.
    assert subprocess.run([str(python), "-c", "import wheel"], capture_output=True).returncode != 0
    (tmp_path / "bindings").symlink_to(HERE.parent)
    env = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1")
    out = subprocess.run(readme_pip_line(), shell=True, cwd=tmp_path, env=env,
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr
    shown = subprocess.run([str(python), "-c", "import importlib.metadata as m, libalsaaudio; "
                            "print(m.version('libalsaaudio'), m.requires('libalsaaudio'))"],
                           capture_output=True, text=True, cwd="/")
    assert shown.stdout == "1.4.6 ['numpy; extra == \"numpy\"']\n", shown.stderr


WITHOUT_NUMPY = textwrap.dedent("""
    import sys
    sys.modules["numpy"] = None  # as where numpy is not installed
    import libalsaaudio as sd
    path = sys.argv[1]
    with sd.Playback(f"alsaaudio_file:FILE={path}.int16", 48000, 2) as out:
        out.write(bytes([1, 0, 2, 0]))
        out.write([[0.5, -0.5], [1.5, -1.0]])
        out.write(((1, -2),))
    sd.play([[0.25, -0.25]], 48000, device=f"alsaaudio_file:FILE={path}.float", blocking=True)
    sd.play([1, -2, 3], 48000.0, device=f"alsaaudio_file:FILE={path}.mono", blocking=True)
    def read():
        with sd.Record("null") as rec:
            rec.read(4)
    for call in (lambda: sd.rec(10, 48000, 2), read,
                 lambda: sd.play([0.5, float("nan")], 48000),
                 lambda: sd.Playback("null", 48000, 2).write([0.5, 0.5])):
        try:
            call()
        except (ImportError, ValueError) as error:
            print(type(error).__name__, error)
        sd.stop()
        sd._open_streams.clear()
    with sd.Record("null", 48000, 1) as rec:
        buffer = bytearray(8)
        rec.read_into(buffer)
        print(len(buffer))
""")


def test_bytes_and_lists_play_without_numpy(tmp_path):
    out = subprocess.run([sys.executable, "-c", WITHOUT_NUMPY, str(tmp_path / "x")],
                         capture_output=True, text=True, env=dict(os.environ))
    assert out.returncode == 0, out.stderr
    import struct
    assert struct.unpack("<8h", (tmp_path / "x.int16").read_bytes()) == \
        (1, 2, 16384, -16384, 32767, -32768, 1, -2)
    assert struct.unpack("<2f", (tmp_path / "x.float").read_bytes()) == (0.25, -0.25)
    assert struct.unpack("<3h", (tmp_path / "x.mono").read_bytes()) == (1, -2, 3)
    lines = out.stdout.splitlines()
    assert re.match(r"ImportError rec\(\), which gives a numpy array, needs numpy", lines[0])
    assert re.match(r"ImportError read\(\), which gives a numpy array, needs numpy", lines[1])
    assert lines[2] == "ValueError sample 1 is nan, not a number in [-1, 1]"
    assert lines[3].startswith("ValueError 2-channel playback takes a list of frames")
    assert lines[4] == "8"
