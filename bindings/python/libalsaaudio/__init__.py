# SPDX-License-Identifier: MIT
"""Python bindings of the alsaaudio C library (libalsaaudio.so.1), over ctypes.

One blocking playback stream and one blocking capture stream on ALSA PCM
devices. For numpy users, Playback and Record are context managers that take
and give arrays and raise AlsaAudioError:

    import numpy as np, libalsaaudio
    t = np.arange(48000) / 48000
    with libalsaaudio.Playback(rate=48000, channels=1) as out:   # drains on leaving
        out.write(0.3 * np.sin(2 * np.pi * 440 * t))               # floats in [-1, 1]
    with libalsaaudio.Record(rate=48000, channels=2) as rec:
        heard = rec.read(48000)                                    # int16, shape (48000, 2)

The sound_* functions keep the C names and contracts of alsaaudio.h, with
Python types: truth values are bool, counts are int (anything with
__index__, numpy integers included), names are str, and the transfers take a
buffer rather than a pointer and a frame count. A transfer moves as many
frames as the buffer holds, by the frame size of the last successful setup of
its direction made through this module (bits * channels // 8 bytes; 1 before
the first one), and refuses a buffer that is not a whole number of frames.

Blocking and threads: every transfer blocks until its frames have moved; the
objects move them in slices of about 50 ms, so that Ctrl-C (KeyboardInterrupt)
comes within about 100 ms. Playback and capture may run in two threads of
their own; calls on one direction must not overlap, except a close from
another thread, which ends a waiting transfer (it then returns False, or the
object's call raises AlsaAudioError).

The library's lines go to the logging module, logger "libalsaaudio": progress
lines at INFO, failure lines at WARNING, ALSA's own lines during the library's
calls at DEBUG; nothing is written to file descriptor 1. last_error() gives
the failure lines of the calling thread's last call. sound_setMessageHandler
sends the lines elsewhere. The library is loaded by its SONAME on first use;
load() names another file.
"""
from __future__ import annotations

import ctypes
import logging
import math
import operator
import os
import threading
from types import TracebackType
from typing import Any, Callable, Dict, List, Literal, Optional, Tuple, Type, Union

__all__ = [
    "load", "MAXFRAME", "BUFFERSIZE", "PERIODSIZE",
    "AlsaAudioError", "Playback", "Record", "last_error",
    "sound_initPlayback", "sound_initRecord", "sound_exitPlayback", "sound_exitRecord",
    "sound_setupDevice", "sound_setupPlaybackDevice", "sound_setupRecordDevice",
    "sound_setupPlaybackDeviceFloat", "sound_setupRecordDeviceFloat",
    "sound_play", "sound_record", "sound_enumerateDevices", "sound_getPlaybackDeviceCount",
    "sound_getRecordDeviceCount", "sound_getPlaybackDeviceName", "sound_getRecordDeviceName",
    "sound_outputData", "sound_drainPlayback", "sound_getPlayBufferlen", "sound_sleep",
    "sound_inputData", "sound_getRecordBufferlen", "sound_getPlaybackRate", "sound_getRecordRate",
    "sound_setMessageHandler", "query_devices", "query_hostapis", "play", "rec", "playrec",
    "wait", "stop", "default", "sleep", "OutputStream", "InputStream", "Stream", "DeviceInfo",
    "HostApiInfo", "NOMINAL_CHANNELS", "NOMINAL_SAMPLERATE",
    "sound_listPlaybackDevices", "sound_listRecordDevices", "sound_getListedPlaybackDeviceName",
    "sound_getListedPlaybackDeviceDescription", "sound_getListedRecordDeviceName",
    "sound_getListedRecordDeviceDescription",
    "sound_setPlaybackBufferTime", "sound_setRecordBufferTime", "sound_getPlaybackBufferSize",
    "sound_setPlaybackReconnect", "sound_setRecordReconnect",
    "sound_getPlaybackPeriodSize", "sound_getRecordBufferSize", "sound_getRecordPeriodSize",
    "sound_getPlaybackUnderruns", "sound_getRecordOverruns",
    "sound_getPlaybackDelay", "sound_getRecordDelay", "sound_getPlaybackPosition",
    "SOUND_MESSAGE_PROGRESS", "SOUND_MESSAGE_ERROR", "SOUND_MESSAGE_ALSA",
    "sound_getPlaybackAvailable", "sound_getRecordAvailable", "CallbackFlags", "CallbackStop",
    "CallbackAbort", "CallbackTime", "PortAudioError", "get_stream", "check_output_settings",
    "check_input_settings", "Latency",
    "sound_getPlaybackChannelPosition", "sound_getRecordChannelPosition",
    "sound_getLastMessages", "sound_getPlaybackStream", "sound_getRecordStream",
    "SOUND_CHANNEL_UNKNOWN", "SOUND_CHANNEL_NA", "SOUND_CHANNEL_MONO", "SOUND_CHANNEL_FL",
    "SOUND_CHANNEL_FR", "SOUND_CHANNEL_RL", "SOUND_CHANNEL_RR", "SOUND_CHANNEL_FC",
    "SOUND_CHANNEL_LFE", "SOUND_CHANNEL_SL", "SOUND_CHANNEL_SR", "SOUND_CHANNEL_RC",
    "SOUND_CHANNEL_FLC", "SOUND_CHANNEL_FRC", "SOUND_CHANNEL_RLC", "SOUND_CHANNEL_RRC",
    "SOUND_CHANNEL_FLW", "SOUND_CHANNEL_FRW", "SOUND_CHANNEL_FLH", "SOUND_CHANNEL_FCH",
    "SOUND_CHANNEL_FRH", "SOUND_CHANNEL_TC", "SOUND_CHANNEL_TFL", "SOUND_CHANNEL_TFR",
    "SOUND_CHANNEL_TFC", "SOUND_CHANNEL_TRL", "SOUND_CHANNEL_TRR", "SOUND_CHANNEL_TRC",
    "SOUND_CHANNEL_TFLC", "SOUND_CHANNEL_TFRC", "SOUND_CHANNEL_TSL", "SOUND_CHANNEL_TSR",
    "SOUND_CHANNEL_LLFE", "SOUND_CHANNEL_RLFE", "SOUND_CHANNEL_BC", "SOUND_CHANNEL_BLC",
    "SOUND_CHANNEL_BRC"
]

SOUND_MESSAGE_PROGRESS = 0  # a line that goes to standard output by default
SOUND_MESSAGE_ERROR = 1     # a line that goes to standard error by default
SOUND_MESSAGE_ALSA = 2      # a line of ALSA's own, written during a call of the library
# The speaker of a channel, with ALSA's values (sound_getPlaybackChannelPosition).
SOUND_CHANNEL_UNKNOWN = 0
SOUND_CHANNEL_NA = 1
SOUND_CHANNEL_MONO = 2
SOUND_CHANNEL_FL = 3
SOUND_CHANNEL_FR = 4
SOUND_CHANNEL_RL = 5
SOUND_CHANNEL_RR = 6
SOUND_CHANNEL_FC = 7
SOUND_CHANNEL_LFE = 8
SOUND_CHANNEL_SL = 9
SOUND_CHANNEL_SR = 10
SOUND_CHANNEL_RC = 11
SOUND_CHANNEL_FLC = 12
SOUND_CHANNEL_FRC = 13
SOUND_CHANNEL_RLC = 14
SOUND_CHANNEL_RRC = 15
SOUND_CHANNEL_FLW = 16
SOUND_CHANNEL_FRW = 17
SOUND_CHANNEL_FLH = 18
SOUND_CHANNEL_FCH = 19
SOUND_CHANNEL_FRH = 20
SOUND_CHANNEL_TC = 21
SOUND_CHANNEL_TFL = 22
SOUND_CHANNEL_TFR = 23
SOUND_CHANNEL_TFC = 24
SOUND_CHANNEL_TRL = 25
SOUND_CHANNEL_TRR = 26
SOUND_CHANNEL_TRC = 27
SOUND_CHANNEL_TFLC = 28
SOUND_CHANNEL_TFRC = 29
SOUND_CHANNEL_TSL = 30
SOUND_CHANNEL_TSR = 31
SOUND_CHANNEL_LLFE = 32
SOUND_CHANNEL_RLFE = 33
SOUND_CHANNEL_BC = 34
SOUND_CHANNEL_BLC = 35
SOUND_CHANNEL_BRC = 36
_HANDLER = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p)


class _CallbackTime(ctypes.Structure):
    """sound_callback_time: CLOCK_MONOTONIC nanoseconds."""
    _fields_ = [("current_ns", ctypes.c_uint64), ("output_ns", ctypes.c_uint64),
                ("input_ns", ctypes.c_uint64)]


_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                             ctypes.c_ulong, ctypes.POINTER(_CallbackTime), ctypes.c_uint)
_FINISHED = ctypes.CFUNCTYPE(None, ctypes.c_void_p)

_Bool = ctypes.c_int32  # the truth value is a four-byte int holding 1 or 0
_ULong = ctypes.c_ulong
_ULONG_MAX = 2 ** (8 * ctypes.sizeof(_ULong)) - 1
_INT_MIN, _INT_MAX = -2 ** 31, 2 ** 31 - 1

_SIGNATURES: Dict[str, Tuple[Any, List[Any]]] = {
    "sound_initPlayback": (_Bool, [ctypes.c_char_p]),
    "sound_initRecord": (_Bool, [ctypes.c_char_p]),
    "sound_exitPlayback": (None, []),
    "sound_exitRecord": (None, []),
    "sound_setupDevice": (_Bool, [ctypes.c_void_p, _ULong, _ULong, _ULong]),
    "sound_setupPlaybackDevice": (_Bool, [_ULong, _ULong, _ULong]),
    "sound_setupRecordDevice": (_Bool, [_ULong, _ULong, _ULong]),
    "sound_setupPlaybackDeviceFloat": (_Bool, [_ULong, _ULong]),
    "sound_setupRecordDeviceFloat": (_Bool, [_ULong, _ULong]),
    "sound_getPlaybackChannelPosition": (_ULong, [_ULong]),
    "sound_getRecordChannelPosition": (_ULong, [_ULong]),
    "sound_play": (_Bool, []),
    "sound_record": (_Bool, []),
    "sound_enumerateDevices": (None, []),
    "sound_getPlaybackDeviceCount": (_ULong, []),
    "sound_getRecordDeviceCount": (_ULong, []),
    "sound_getPlaybackDeviceName": (None, [ctypes.c_char_p, _ULong]),
    "sound_getRecordDeviceName": (None, [ctypes.c_char_p, _ULong]),
    "sound_outputData": (_Bool, [ctypes.c_void_p, ctypes.c_long]),
    "sound_drainPlayback": (_Bool, []),
    "sound_getPlayBufferlen": (_ULong, []),
    "sound_sleep": (None, [ctypes.c_int]),
    "sound_inputData": (_Bool, [ctypes.c_void_p, ctypes.c_long]),
    "sound_getRecordBufferlen": (_ULong, []),
    "sound_getPlaybackRate": (_ULong, []),
    "sound_getRecordRate": (_ULong, []),
    "sound_setMessageHandler": (None, [_HANDLER, ctypes.c_void_p]),
    "sound_setPlaybackBufferTime": (_Bool, [_ULong, _ULong]),
    "sound_setRecordBufferTime": (_Bool, [_ULong, _ULong]),
    "sound_setPlaybackReconnect": (_Bool, [_ULong]),
    "sound_setRecordReconnect": (_Bool, [_ULong]),
    "sound_getPlaybackBufferSize": (_ULong, []),
    "sound_getPlaybackPeriodSize": (_ULong, []),
    "sound_getRecordBufferSize": (_ULong, []),
    "sound_getRecordPeriodSize": (_ULong, []),
    "sound_getPlaybackUnderruns": (_ULong, []),
    "sound_getRecordOverruns": (_ULong, []),
    "sound_getPlaybackDelay": (_Bool, [ctypes.POINTER(ctypes.c_uint64)]),
    "sound_getRecordDelay": (_Bool, [ctypes.POINTER(ctypes.c_uint64)]),
    "sound_getPlaybackPosition": (_Bool, [ctypes.POINTER(ctypes.c_uint64),
                                          ctypes.POINTER(ctypes.c_uint64)]),
    "sound_getLastMessages": (_ULong, [ctypes.c_char_p, _ULong]),
    "sound_getPlaybackStream": (_ULong, []),
    "sound_getRecordStream": (_ULong, []),
    "sound_listPlaybackDevices": (_ULong, []),
    "sound_listRecordDevices": (_ULong, []),
    "sound_getListedPlaybackDeviceName": (_ULong, [_ULong, ctypes.c_char_p, _ULong]),
    "sound_getListedPlaybackDeviceDescription": (_ULong, [_ULong, ctypes.c_char_p, _ULong]),
    "sound_getListedRecordDeviceName": (_ULong, [_ULong, ctypes.c_char_p, _ULong]),
    "sound_getListedRecordDeviceDescription": (_ULong, [_ULong, ctypes.c_char_p, _ULong]),
    "sound_startCallback": (_Bool, [ctypes.c_uint, _CALLBACK, _FINISHED, ctypes.c_void_p, _ULong]),
    "sound_stopCallback": (_Bool, [ctypes.c_uint]),
    "sound_abortCallback": (_Bool, [ctypes.c_uint]),
    "sound_isCallbackActive": (_Bool, [ctypes.c_uint]),
    "sound_getPlaybackAvailable": (_Bool, [ctypes.POINTER(ctypes.c_uint64)]),
    "sound_getRecordAvailable": (_Bool, [ctypes.POINTER(ctypes.c_uint64)]),
}
_CONSTANTS = ("MAXFRAME", "BUFFERSIZE", "PERIODSIZE")

_lib: Optional[ctypes.CDLL] = None
# The frame sizes the library advances by, as its last successful setups set them.
_frame = {"playback": 1, "record": 1}

_log = logging.getLogger("libalsaaudio")
# As libraries do: nothing reaches standard error unless the application
# configures logging (a caught AlsaAudioError prints nothing).
_log.addHandler(logging.NullHandler())
_LOG_LEVELS = {SOUND_MESSAGE_PROGRESS: logging.INFO, SOUND_MESSAGE_ERROR: logging.WARNING,
               SOUND_MESSAGE_ALSA: logging.DEBUG}


def _to_logging(_user: Optional[int], level: int, line: bytes) -> None:
    text = line.decode(errors="replace").rstrip("\n")
    _log.log(_LOG_LEVELS.get(level, logging.INFO), "%s", text)


_handlers: Dict[str, Any] = {"default": _HANDLER(_to_logging), "client": None}  # kept alive


class AlsaAudioError(Exception):
    """A failed open, setup, transfer or drain, with the library's failure
    line(s) as its message."""


def last_error() -> str:
    """The failure lines (and ALSA's) that the calling thread's last call of
    the library wrote, joined by newlines ('' when it wrote no failure line):
    the library's own record (sound_getLastMessages), whoever handles the
    lines."""
    if _lib is None or not hasattr(_lib, "sound_getLastMessages"):
        return ""
    return _last_messages(_lib.sound_getLastMessages).rstrip("\n")


def _last_messages(function: Callable[..., Any]) -> str:
    size = int(function(None, 0))
    buf = ctypes.create_string_buffer(size + 1)
    function(buf, size + 1)
    return buf.raw[:size].decode(errors="replace")


def load(path: Optional[str] = None) -> ctypes.CDLL:
    """Loads the C library from `path` (a file name or the SONAME; by default
    $ALSAAUDIO_LIBRARY, or libalsaaudio.so.1) and returns the ctypes handle;
    the functions use it from then on. Raises AlsaAudioError, saying what to
    do, where it cannot be loaded."""
    global _lib
    if path is None:
        path = os.environ.get("ALSAAUDIO_LIBRARY") or "libalsaaudio.so.1"
    try:
        lib = ctypes.CDLL(path)
    except OSError as error:
        raise AlsaAudioError(
            f"cannot load {path} ({error}): install the alsaaudio C library, "
            f"libalsaaudio.so.1 (the Debian package libalsaaudio1), or set ALSAAUDIO_LIBRARY "
            f"to its path") from None
    for name, (result, args) in _SIGNATURES.items():
        function = getattr(lib, name, None)
        if function is None:  # functions added in a later version than the library
            continue
        function.restype = result
        function.argtypes = args
    _lib = lib
    if hasattr(lib, "sound_setMessageHandler"):
        lib.sound_setMessageHandler(_handlers["default"], None)
    return lib


def _library() -> ctypes.CDLL:
    return _lib if _lib is not None else load()


def __getattr__(name: str) -> int:
    if name in _CONSTANTS:
        return ctypes.c_int.in_dll(_library(), name).value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _name(name: Union[str, bytes, None]) -> Optional[bytes]:
    if name is None:
        return None
    if isinstance(name, str):
        name = name.encode()
    if not isinstance(name, bytes):
        raise TypeError(f"a device name is a str, not {type(name).__name__}")
    if b"\0" in name:
        raise ValueError("a device name holds no NUL character")
    return name


def _integer(value: Any, what: str) -> int:
    """An int from anything with __index__ (numpy integers too), not a bool."""
    if isinstance(value, bool):
        raise TypeError(f"{what} is an integer, not bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{what} is an integer, not {type(value).__name__}") from None


def _ulong(value: Any, what: str) -> int:
    value = _integer(value, what)
    if not 0 <= value <= _ULONG_MAX:
        raise ValueError(f"{what} {value} is outside 0..{_ULONG_MAX}")
    return int(value)


def _frames(buffer: Any, direction: str, writable: bool) -> Tuple[Any, int, Any]:
    """The address of a C-contiguous buffer and the frames it holds."""
    if isinstance(buffer, str):
        raise TypeError("frames are bytes, not str")
    try:
        view = memoryview(buffer)
    except TypeError:
        raise TypeError(f"frames are a buffer (bytes, bytearray, memoryview, numpy array), "
                        f"not {type(buffer).__name__}") from None
    if not view.c_contiguous:
        raise ValueError("the buffer is not C-contiguous")
    if writable and view.readonly:
        raise TypeError("captured frames need a writable buffer")
    frame = _frame[direction]
    if frame <= 0:
        raise ValueError(f"the last {direction} setup gives no whole frame size")
    if view.nbytes % frame:
        raise ValueError(f"{view.nbytes} bytes are not a whole number of {frame}-byte frames")
    frames = view.nbytes // frame
    if frames == 0:
        return None, 0, None
    if view.readonly:
        # ctypes takes no address of a read-only buffer; bytes pass as they are.
        data = bytes(view) if not isinstance(buffer, bytes) else buffer
        return ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p), frames, data
    target = (ctypes.c_char * view.nbytes).from_buffer(view.cast("B"))
    return ctypes.addressof(target), frames, target


def sound_initPlayback(name: Union[str, bytes, None]) -> bool:
    """Opens the named ALSA PCM device for playback. False for None (silently)
    or when the device cannot be opened (at once if another process holds it)."""
    return bool(_library().sound_initPlayback(_name(name)) == 1)


def sound_initRecord(name: Union[str, bytes, None]) -> bool:
    """Opens the named ALSA PCM device for capture; otherwise as sound_initPlayback."""
    return bool(_library().sound_initRecord(_name(name)) == 1)


def sound_exitPlayback() -> None:
    """Closes the playback device without draining it; nothing when closed.
    From another thread, it ends a transfer or drain that waits on it."""
    _library().sound_exitPlayback()


def sound_exitRecord() -> None:
    """Closes the capture device; nothing when closed. From another thread,
    it ends a transfer that waits on it."""
    _library().sound_exitRecord()


def sound_setupDevice(handle: Optional[int], freq: int, bits: int, channels: int) -> bool:
    """Negotiates the stream on an ALSA handle of the caller's own (an address
    as an int); touches no direction state and sets no frame size."""
    return bool(_library().sound_setupDevice(handle, _ulong(freq, "the rate"), _ulong(bits, "the width"),
                                             _ulong(channels, "the channel count")) == 1)


def _setup(direction: str, function: Callable[..., int], freq: Any, bits: Any,
           channels: Any) -> bool:
    freq, bits = _ulong(freq, "the rate"), _ulong(bits, "the width")
    channels = _ulong(channels, "the channel count")
    ok = function(freq, bits, channels) == 1
    if ok:
        _frame[direction] = (bits * channels % 2 ** 32) // 8
    return ok


def sound_setupPlaybackDevice(freq: int, bits: int, channels: int) -> bool:
    """Sets up the playback device (8, 16, 24 or 32 bits, signed little-endian);
    on success playback frames are bits * channels // 8 bytes."""
    return _setup("playback", _library().sound_setupPlaybackDevice, freq, bits, channels)


def sound_setupRecordDevice(freq: int, bits: int, channels: int) -> bool:
    """Sets up the capture device; on success captured frames are
    bits * channels // 8 bytes."""
    return _setup("record", _library().sound_setupRecordDevice, freq, bits, channels)


def _setup_float(direction: str, name: str, freq: Any, channels: Any) -> bool:
    freq, channels = _ulong(freq, "the rate"), _ulong(channels, "the channel count")
    ok = _since(name)(freq, channels) == 1
    if ok:
        _frame[direction] = 4 * channels % 2 ** 32
    return bool(ok)


def sound_setupPlaybackDeviceFloat(freq: int, channels: int) -> bool:
    """Sets up the playback device for native 32-bit float samples in [-1, 1]
    (frames of 4 * channels bytes): beyond full scale is clipped and NaN is
    silence, and a device without floats gets them converted."""
    return _setup_float("playback", "sound_setupPlaybackDeviceFloat", freq, channels)


def sound_setupRecordDeviceFloat(freq: int, channels: int) -> bool:
    """Sets up the capture device for native 32-bit float samples."""
    return _setup_float("record", "sound_setupRecordDeviceFloat", freq, channels)


def sound_play() -> bool:
    """Prepares playback and waits up to a second for it to be ready."""
    return bool(_library().sound_play() == 1)


def sound_record() -> bool:
    """Prepares capture; the first read starts it."""
    return bool(_library().sound_record() == 1)


def sound_enumerateDevices() -> None:
    """Does nothing: the device catalogue is fixed."""
    _library().sound_enumerateDevices()


def sound_getPlaybackDeviceCount() -> int:
    """The number of catalogue names for playback: 2."""
    return int(_library().sound_getPlaybackDeviceCount())


def sound_getRecordDeviceCount() -> int:
    """The number of catalogue names for capture: 2."""
    return int(_library().sound_getRecordDeviceCount())


def _device_name(function: Callable[..., None], index: Any) -> str:
    name = ctypes.create_string_buffer(16)
    function(name, _ulong(index, "the index"))
    return name.value.decode()


def sound_getPlaybackDeviceName(index: int) -> str:
    """"default" for index 0, "plughw:0,0" for any other."""
    return _device_name(_library().sound_getPlaybackDeviceName, index)


def sound_getRecordDeviceName(index: int) -> str:
    """The same catalogue as sound_getPlaybackDeviceName."""
    return _device_name(_library().sound_getRecordDeviceName, index)


def sound_setPlaybackBufferTime(buffer_us: int, period_us: int) -> bool:
    """Chooses the buffer and period (microseconds; a period of 0 is a quarter
    of the buffer) that the next playback setups ask for; 0, 0 gives back the
    library's shape of 2048 and 64 frames. False, with a line, for a buffer
    shorter than two periods or longer than 10 s."""
    return bool(_since("sound_setPlaybackBufferTime")(_ulong(buffer_us, "the buffer time"),
                                                      _ulong(period_us, "the period time")) == 1)


def sound_setRecordBufferTime(buffer_us: int, period_us: int) -> bool:
    """The same for capture."""
    return bool(_since("sound_setRecordBufferTime")(_ulong(buffer_us, "the buffer time"),
                                                    _ulong(period_us, "the period time")) == 1)


def sound_setPlaybackReconnect(ms: int) -> bool:
    """How long, in milliseconds, a playback transfer waits for its sound
    server to come back once it is gone (a restart, a crash), taken by the
    next playback setup: it opens the device again, set up as before, and
    goes on, counting one underrun. 0, the default, fails the transfer as
    before; past 600000 (ten minutes) refused, with a line."""
    return bool(_since("sound_setPlaybackReconnect")(_ulong(ms, "the reconnect time")) == 1)


def sound_setRecordReconnect(ms: int) -> bool:
    """The same for capture, counting one overrun."""
    return bool(_since("sound_setRecordReconnect")(_ulong(ms, "the reconnect time")) == 1)


def _reconnect_ms(seconds: Optional[float]) -> int:
    """reconnect= in seconds (None or 0: never) as the library's milliseconds."""
    if seconds is None:
        return 0
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError(f"reconnect is a number of seconds, not {type(seconds).__name__}")
    if not math.isfinite(seconds) or seconds < 0 or seconds > 600:
        raise ValueError(f"reconnect is 0 to 600 seconds, not {seconds!r}")
    return int(round(seconds * 1000))


def sound_getPlaybackBufferSize() -> int:
    """The buffer in frames that the last successful playback setup settled on; 0 when closed."""
    return int(_since("sound_getPlaybackBufferSize")())


def sound_getPlaybackPeriodSize() -> int:
    """The period in frames that the last successful playback setup settled on; 0 when closed."""
    return int(_since("sound_getPlaybackPeriodSize")())


def sound_getRecordBufferSize() -> int:
    """The same as sound_getPlaybackBufferSize, for capture."""
    return int(_since("sound_getRecordBufferSize")())


def sound_getRecordPeriodSize() -> int:
    """The same as sound_getPlaybackPeriodSize, for capture."""
    return int(_since("sound_getRecordPeriodSize")())


def sound_getPlaybackUnderruns() -> int:
    """The underruns reported on playback since its last successful setup."""
    return int(_since("sound_getPlaybackUnderruns")())


def sound_getRecordOverruns() -> int:
    """The overruns reported on capture since its last successful setup."""
    return int(_since("sound_getRecordOverruns")())


def sound_getPlaybackDelay() -> Optional[int]:
    """Frames queued ahead of the listener; None when closed or unknown."""
    frames = ctypes.c_uint64()
    return int(frames.value) if _since("sound_getPlaybackDelay")(ctypes.byref(frames)) else None


def sound_getRecordDelay() -> Optional[int]:
    """Frames captured and not read yet; None when closed or unknown."""
    frames = ctypes.c_uint64()
    return int(frames.value) if _since("sound_getRecordDelay")(ctypes.byref(frames)) else None


def sound_getPlaybackPosition() -> Optional[Tuple[int, int]]:
    """(frames heard since the last setup, CLOCK_MONOTONIC ns when that held); None when closed."""
    frames, at_ns = ctypes.c_uint64(), ctypes.c_uint64()
    if not _since("sound_getPlaybackPosition")(ctypes.byref(frames), ctypes.byref(at_ns)):
        return None
    return int(frames.value), int(at_ns.value)


def sound_listPlaybackDevices() -> int:
    """Takes a new list of the real playback devices ("default", the hinted
    PCMs, each card's devices; none is opened) and returns its length."""
    return int(_since("sound_listPlaybackDevices")())


def sound_listRecordDevices() -> int:
    """The same for capture."""
    return int(_since("sound_listRecordDevices")())


def _listed(name: str, index: Any) -> str:
    function = _since(name)
    index = _ulong(index, "the index")
    size = function(index, None, 0)
    text = ctypes.create_string_buffer(size + 1)
    function(index, text, size + 1)
    return text.value.decode(errors="replace")


def sound_getListedPlaybackDeviceName(index: int) -> str:
    """The name of entry `index` of the last playback list; '' past its end."""
    return _listed("sound_getListedPlaybackDeviceName", index)


def sound_getListedPlaybackDeviceDescription(index: int) -> str:
    """The description of entry `index` of the last playback list."""
    return _listed("sound_getListedPlaybackDeviceDescription", index)


def sound_getListedRecordDeviceName(index: int) -> str:
    """The name of entry `index` of the last capture list."""
    return _listed("sound_getListedRecordDeviceName", index)


def sound_getListedRecordDeviceDescription(index: int) -> str:
    """The description of entry `index` of the last capture list."""
    return _listed("sound_getListedRecordDeviceDescription", index)


def sound_outputData(frames: Any) -> bool:
    """Plays every frame of `frames`, blocking until the device has them all.
    False when playback is closed or a write fails (last_error() says why)."""
    address, count, _keep = _frames(frames, "playback", writable=False)
    return bool(_library().sound_outputData(address, count) == 1)


def _since(name: str) -> Callable[..., Any]:
    lib = _library()
    if not hasattr(lib, name):
        raise NotImplementedError(f"the loaded library predates {name}")
    function: Callable[..., Any] = getattr(lib, name)
    return function


def sound_getPlaybackAvailable() -> Optional[int]:
    """The frames a write moves now without waiting; None (last_error() says
    why) when playback is closed, not set up, or the device fails. An
    underrun found is repaired, as a write would."""
    frames = ctypes.c_uint64()
    return int(frames.value) if _since("sound_getPlaybackAvailable")(ctypes.byref(frames)) == 1 else None


def sound_getRecordAvailable() -> Optional[int]:
    """The frames a read takes now without waiting, as sound_getPlaybackAvailable;
    a prepared stream is started."""
    frames = ctypes.c_uint64()
    return int(frames.value) if _since("sound_getRecordAvailable")(ctypes.byref(frames)) == 1 else None


def sound_drainPlayback() -> bool:
    """Blocks until what was played has been played, and leaves the stream
    prepared for the next song. False when playback is closed, the device
    stalls or is unplugged."""
    return bool(_since("sound_drainPlayback")() == 1)


def sound_getPlaybackRate() -> int:
    """The rate in Hz the last successful playback setup settled on, which
    may differ from the rate asked for; 0 when closed or not set up."""
    return int(_since("sound_getPlaybackRate")())


def sound_getRecordRate() -> int:
    """The same for capture."""
    return int(_since("sound_getRecordRate")())


def sound_getPlaybackChannelPosition(channel: int) -> int:
    """The speaker of a channel of the set-up playback stream, a SOUND_CHANNEL_*
    value; SOUND_CHANNEL_UNKNOWN when closed, past the channels or not known."""
    return int(_since("sound_getPlaybackChannelPosition")(_ulong(channel, "the channel")))


def sound_getRecordChannelPosition(channel: int) -> int:
    """The same for capture."""
    return int(_since("sound_getRecordChannelPosition")(_ulong(channel, "the channel")))


def sound_getLastMessages() -> str:
    """The failure and ALSA lines of the calling thread's last call of the
    library, each with its newline ('' where it wrote no failure line)."""
    return _last_messages(_since("sound_getLastMessages"))


def sound_getPlaybackStream() -> int:
    """The library's id of the open playback stream, new at each open; 0 when closed."""
    return int(_since("sound_getPlaybackStream")())


def sound_getRecordStream() -> int:
    """The same for capture."""
    return int(_since("sound_getRecordStream")())


def sound_getPlayBufferlen() -> int:
    """Frames the playback device can take now; 0 when closed, and a negative
    ALSA error code as a very large count."""
    return int(_library().sound_getPlayBufferlen())


def sound_sleep(units: int) -> None:
    """Sleeps units * 100 nanoseconds (the unit is 100 ns, not a millisecond);
    returns at once unless that is more than 0 and less than a second."""
    units = _integer(units, "the units")
    if not _INT_MIN <= units <= _INT_MAX:
        raise ValueError(f"{units} units do not fit in a C int")
    _library().sound_sleep(units)


def sound_inputData(frames: Any) -> bool:
    """Fills the writable buffer `frames` with captured frames, blocking until
    it is full. False when capture is or becomes closed, or cannot go on."""
    address, count, _keep = _frames(frames, "record", writable=True)
    return bool(_library().sound_inputData(address, count) == 1)


def sound_getRecordBufferlen() -> int:
    """Frames waiting in the capture device; 0 when closed."""
    return int(_library().sound_getRecordBufferlen())


def sound_setMessageHandler(handler: Optional[Callable[[int, str], None]]) -> None:
    """Sends the library's lines to handler(level, line) from now on: `line` is
    the whole line as a str, its newline included, and `level` one of
    SOUND_MESSAGE_PROGRESS, SOUND_MESSAGE_ERROR and SOUND_MESSAGE_ALSA. It is
    called on the thread that made the call, from playback's and capture's
    threads at once where both run, and must not call the library. None sends
    the lines to the C library's standard streams. Set it before any other
    call, as the C library requires; last_error() then stays empty."""
    lib = _since("sound_setMessageHandler")
    if handler is None:
        _handlers["client"] = None
        lib(_HANDLER(), None)  # type: ignore[call-overload]  # a NULL function pointer
        return
    if not callable(handler):
        raise TypeError(f"the handler is a callable, not {type(handler).__name__}")

    client: Callable[[int, str], None] = handler

    def forward(_user: Optional[int], level: int, line: bytes) -> None:
        client(level, line.decode(errors="replace"))

    _handlers["client"] = _HANDLER(forward)
    lib(_handlers["client"], None)


# The objects, over the functions above.

_WIDTHS = (8, 16, 24, 32)
# What latency='low' and 'high' ask for, in microseconds: a buffer and its
# period. 'low' is as short as a sound server keeps up with on a loaded
# machine; 'high' rides out a network link and wakes the server rarely.
_LATENCIES = {"low": (20000, 5000), "high": (200000, 50000)}
# A stream's latency: seconds, "low" or "high", or None for the library's shape.
Latency = Union[Literal["low", "high"], float, None]


# The numpy dtype of one sample, by width (24 bits as int32 values).
_SAMPLE_DTYPES = {8: "<i1", 16: "<i2", 24: "<i4", 32: "<i4"}
# A float stream's samples: native 32-bit floats.
_FLOAT_DTYPE = "=f4"
# The integer dtypes a stream takes and gives, by name.
_BITS = {"int8": 8, "int16": 16, "int32": 32}


def _dtype_name(dtype: Any) -> str:
    """The name of a dtype given as a string, a numpy dtype or a type."""
    if isinstance(dtype, str):
        return dtype
    return str(_numpy().dtype(dtype).name)


def _as_samples(data: Any, bits: int) -> Any:
    """A list or tuple as numpy.asarray takes it, its Python ints (int64 to
    numpy) made `bits`-wide samples where they fit; a TypeError for a single
    number. Anything else is left as it is."""
    np = _numpy()
    if isinstance(data, (list, tuple)):
        data = np.asarray(data)
        if data.dtype.kind == "i":
            top = 2 ** (bits - 1)
            if data.size and (data.min() < -top or data.max() >= top):
                raise ValueError(f"{bits}-bit samples lie in {-top}..{top - 1}")
            data = data.astype(_SAMPLE_DTYPES[bits])
    if isinstance(data, np.generic) or (isinstance(data, np.ndarray) and data.ndim == 0):
        raise TypeError("the frames are an array of samples, not a single number")
    return data


def _check_finite(data: Any) -> None:
    """A ValueError naming the first sample of a float array that is NaN or
    infinite: it would play as garbage."""
    np = _numpy()
    bad = ~np.isfinite(data)
    if bad.any():
        index = tuple(int(i) for i in np.argwhere(bad)[0])
        raise ValueError(f"sample {index[0] if len(index) == 1 else index} is "
                         f"{data[index]}, not a number in [-1, 1]")


def _buffer_time(latency: Latency) -> Tuple[int, int]:
    """The buffer and period in microseconds for a latency: seconds (a
    float), 'low' or 'high', or None for the library's shape (0, 0)."""
    if latency is None:
        return 0, 0
    if isinstance(latency, str):
        if latency not in _LATENCIES:
            raise ValueError(f"latency is seconds, 'low' or 'high', not {latency!r}")
        return _LATENCIES[latency]
    if isinstance(latency, bool) or not isinstance(latency, (int, float)) and \
            not hasattr(latency, "__float__"):
        raise TypeError(f"latency is seconds, 'low' or 'high', not {type(latency).__name__}")
    seconds = float(latency)
    if not 0 < seconds <= 10:
        raise ValueError(f"latency {seconds} s is outside (0, 10] seconds")
    return int(round(seconds * 1e6)), 0
_SLICE_SECONDS = 0.05  # how much sound one call of the library moves, between signal checks
_open_streams: Dict[str, "_Stream"] = {}
_open_lock = threading.Lock()


def _numpy(what: str = "this call") -> Any:
    try:
        import numpy
    except ImportError:
        raise ImportError(f"{what} needs numpy (bytes and lists of samples play without "
                          f"it, and read_into fills a bytearray)") from None
    return numpy


def _numpy_or_none() -> Any:
    try:
        import numpy
    except ImportError:
        return None
    return numpy


def _rate(value: Any) -> int:
    """A rate in Hz: an integer, or a float that is a whole number (48000.0)."""
    if isinstance(value, float) and value.is_integer():
        value = int(value)
    elif hasattr(value, "is_integer") and hasattr(value, "__float__") and \
            not hasattr(value, "__index__") and float(value).is_integer():
        value = int(float(value))  # numpy floats
    if isinstance(value, float):
        raise ValueError(f"the rate is a whole number of Hz, not {value}")
    return _ulong(value, "the rate")


def _pack(data: Any, channels: int, bits: int, floats: bool, refuse_nan: bool) -> bytes:
    """A list or tuple of samples (mono) or of frames (lists of `channels`
    samples) as the device takes them, with no numpy: floats scaled to
    `bits` as Playback scales them (or as float32 on a float stream), ints
    as they are within range."""
    import array
    import math
    flat: List[Any] = []
    for i, row in enumerate(data):
        if isinstance(row, (list, tuple)):
            if len(row) != channels:
                raise ValueError(f"{channels}-channel playback takes frames of {channels} "
                                 f"samples; frame {i} has {len(row)}")
            flat.extend(row)
        elif channels != 1:
            raise ValueError(f"{channels}-channel playback takes a list of frames of "
                             f"{channels} samples, not of single samples")
        else:
            flat.append(row)
    for i, value in enumerate(flat):
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise TypeError(f"sample {i} is {type(value).__name__}, not a number")
        if isinstance(value, float) and not math.isfinite(value) and (refuse_nan or not floats):
            raise ValueError(f"sample {i} is {value}, not a number in [-1, 1]")
    if floats:
        return array.array("f", [float(v) for v in flat]).tobytes()
    top = 2 ** (bits - 1)
    samples = []
    for value in flat:
        if isinstance(value, float):
            value = min(max(int(round(value * top)), -top), top - 1)
        elif not -top <= value < top:
            raise ValueError(f"{bits}-bit samples lie in {-top}..{top - 1}")
        samples.append(value)
    if bits == 24:
        return b"".join(v.to_bytes(4, "little", signed=True)[:3] for v in samples)
    return array.array({8: "b", 16: "h", 32: "i"}[bits], samples).tobytes()


class _Stream:
    """What Playback and Record share: one direction of the library, opened
    and set up, until close()."""

    _direction = ""
    _background = False  # opened by play(), rec() or playrec()

    def __init__(self, device: str = "default", rate: int = 48000, channels: int = 2,
                 bits: int = 16, latency: Latency = None, dtype: Any = None,
                 exact_rate: bool = True, reconnect: Optional[float] = None) -> None:
        self._open = False
        reconnect_ms = _reconnect_ms(reconnect)
        self._id = 0  # the library's id of the stream this object opened
        buffer_us, period_us = _buffer_time(latency)
        self.floats = False
        if dtype is not None:
            name = _dtype_name(dtype)
            if name in ("float32", "float64"):
                self.floats, bits = True, 32
            elif name in _BITS:
                bits = _BITS[name]
            else:
                raise TypeError(f"samples are int8, int16, int32, float32 or float64, not {name}")
        rate = _rate(rate)
        channels = _ulong(channels, "the channel count")
        if device is None:
            raise TypeError("a device name is needed, not None")
        if rate == 0:
            raise ValueError("the rate is at least 1 Hz, not 0")
        bits = _ulong(bits, "the width")
        if bits not in _WIDTHS:
            raise ValueError(f"the width is 8, 16, 24 or 32 bits, not {bits}")
        if channels < 1:
            raise ValueError("the channel count is at least 1, not 0")
        with _open_lock:
            if self._direction not in _open_streams and self._stream_id():
                raise AlsaAudioError(f"the {self._direction} direction is open already (another part "
                                     f"of the program opened it): close it first")
            if self._direction in _open_streams:
                why = ("play() is playing: call stop() or wait() first" if self._direction == "playback"
                       else "rec() is recording: call stop() or wait() first") \
                    if _open_streams[self._direction]._background else \
                    f"a {type(self).__name__} is open already: the library has one " \
                    f"{self._direction} stream; close it first"
                raise AlsaAudioError(why)
            _open_streams[self._direction] = self
        try:
            init, setup, self._exit = self._calls()
            if not self._choose(buffer_us, period_us):
                raise AlsaAudioError(last_error() or f"cannot choose a latency of {latency!r}")
            # Every stream says its own: the library keeps the last choice.
            if not self._choose_reconnect(reconnect_ms):
                raise AlsaAudioError(last_error() or f"cannot reconnect within {reconnect!r} s")
            if not init(device):
                raise AlsaAudioError(last_error() or f"cannot open {device!r} for {self._direction}")
            self._open = True
            self._id = self._stream_id()
            if not (self._float_setup(rate, channels) if self.floats else setup(rate, bits, channels)):
                raise AlsaAudioError(last_error() or
                                     f"cannot set up {device!r} for {self._direction}")
            settled = self._settled_rate()
            if exact_rate and settled and settled != rate:
                # As sounddevice refuses a rate the device does not run at,
                # rather than play at another speed without a word.
                raise AlsaAudioError(f"{device!r} cannot run at {rate} Hz: it settled on "
                                     f"{settled} Hz")
        except BaseException:
            self.close()
            with _open_lock:
                _open_streams.pop(self._direction, None)
            raise
        self.device = device
        self.channels = channels
        self.bits = bits
        self.rate = self._settled_rate() or rate
        self.frame_bytes = bits // 8 * channels
        self._slice = max(1, int(self.rate * _SLICE_SECONDS))
        if buffer_us:
            # A period per call where a buffer was chosen: the library moves
            # it in one device transfer, and the call wakes once a period.
            self._slice = max(1, self._settled_period() or self._slice)

    def _calls(self) -> Tuple[Callable[[str], bool], Callable[[int, int, int], bool],
                              Callable[[], None]]:
        raise NotImplementedError

    def _settled_rate(self) -> int:
        raise NotImplementedError

    def _stream_id(self) -> int:
        raise NotImplementedError

    def _float_setup(self, rate: int, channels: int) -> bool:
        raise NotImplementedError

    def _choose(self, buffer_us: int, period_us: int) -> bool:
        raise NotImplementedError

    def _choose_reconnect(self, ms: int) -> bool:
        raise NotImplementedError

    def _settled_buffer(self) -> int:
        raise NotImplementedError

    def _settled_period(self) -> int:
        raise NotImplementedError

    @property
    def latency(self) -> float:
        """The buffer time in seconds that the device settled on."""
        return self._settled_buffer() / self.rate

    @property
    def closed(self) -> bool:
        return not self._open

    @property
    def channel_positions(self) -> List[int]:
        """The speaker of each channel, SOUND_CHANNEL_* values in channel order."""
        return [self._position(i) for i in range(self.channels)]

    def _position(self, channel: int) -> int:
        raise NotImplementedError

    @property
    def dtype(self) -> Any:
        """The numpy dtype of one sample: int8, int16 or int32 (for 24 and 32
        bits), or float32 for a stream opened with dtype='float32'."""
        return _numpy().dtype(_FLOAT_DTYPE if self.floats else _SAMPLE_DTYPES[self.bits])

    def close(self) -> None:
        """Closes the device at once, dropping what it still holds; nothing
        when closed. May come from another thread, ending a waiting call."""
        if self._open:
            self._open = False
            if self._stream_id() == self._id:  # one that was replaced leaves the new one open
                self._exit()
            with _open_lock:
                if _open_streams.get(self._direction) is self:
                    del _open_streams[self._direction]

    def _check_open(self) -> None:
        if not self._open:
            raise AlsaAudioError(f"the {type(self).__name__} is closed")
        if self._stream_id() != self._id:
            raise AlsaAudioError(f"the {type(self).__name__} was replaced")

    def __enter__(self) -> "_Stream":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 trace: Optional[TracebackType]) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{self.rate} Hz, {self.bits} bits, {self.channels} channels"
        return f"<libalsaaudio.{type(self).__name__} {getattr(self, 'device', '?')!r}, {state}>"


class Playback(_Stream):
    """Playback on an ALSA device, opened and set up: Playback(device="default",
    rate=48000, channels=2, bits=16), or with dtype="float32" a stream of
    floats in [-1, 1] that go to the device with no quantisation on the way
    (the library clips beyond full scale and plays NaN as silence, and
    converts for a device that takes no floats). A context manager: leaving the block
    normally drains, then closes; leaving it by an exception closes at once.
    Raises AlsaAudioError when the device cannot be opened or set up, when it
    settles on another rate than `rate` (naming both; exact_rate=False takes
    the rate it settles on, which `rate` then gives), and when a playback
    stream is open already. reconnect=SECONDS: where the sound server goes
    away (a restart, a crash), a write waits that long for it to come back
    and goes on there, counting one underrun (None, the default: it raises)."""

    _direction = "playback"

    def _calls(self) -> Tuple[Callable[[str], bool], Callable[[int, int, int], bool],
                              Callable[[], None]]:
        return sound_initPlayback, sound_setupPlaybackDevice, sound_exitPlayback

    def _float_setup(self, rate: int, channels: int) -> bool:
        return sound_setupPlaybackDeviceFloat(rate, channels)

    def _position(self, channel: int) -> int:
        return sound_getPlaybackChannelPosition(channel)

    def _settled_rate(self) -> int:
        return sound_getPlaybackRate()

    def _stream_id(self) -> int:
        return sound_getPlaybackStream()

    def _choose(self, buffer_us: int, period_us: int) -> bool:
        return sound_setPlaybackBufferTime(buffer_us, period_us)

    def _choose_reconnect(self, ms: int) -> bool:
        return sound_setPlaybackReconnect(ms)

    def _settled_buffer(self) -> int:
        return sound_getPlaybackBufferSize()

    def _settled_period(self) -> int:
        return sound_getPlaybackPeriodSize()

    @property
    def underruns(self) -> int:
        """The underruns reported since the stream was set up: gaps in the sound."""
        return sound_getPlaybackUnderruns()

    @property
    def position(self) -> int:
        """The frames the listener has heard since the stream was set up."""
        heard = sound_getPlaybackPosition()
        return heard[0] if heard is not None else 0

    @property
    def delay(self) -> Optional[float]:
        """Seconds of sound queued ahead of the listener; None where the device cannot tell."""
        frames = sound_getPlaybackDelay()
        return frames / self.rate if frames is not None and self.rate else None

    def __enter__(self) -> "Playback":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 trace: Optional[TracebackType]) -> None:
        try:
            if kind is None and self._open:
                self.drain()
        finally:
            self.close()

    def _samples(self, data: Any) -> Any:
        """The bytes of `data` as the device takes them, or a TypeError or
        ValueError that says what was expected."""
        np = _numpy_or_none()
        if np is None:
            if isinstance(data, (list, tuple)):
                return memoryview(_pack(data, self.channels, self.bits, self.floats, False))
            return self._whole_frames(data)
        data = _as_samples(data, self.bits)
        if not isinstance(data, np.ndarray):
            return np.frombuffer(self._whole_frames(data), np.uint8)
        if data.dtype == np.uint8:  # bytes as they go to the device
            if data.size % self.frame_bytes:
                raise ValueError(f"{data.size} bytes are not a whole number of "
                                 f"{self.frame_bytes}-byte frames")
            return np.ascontiguousarray(data).reshape(-1)
        expected = (f"an array of shape (frames,) or (frames, 1)" if self.channels == 1 else
                    f"an array of shape (frames, {self.channels})")
        if not (data.ndim == 1 and self.channels == 1) and not (
                data.ndim == 2 and data.shape[1] == self.channels):
            raise ValueError(f"{self.channels}-channel playback takes {expected}, "
                             f"not one of shape {data.shape}")
        kind = data.dtype.kind
        wanted = self.dtype
        if self.floats:
            # As they are (float64 narrowed): the library makes them safe.
            if kind != "f":
                raise TypeError(f"float playback takes float32 or float64 samples "
                                f"(or uint8 bytes), not {data.dtype.name}")
            return np.ascontiguousarray(data, dtype=wanted).reshape(-1).view(np.uint8)
        if kind == "f":
            _check_finite(data)
            top = 2.0 ** (self.bits - 1)
            scaled = np.rint(np.asarray(data, np.float64) * top)
            samples = np.clip(scaled, -top, top - 1).astype(wanted)
        elif kind == "i":
            if data.dtype.itemsize != wanted.itemsize:
                raise TypeError(f"{self.bits}-bit playback takes {wanted.name} or float samples, "
                                f"not {data.dtype.name}")
            samples = np.ascontiguousarray(data, dtype=wanted)  # little-endian, whatever it was
            if self.bits == 24 and (samples.min(initial=0) < -2 ** 23 or
                                    samples.max(initial=0) >= 2 ** 23):
                raise ValueError("24-bit samples lie in -8388608..8388607")
        else:
            raise TypeError(f"{self.bits}-bit playback takes {wanted.name} or float samples "
                            f"(or uint8 bytes), not {data.dtype.name}")
        raw = samples.reshape(-1).view(np.uint8)
        if self.bits == 24:  # the three low bytes of each int32
            raw = raw.reshape(-1, 4)[:, :3].reshape(-1)
        return np.ascontiguousarray(raw)

    def _whole_frames(self, data: Any) -> memoryview:
        """The bytes of a buffer (bytes, bytearray, memoryview) of whole frames,
        or a TypeError or ValueError that says what was expected."""
        try:
            view = memoryview(data)
        except TypeError:
            raise TypeError(f"the frames are a numpy array, a list or a buffer, not "
                            f"{type(data).__name__}") from None
        if view.nbytes % self.frame_bytes:
            raise ValueError(f"{view.nbytes} bytes are not a whole number of "
                             f"{self.frame_bytes}-byte frames")
        return view.cast("B") if view.c_contiguous else memoryview(view.tobytes())

    def write(self, data: Any) -> None:
        """Plays `data`, blocking until the device has all of it: a numpy array
        of shape (frames,) for mono or (frames, channels), in the setup's
        integer dtype (int8, int16, int32; for 24 bits int32 values within 24
        bits) in any byte order, or floats in [-1.0, 1.0] (scaled to the full
        range, rounded and clipped); or any buffer (bytes, uint8 array) of
        whole frames as the device takes them (24 bits packed in 3 bytes).
        Raises AlsaAudioError when a write fails (or another thread closes
        the stream), KeyboardInterrupt within about 100 ms of Ctrl-C."""
        self._check_open()
        raw = self._samples(data)
        step = self._slice * self.frame_bytes
        for at in range(0, len(raw), step):
            if not sound_outputData(raw[at:at + step]):
                raise AlsaAudioError(last_error() or f"the write to {self.device!r} failed"
                                     if self._open else "the Playback was closed")

    def drain(self) -> None:
        """Blocks until what was written has been played; raises AlsaAudioError
        when the device stalls or is unplugged."""
        self._check_open()
        if not sound_drainPlayback():
            raise AlsaAudioError(last_error() or f"the drain of {self.device!r} failed")


class Record(_Stream):
    """Capture from an ALSA device, opened and set up: Record(device="default",
    rate=48000, channels=2, bits=16), or dtype="float32" for floats (a device
    that gives integers is read exactly). A context manager that closes on
    leaving. Raises AlsaAudioError as Playback does."""

    _direction = "record"

    def _calls(self) -> Tuple[Callable[[str], bool], Callable[[int, int, int], bool],
                              Callable[[], None]]:
        return sound_initRecord, sound_setupRecordDevice, sound_exitRecord

    def _float_setup(self, rate: int, channels: int) -> bool:
        return sound_setupRecordDeviceFloat(rate, channels)

    def _position(self, channel: int) -> int:
        return sound_getRecordChannelPosition(channel)

    def _settled_rate(self) -> int:
        return sound_getRecordRate()

    def _stream_id(self) -> int:
        return sound_getRecordStream()

    def _choose(self, buffer_us: int, period_us: int) -> bool:
        return sound_setRecordBufferTime(buffer_us, period_us)

    def _choose_reconnect(self, ms: int) -> bool:
        return sound_setRecordReconnect(ms)

    def _settled_buffer(self) -> int:
        return sound_getRecordBufferSize()

    def _settled_period(self) -> int:
        return sound_getRecordPeriodSize()

    @property
    def overruns(self) -> int:
        """The overruns reported since the stream was set up: frames lost."""
        return sound_getRecordOverruns()

    @property
    def delay(self) -> Optional[float]:
        """Seconds of sound captured and not read yet; None where the device cannot tell."""
        frames = sound_getRecordDelay()
        return frames / self.rate if frames is not None and self.rate else None

    def __enter__(self) -> "Record":
        return self

    def read(self, frames: int, dtype: Any = None) -> Any:
        """A new array of `frames` captured frames, shape (frames, channels), in
        the setup's integer dtype, or float32 scaled to [-1, 1) with
        dtype=numpy.float32. Blocks until all are in."""
        np = _numpy("read(), which gives a numpy array,")
        frames = _ulong(frames, "the frame count")
        samples = np.empty((frames, self.channels), self.dtype)
        self.read_into(samples)
        if dtype is None:
            return samples
        wanted = np.dtype(dtype)
        if wanted == samples.dtype:
            return samples
        if wanted not in (np.float32, np.float64):
            raise TypeError(f"read gives the setup's {self.dtype.name}, float32 or float64, "
                            f"not {wanted}")
        if self.floats:
            return samples.astype(wanted)
        return (samples / wanted.type(2.0 ** (self.bits - 1))).astype(wanted)

    def read_into(self, buffer: Any) -> None:
        """Fills `buffer` with captured frames: a writable numpy array of the
        setup's integer dtype and shape (frames, channels) (or (frames,) for
        mono), or any writable buffer of whole frames as the device gives them.
        Raises AlsaAudioError when capture fails (or another thread closes it),
        KeyboardInterrupt within about 100 ms of Ctrl-C."""
        np = _numpy_or_none()
        self._check_open()
        if np is not None and isinstance(buffer, np.ndarray) and buffer.dtype != np.uint8:
            if buffer.dtype != self.dtype:
                what = "float" if self.floats else f"{self.bits}-bit"
                raise TypeError(f"{what} capture fills {self.dtype.name} arrays, "
                                f"not {buffer.dtype.name}")
            if not (buffer.ndim == 2 and buffer.shape[1] == self.channels) and not (
                    buffer.ndim == 1 and self.channels == 1):
                raise ValueError(f"{self.channels}-channel capture fills arrays of shape "
                                 f"(frames, {self.channels}), not {buffer.shape}")
            if not buffer.flags.c_contiguous or not buffer.flags.writeable:
                raise ValueError("capture fills a C-contiguous, writable array")
            if self.bits == 24 and not self.floats:
                packed = np.empty(buffer.size * 3, np.uint8)
                self._fill(packed)
                wide = np.zeros((buffer.size, 4), np.uint8)
                wide[:, :3] = packed.reshape(-1, 3)
                values = wide.view("<i4").reshape(-1)
                values[values >= 2 ** 23] -= 2 ** 24
                buffer.reshape(-1)[:] = values
                return
            view = buffer.reshape(-1).view(np.uint8)
        else:
            view = memoryview(buffer).cast("B")
            if view.nbytes % self.frame_bytes:
                raise ValueError(f"{view.nbytes} bytes are not a whole number of "
                                 f"{self.frame_bytes}-byte frames")
        self._fill(view)

    def _fill(self, raw: Any) -> None:
        step = self._slice * self.frame_bytes
        for at in range(0, len(raw), step):
            if not sound_inputData(raw[at:at + step]):
                raise AlsaAudioError(last_error() or f"the read from {self.device!r} failed"
                                     if self._open else "the Record was closed")


# python-sounddevice's module surface, over the objects above.
from ._sounddevice import (  # noqa: E402  (it needs the objects above)
    NOMINAL_CHANNELS, NOMINAL_SAMPLERATE, DeviceInfo, HostApiInfo, default, sleep, query_devices,
    query_hostapis, play, rec, playrec, wait, stop, OutputStream, InputStream, Stream,
    CallbackFlags, CallbackStop, CallbackAbort, CallbackTime, get_stream, check_output_settings,
    check_input_settings)

# What python-sounddevice's users catch: the library's own error is it.
PortAudioError = AlsaAudioError


def __dir__() -> List[str]:
    """The module's names: its interface, not the modules and types it uses."""
    return sorted(__all__)
