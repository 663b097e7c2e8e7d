#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A client in Python through ctypes, standard library only: it declares every
function of the interface, reads the constants, plays a tone into the project's
file device and checks that the bytes arrived unchanged.

usage: ctypes_client.py path/to/libalsaaudio.so
"""
import ctypes
import math
import os
import struct
import sys
import tempfile

Bool = ctypes.c_int32  # the library's truth value is a four-byte int
ULong = ctypes.c_ulong

SIGNATURES = {
    "sound_initPlayback": (Bool, [ctypes.c_char_p]),
    "sound_initRecord": (Bool, [ctypes.c_char_p]),
    "sound_exitPlayback": (None, []),
    "sound_exitRecord": (None, []),
    "sound_setupDevice": (Bool, [ctypes.c_void_p, ULong, ULong, ULong]),
    "sound_setupPlaybackDevice": (Bool, [ULong, ULong, ULong]),
    "sound_setupRecordDevice": (Bool, [ULong, ULong, ULong]),
    "sound_play": (Bool, []),
    "sound_record": (Bool, []),
    "sound_enumerateDevices": (None, []),
    "sound_getPlaybackDeviceCount": (ULong, []),
    "sound_getRecordDeviceCount": (ULong, []),
    "sound_getPlaybackDeviceName": (None, [ctypes.c_char_p, ULong]),
    "sound_getRecordDeviceName": (None, [ctypes.c_char_p, ULong]),
    "sound_outputData": (Bool, [ctypes.c_char_p, ctypes.c_long]),
    "sound_drainPlayback": (Bool, []),
    "sound_getPlayBufferlen": (ULong, []),
    "sound_sleep": (None, [ctypes.c_int]),
    "sound_inputData": (Bool, [ctypes.c_char_p, ctypes.c_long]),
    "sound_getRecordBufferlen": (ULong, []),
}


def load(path):
    lib = ctypes.CDLL(path)
    for name, (result, args) in SIGNATURES.items():
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = args
    return lib


def check(condition, what):
    if not condition:
        sys.exit("ctypes client: " + what)


def main():
    lib = load(sys.argv[1])
    constants = {n: ctypes.c_int.in_dll(lib, n).value for n in ("MAXFRAME", "BUFFERSIZE", "PERIODSIZE")}
    check(constants == {"MAXFRAME": 512, "BUFFERSIZE": 2048, "PERIODSIZE": 64}, f"constants {constants}")

    lib.sound_enumerateDevices()
    check(lib.sound_getPlaybackDeviceCount() == 2, "playback device count")
    check(lib.sound_getRecordDeviceCount() == 2, "record device count")
    name = ctypes.create_string_buffer(16)
    for index, expected in ((0, b"default"), (1, b"plughw:0,0"), (7, b"plughw:0,0")):
        lib.sound_getRecordDeviceName(name, index)
        check(name.value == expected, f"device name {index}: {name.value!r}")

    # A closed direction: every operation fails at once.
    check(lib.sound_play() == 0 and lib.sound_outputData(b"\0" * 4, 1) == 0, "closed playback")
    check(lib.sound_drainPlayback() == 0, "closed playback drain")
    check(lib.sound_getRecordBufferlen() == 0, "closed record buffer level")
    check(lib.sound_initPlayback(None) == 0, "null device name")

    rate, frames = 48000, 3000
    tone = b"".join(struct.pack("<hh", s, -s) for s in
                    (int(10000 * math.sin(2 * math.pi * 440 * i / rate)) for i in range(frames)))
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "tone.raw")
        check(lib.sound_initPlayback(f"alsaaudio_file:FILE={path}".encode()) == 1, "open")
        check(lib.sound_setupPlaybackDevice(rate, 16, 2) == 1, "setup")
        check(lib.sound_play() == 1, "play")
        check(lib.sound_getPlayBufferlen() > 0, "room in the buffer")
        check(lib.sound_outputData(tone[:700 * 4], 700) == 1, "first write")
        check(lib.sound_outputData(tone[700 * 4:], frames - 700) == 1, "second write")
        check(lib.sound_drainPlayback() == 1, "drain")
        lib.sound_sleep(10)
        lib.sound_exitPlayback()
        with open(path, "rb") as f:
            check(f.read() == tone, "the file holds other bytes than were played")
    print("ctypes client: ok")


if __name__ == "__main__":
    main()
