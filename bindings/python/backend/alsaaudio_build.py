# SPDX-License-Identifier: MIT
"""The package's own PEP 517 build backend: the standard library alone, so
that `pip install --no-build-isolation --no-index ./bindings/python` works in
any environment that has pip, whether or not it has setuptools or wheel (a
venv of a Python of its own has no wheel, and setuptools before 70.1 cannot
build a wheel without it). Wheels and sdists are reproducible: sorted names,
fixed times (SOURCE_DATE_EPOCH where set) and modes."""
import base64
import gzip
import hashlib
import io
import os
import tarfile
import time
import zipfile

NAME = "libalsaaudio"
VERSION = "1.4.6"
HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE_FILES = ("__init__.py", "_sounddevice.py", "py.typed")
CLASSIFIERS = (
    "Development Status :: 5 - Production/Stable",
    "Intended Audience :: Developers",
    "License :: OSI Approved :: MIT License",
    "Operating System :: POSIX :: Linux",
    "Programming Language :: Python :: 3",
    "Programming Language :: Python :: 3 :: Only",
    "Topic :: Multimedia :: Sound/Audio",
    "Typing :: Typed",
)
DIST_INFO = f"{NAME}-{VERSION}.dist-info"


def _epoch():
    return max(int(os.environ.get("SOURCE_DATE_EPOCH", "315532800")), 315532800)


def _metadata():
    with open(os.path.join(HERE, "README.md"), encoding="utf-8") as readme:
        description = readme.read()
    lines = ["Metadata-Version: 2.1", f"Name: {NAME}", f"Version: {VERSION}",
             "Summary: Blocking ALSA PCM playback and capture: the alsaaudio C library "
             "over ctypes, with numpy objects",
             "Author: The alsaaudio developers", "License: MIT",
             "Keywords: alsa,audio,sound,playback,recording,numpy",
             *(f"Classifier: {c}" for c in CLASSIFIERS),
             "Requires-Python: >=3.8", "Provides-Extra: numpy",
             'Requires-Dist: numpy; extra == "numpy"',
             "Description-Content-Type: text/markdown"]
    return ("\n".join(lines) + "\n\n" + description).encode("utf-8")


def _wheel_file():
    return (b"Wheel-Version: 1.0\nGenerator: alsaaudio_build\n"
            b"Root-Is-Purelib: true\nTag: py3-none-any\n")


def _hash(data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return f"sha256={digest.decode()},{len(data)}"


def _write_wheel(directory, files):
    """A wheel of `files` (archive name to bytes), its RECORD added."""
    record = "".join(f"{name},{_hash(data)}\n" for name, data in files)
    files = files + [(f"{DIST_INFO}/RECORD", (record + f"{DIST_INFO}/RECORD,,\n").encode())]
    name = f"{NAME}-{VERSION}-py3-none-any.whl"
    stamp = time.gmtime(_epoch())[:6]
    with zipfile.ZipFile(os.path.join(directory, name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for archived, data in files:
            info = zipfile.ZipInfo(archived, stamp)
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
    return name


def _dist_info():
    return [(f"{DIST_INFO}/METADATA", _metadata()), (f"{DIST_INFO}/WHEEL", _wheel_file()),
            (f"{DIST_INFO}/top_level.txt", f"{NAME}\n".encode())]


def get_requires_for_build_wheel(config_settings=None):
    return []


get_requires_for_build_sdist = get_requires_for_build_editable = get_requires_for_build_wheel


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    target = os.path.join(metadata_directory, DIST_INFO)
    os.makedirs(target, exist_ok=True)
    for archived, data in _dist_info():
        with open(os.path.join(metadata_directory, archived), "wb") as out:
            out.write(data)
    return DIST_INFO


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    files = []
    for name in PACKAGE_FILES:
        with open(os.path.join(HERE, NAME, name), "rb") as source:
            files.append((f"{NAME}/{name}", source.read()))
    return _write_wheel(wheel_directory, files + _dist_info())


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A path entry to the source tree: edits take effect without a reinstall.
    return _write_wheel(wheel_directory, [(f"_{NAME}_editable.pth", (HERE + "\n").encode())]
                        + _dist_info())


def build_sdist(sdist_directory, config_settings=None):
    base = f"{NAME}-{VERSION}"
    members = ["pyproject.toml", "README.md", "backend/alsaaudio_build.py"]
    members += [f"{NAME}/{name}" for name in PACKAGE_FILES]
    name = f"{base}.tar.gz"
    with open(os.path.join(sdist_directory, name), "wb") as out:
        with gzip.GzipFile(filename="", mode="wb", fileobj=out, mtime=_epoch()) as zipped:
            with tarfile.open(fileobj=zipped, mode="w", format=tarfile.PAX_FORMAT) as tar:
                for member in sorted(members) + ["PKG-INFO"]:
                    if member == "PKG-INFO":
                        data = _metadata()
                    else:
                        with open(os.path.join(HERE, member), "rb") as source:
                            data = source.read()
                    info = tarfile.TarInfo(f"{base}/{member}")
                    info.size, info.mtime, info.mode = len(data), _epoch(), 0o644
                    info.uname = info.gname = "root"
                    tar.addfile(info, io.BytesIO(data))
    return name
