# SPDX-License-Identifier: MIT
"""Python bindings of the alsaaudio C library (libalsaaudio.so.1), over ctypes.

One blocking playback stream and one blocking capture stream on ALSA PCM
devices. The functions keep the C names and contracts of alsaaudio.h, with
Python types: truth values are bool, counts are int, names are str, and the
transfers take a buffer rather than a pointer and a frame count.

    import libalsaaudio as sound
    if sound.sound_initPlayback("default") and sound.sound_setupPlaybackDevice(48000, 16, 2):
        sound.sound_outputData(frames)   # bytes, bytearray, memoryview, numpy array
        sound.sound_drainPlayback()
    sound.sound_exitPlayback()

A transfer moves as many frames as the buffer holds, by the frame size of the
last successful setup of its direction (bits * channels // 8 bytes; 1 before
the first one), and refuses a buffer that is not a whole number of frames.
The library is loaded by its SONAME on first use; load() names another file.

The library's lines go to the logging module, logger "libalsaaudio": progress
lines at INFO, failure lines at WARNING, ALSA's own lines during the library's
calls at DEBUG; last_error() gives the failure lines of the calling thread's
last call. sound_setMessageHandler(handler) sends them to handler(level, line)
instead, and sound_setMessageHandler(None) to the C library's standard
streams.
"""
import ctypes
import logging
import threading

__all__ = [
    "load", "MAXFRAME", "BUFFERSIZE", "PERIODSIZE",
    "sound_initPlayback", "sound_initRecord", "sound_exitPlayback", "sound_exitRecord",
    "sound_setupDevice", "sound_setupPlaybackDevice", "sound_setupRecordDevice",
    "sound_play", "sound_record", "sound_enumerateDevices", "sound_getPlaybackDeviceCount",
    "sound_getRecordDeviceCount", "sound_getPlaybackDeviceName", "sound_getRecordDeviceName",
    "sound_outputData", "sound_drainPlayback", "sound_getPlayBufferlen", "sound_sleep",
    "sound_inputData", "sound_getRecordBufferlen", "sound_getPlaybackRate", "sound_getRecordRate",
    "sound_setMessageHandler", "last_error",
    "SOUND_MESSAGE_PROGRESS", "SOUND_MESSAGE_ERROR", "SOUND_MESSAGE_ALSA",
]

SOUND_MESSAGE_PROGRESS = 0  # a line that goes to standard output by default
SOUND_MESSAGE_ERROR = 1     # a line that goes to standard error by default
SOUND_MESSAGE_ALSA = 2      # a line of ALSA's own, written during a call of the library
_HANDLER = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p)

_Bool = ctypes.c_int32  # the truth value is a four-byte int holding 1 or 0
_ULong = ctypes.c_ulong
_ULONG_MAX = 2 ** (8 * ctypes.sizeof(_ULong)) - 1
_INT_MIN, _INT_MAX = -2 ** 31, 2 ** 31 - 1

_SIGNATURES = {
    "sound_initPlayback": (_Bool, [ctypes.c_char_p]),
    "sound_initRecord": (_Bool, [ctypes.c_char_p]),
    "sound_exitPlayback": (None, []),
    "sound_exitRecord": (None, []),
    "sound_setupDevice": (_Bool, [ctypes.c_void_p, _ULong, _ULong, _ULong]),
    "sound_setupPlaybackDevice": (_Bool, [_ULong, _ULong, _ULong]),
    "sound_setupRecordDevice": (_Bool, [_ULong, _ULong, _ULong]),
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
}
_CONSTANTS = ("MAXFRAME", "BUFFERSIZE", "PERIODSIZE")

_lib = None
# The frame sizes the library advances by, as its last successful setups set them.
_frame = {"playback": 1, "record": 1}

_log = logging.getLogger("libalsaaudio")
_LOG_LEVELS = {SOUND_MESSAGE_PROGRESS: logging.INFO, SOUND_MESSAGE_ERROR: logging.WARNING,
               SOUND_MESSAGE_ALSA: logging.DEBUG}
_calls = threading.local()  # the failure lines of each thread's last call


def _to_logging(_user, level, line):
    text = line.decode(errors="replace").rstrip("\n")
    if level == SOUND_MESSAGE_ERROR:
        _calls.failures = getattr(_calls, "failures", []) + [text]
    _log.log(_LOG_LEVELS.get(level, logging.INFO), "%s", text)


_handlers = {"default": _HANDLER(_to_logging), "client": None}  # kept alive for the library


def last_error():
    """The failure lines that the calling thread's last call of the library
    wrote, joined by newlines ('' when it wrote none), while the library's
    lines go to the logging module."""
    return "\n".join(getattr(_calls, "failures", []))


def load(path="libalsaaudio.so.1"):
    """Loads the C library from `path` (a file name or the SONAME) and returns
    the ctypes handle; the functions use it from then on."""
    global _lib
    lib = ctypes.CDLL(path)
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


def _library():
    """The library, for a call whose failure lines last_error() then gives."""
    _calls.failures = []
    return _lib if _lib is not None else load()


def __getattr__(name):
    if name in _CONSTANTS:
        return ctypes.c_int.in_dll(_library(), name).value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _name(name):
    if name is None:
        return None
    if isinstance(name, str):
        name = name.encode()
    if not isinstance(name, bytes):
        raise TypeError(f"a device name is a str, not {type(name).__name__}")
    if b"\0" in name:
        raise ValueError("a device name holds no NUL character")
    return name


def _ulong(value, what):
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{what} is an int, not {type(value).__name__}")
    if not 0 <= value <= _ULONG_MAX:
        raise ValueError(f"{what} {value} is outside 0..{_ULONG_MAX}")
    return value


def _frames(buffer, direction, writable):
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
        keep = bytes(view) if not isinstance(buffer, bytes) else buffer
        return ctypes.cast(ctypes.c_char_p(keep), ctypes.c_void_p), frames, keep
    keep = (ctypes.c_char * view.nbytes).from_buffer(view.cast("B"))
    return ctypes.addressof(keep), frames, keep


def sound_initPlayback(name):
    """Opens the named ALSA PCM device for playback. False for None (silently)
    or when the device cannot be opened (at once if another process holds it)."""
    return _library().sound_initPlayback(_name(name)) == 1


def sound_initRecord(name):
    """Opens the named ALSA PCM device for capture; otherwise as sound_initPlayback."""
    return _library().sound_initRecord(_name(name)) == 1


def sound_exitPlayback():
    """Closes the playback device without draining it; nothing when closed."""
    _library().sound_exitPlayback()


def sound_exitRecord():
    """Closes the capture device; nothing when closed."""
    _library().sound_exitRecord()


def sound_setupDevice(handle, freq, bits, channels):
    """Negotiates the stream on an ALSA handle of the caller's own (an address
    as an int); touches no direction state and sets no frame size."""
    return _library().sound_setupDevice(handle, _ulong(freq, "the rate"), _ulong(bits, "the width"),
                                        _ulong(channels, "the channel count")) == 1


def _setup(direction, function, freq, bits, channels):
    ok = function(_ulong(freq, "the rate"), _ulong(bits, "the width"),
                  _ulong(channels, "the channel count")) == 1
    if ok:
        _frame[direction] = (bits * channels % 2 ** 32) // 8
    return ok


def sound_setupPlaybackDevice(freq, bits, channels):
    """Sets up the playback device (8, 16, 24 or 32 bits, signed little-endian);
    on success playback frames are bits * channels // 8 bytes."""
    return _setup("playback", _library().sound_setupPlaybackDevice, freq, bits, channels)


def sound_setupRecordDevice(freq, bits, channels):
    """Sets up the capture device; on success captured frames are
    bits * channels // 8 bytes."""
    return _setup("record", _library().sound_setupRecordDevice, freq, bits, channels)


def sound_play():
    """Prepares playback and waits up to a second for it to be ready."""
    return _library().sound_play() == 1


def sound_record():
    """Prepares capture; the first read starts it."""
    return _library().sound_record() == 1


def sound_enumerateDevices():
    """Does nothing: the device catalogue is fixed."""
    _library().sound_enumerateDevices()


def sound_getPlaybackDeviceCount():
    """The number of catalogue names for playback: 2."""
    return _library().sound_getPlaybackDeviceCount()


def sound_getRecordDeviceCount():
    """The number of catalogue names for capture: 2."""
    return _library().sound_getRecordDeviceCount()


def _device_name(function, index):
    name = ctypes.create_string_buffer(16)
    function(name, _ulong(index, "the index"))
    return name.value.decode()


def sound_getPlaybackDeviceName(index):
    """"default" for index 0, "plughw:0,0" for any other."""
    return _device_name(_library().sound_getPlaybackDeviceName, index)


def sound_getRecordDeviceName(index):
    """The same catalogue as sound_getPlaybackDeviceName."""
    return _device_name(_library().sound_getRecordDeviceName, index)


def sound_outputData(frames):
    """Plays every frame of `frames`, blocking until the device has them all.
    False when playback is closed or a write fails (the library says why on
    standard error)."""
    address, count, _keep = _frames(frames, "playback", writable=False)
    return _library().sound_outputData(address, count) == 1


def _since(name):
    lib = _library()
    if not hasattr(lib, name):
        raise NotImplementedError(f"the loaded library predates {name}")
    return getattr(lib, name)


def sound_drainPlayback():
    """Blocks until what was played has been played, and leaves the stream
    prepared for the next song. False when playback is closed, the device
    stalls or is unplugged."""
    return _since("sound_drainPlayback")() == 1


def sound_getPlaybackRate():
    """The rate in Hz the last successful playback setup settled on, which
    may differ from the rate asked for; 0 when closed or not set up."""
    return _since("sound_getPlaybackRate")()


def sound_getRecordRate():
    """The same for capture."""
    return _since("sound_getRecordRate")()


def sound_getPlayBufferlen():
    """Frames the playback device can take now; 0 when closed, and a negative
    ALSA error code as a very large count."""
    return _library().sound_getPlayBufferlen()


def sound_sleep(units):
    """Sleeps units * 100 nanoseconds (the unit is 100 ns, not a millisecond);
    returns at once unless that is more than 0 and less than a second."""
    if not isinstance(units, int) or isinstance(units, bool):
        raise TypeError(f"the units are an int, not {type(units).__name__}")
    if not _INT_MIN <= units <= _INT_MAX:
        raise ValueError(f"{units} units do not fit in a C int")
    _library().sound_sleep(units)


def sound_inputData(frames):
    """Fills the writable buffer `frames` with captured frames, blocking until
    it is full. False when capture is or becomes closed, or cannot go on."""
    address, count, _keep = _frames(frames, "record", writable=True)
    return _library().sound_inputData(address, count) == 1


def sound_setMessageHandler(handler):
    """Sends the library's lines to handler(level, line) from now on: `line` is
    the whole line as a str, its newline included, and `level` one of
    SOUND_MESSAGE_PROGRESS, SOUND_MESSAGE_ERROR and SOUND_MESSAGE_ALSA. It is
    called on the thread that made the call, from playback's and capture's
    threads at once where both run, and must not call the library. None sends
    the lines to the C library's standard streams. Set it before any other
    call, as the C library requires."""
    lib = _since("sound_setMessageHandler")
    if handler is None:
        _handlers["client"] = None
        lib(_HANDLER(), None)
        return
    if not callable(handler):
        raise TypeError(f"the handler is a callable, not {type(handler).__name__}")

    def forward(_user, level, line):
        handler(level, line.decode(errors="replace"))

    _handlers["client"] = _HANDLER(forward)
    lib(_handlers["client"], None)


def sound_getRecordBufferlen():
    """Frames waiting in the capture device; 0 when closed."""
    return _library().sound_getRecordBufferlen()
