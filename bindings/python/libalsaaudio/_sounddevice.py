# SPDX-License-Identifier: MIT
"""python-sounddevice's module surface over Playback and Record: play(),
rec() and playrec() return at once (or block), wait() waits for what they
started, stop() ends it; query_devices() and query_hostapis() as sounddevice
gives them; `default`, sleep(), and OutputStream, InputStream and Stream,
blocking or with a callback (the library's callback streams). The library
has one stream per direction, so a new play() stops the one playing."""
from __future__ import annotations

import contextlib
import ctypes
import threading
import time
from types import TracebackType
from typing import (TYPE_CHECKING, Any, Callable, Iterator, List, Optional, Sequence, Tuple, Type, Union,
                    overload)

from typing import Literal, TypedDict

from . import (_BITS, _CALLBACK, _FINISHED, _LATENCIES, AlsaAudioError, Latency, Playback, Record, _Stream,
               _check_finite, _as_samples, _library, _numpy, _numpy_or_none, _open_streams, _pack,
               _rate, _since, _ulong, last_error,
               sound_getListedPlaybackDeviceDescription, sound_getListedPlaybackDeviceName,
               sound_getListedRecordDeviceDescription, sound_getListedRecordDeviceName,
               sound_listPlaybackDevices, sound_listRecordDevices, sound_initPlayback, sound_initRecord,
               sound_setupPlaybackDevice, sound_setupRecordDevice, sound_exitPlayback, sound_exitRecord,
               sound_getPlaybackRate, sound_getRecordRate, sound_getPlaybackStream,
               sound_getRecordStream)

if TYPE_CHECKING:
    import numpy
    import numpy.typing

    NDArray = numpy.typing.NDArray[Any]
    DType = Union["DTypeName", Type[Any], numpy.dtype[Any]]
else:
    NDArray = Any
    DType = Any

DTypeName = Literal["int8", "int16", "int32", "float32", "float64"]
Device = Union[int, str, None]
Kind = Literal["input", "output", "playback", "record"]

# What the whole list says of a device's channels and rate: the list opens
# nothing, so these are nominal; query_devices(i) and query_devices(name)
# probe the device for its own.
NOMINAL_CHANNELS = 2
NOMINAL_SAMPLERATE = 48000.0
# The rate a probe asks for, and a stream is set up at when none is given.
_RATE = 48000
_PROBED_CHANNELS = (8, 6, 4, 2, 1)


class DeviceInfo(TypedDict):
    """A device as sounddevice's query_devices() gives it, with the
    library's own description and directions beside its keys."""

    name: str
    index: int
    hostapi: int
    max_input_channels: int
    max_output_channels: int
    default_low_input_latency: float
    default_low_output_latency: float
    default_high_input_latency: float
    default_high_output_latency: float
    default_samplerate: float
    description: str
    playback: bool
    record: bool


class HostApiInfo(TypedDict):
    name: str
    devices: List[int]
    default_input_device: int
    default_output_device: int


class _Default:
    """What every call that is not given them uses, as sounddevice.default:
    `device` and `channels` may be one value or an (input, output) pair;
    `samplerate` None is 48000 Hz; `dtype` is float32 unless set."""

    def __init__(self) -> None:
        self.reset()

    def reset(self) -> None:
        self.device: Union[Device, Tuple[Device, Device], List[Device]] = None
        self.samplerate: Optional[float] = None
        self.channels: Union[int, None, Tuple[Optional[int], Optional[int]], List[Optional[int]]] = None
        self.dtype: DType = "float32"
        # As sounddevice's: the safe side, 200 ms in periods of 50 ms.
        self.latency: Latency = "high"

    def __repr__(self) -> str:
        return (f"<libalsaaudio.default device={self.device!r} samplerate={self.samplerate!r} "
                f"channels={self.channels!r} dtype={self.dtype!r} latency={self.latency!r}>")


default = _Default()


def _pick(value: Any, kind: str) -> Any:
    """One side of a value that may be an (input, output) pair."""
    if isinstance(value, (tuple, list)):
        if len(value) != 2:
            raise ValueError(f"a pair is (input, output), not {value!r}")
        return value[0] if kind == "input" else value[1]
    return value


def get_stream() -> Any:
    """The stream that play(), rec() or playrec() runs on (the one started
    last), with `active`, as sounddevice's get_stream(); RuntimeError where
    none was started."""
    if _last[0] is None:
        raise RuntimeError("play()/rec()/playrec() was not called yet")
    return _Started(_last[0])


class _Started:
    """What get_stream() gives: the background stream and whether it runs."""

    def __init__(self, running: "_Running") -> None:
        self._running = running

    @property
    def active(self) -> bool:
        return any(t.is_alive() for t in self._running.threads) and not self._running.stopped

    @property
    def stopped(self) -> bool:
        return not self.active

    @property
    def samplerate(self) -> float:
        return float(self._running.streams[0].rate)


def _check_settings(stream: Type[_Stream], kind: str, device: Device, channels: Optional[int],
                    dtype: Optional[DType], samplerate: Optional[float]) -> None:
    count = _pick(channels if channels is not None else default.channels, kind)
    count = NOMINAL_CHANNELS if count is None else _ulong(count, "the channel count")
    name = _dtype(_pick(dtype, kind))
    rate = _samplerate(samplerate)
    if count < 1:
        raise ValueError("the channel count is at least 1, not 0")
    open_now = _open_streams.get(stream._direction)
    if open_now is not None:
        # The direction is in use: the settings are checked against what it
        # settled on, not by opening it again.
        if open_now.channels != count or open_now.rate != rate:
            raise AlsaAudioError(f"the open {kind} stream runs {open_now.channels} channels at "
                                 f"{open_now.rate} Hz, not {count} at {rate}")
        return
    stream(_device_name(device, kind), rate, count, _BITS.get(name, 16),
           dtype="float32" if name.startswith("float") else None).close()


def check_output_settings(device: Device = None, channels: Optional[int] = None,
                          dtype: Optional[DType] = None, extra_settings: Any = None,
                          samplerate: Optional[float] = None) -> None:
    """Raises AlsaAudioError (PortAudioError) where an output stream of these
    settings cannot open, as sounddevice's; passes where it can."""
    _check_settings(Playback, "output", device, channels, dtype, samplerate)


def check_input_settings(device: Device = None, channels: Optional[int] = None,
                         dtype: Optional[DType] = None, extra_settings: Any = None,
                         samplerate: Optional[float] = None) -> None:
    """The same for an input stream."""
    _check_settings(Record, "input", device, channels, dtype, samplerate)


def sleep(msec: float) -> None:
    """Sleeps `msec` milliseconds, as sounddevice.sleep."""
    time.sleep(msec / 1000)


def _listed() -> List[Tuple[str, str, bool, bool]]:
    """The devices as one list: the playback list's order, then the names
    only the capture list has; each with its description and directions."""
    order: List[str] = []
    found = {}
    for direction, count, get_name, get_description in (
            (0, sound_listPlaybackDevices, sound_getListedPlaybackDeviceName,
             sound_getListedPlaybackDeviceDescription),
            (1, sound_listRecordDevices, sound_getListedRecordDeviceName,
             sound_getListedRecordDeviceDescription)):
        for i in range(count()):
            name = get_name(i)
            if name not in found:
                order.append(name)
                found[name] = [get_description(i), False, False]
            found[name][1 + direction] = True
    return [(name, str(found[name][0]), bool(found[name][1]), bool(found[name][2]))
            for name in order]


# Silences the JACK library's own lines while a device is probed (its client
# library writes its failures to stderr, some ten lines for a server that is
# not running), through its own functions; kept alive here.
_JACK_LINE = ctypes.CFUNCTYPE(None, ctypes.c_char_p)
_jack_quiet = _JACK_LINE(lambda _line: None)


@contextlib.contextmanager
def _quiet_jack() -> Iterator[None]:
    try:
        jack = ctypes.CDLL("libjack.so.0")
    except OSError:  # no JACK here: nothing to silence
        yield
        return
    jack.jack_set_error_function(_jack_quiet)
    jack.jack_set_info_function(_jack_quiet)
    try:
        yield
    finally:
        # NULL puts JACK's own printing back.
        jack.jack_set_error_function(ctypes.cast(0, _JACK_LINE))
        jack.jack_set_info_function(ctypes.cast(0, _JACK_LINE))


def _probe(name: str, stream: Type[_Stream]) -> Tuple[int, float]:
    """The most channels (of 8, 6, 4, 2, 1) that the device sets up with, and
    the rate it settles on when asked for 48000 Hz; 0 channels where it
    cannot be opened. The device is opened once, and set up with each count
    in turn. A direction that is open already is not probed (the probe would
    take its place): it gives the nominal values. The library's lines go
    where the program has them (a failed setup is no failure here)."""
    playback = stream is Playback
    if stream._direction in _open_streams or (sound_getPlaybackStream() if playback else sound_getRecordStream()):
        return NOMINAL_CHANNELS, NOMINAL_SAMPLERATE
    init, setup, close, rate = ((sound_initPlayback, sound_setupPlaybackDevice, sound_exitPlayback,
                                 sound_getPlaybackRate) if playback else
                                (sound_initRecord, sound_setupRecordDevice, sound_exitRecord,
                                 sound_getRecordRate))
    with _quiet_jack():
        if not init(name):
            return 0, NOMINAL_SAMPLERATE
        try:
            for channels in _PROBED_CHANNELS:
                if setup(_RATE, 16, channels):
                    return channels, float(rate())
        finally:
            close()
    return 0, NOMINAL_SAMPLERATE


def _entry(index: int, listed: Tuple[str, str, bool, bool], probe: bool) -> DeviceInfo:
    name, description, playback, record = listed
    outputs, rate = (NOMINAL_CHANNELS, NOMINAL_SAMPLERATE) if playback else (0, NOMINAL_SAMPLERATE)
    inputs = NOMINAL_CHANNELS if record else 0
    if probe:
        if playback:
            outputs, rate = _probe(name, Playback)
        if record:
            inputs, in_rate = _probe(name, Record)
            rate = rate if playback else in_rate
    low, high = (_LATENCIES[k][0] / 1e6 for k in ("low", "high"))
    return DeviceInfo(name=name, index=index, hostapi=0, max_input_channels=inputs,
                      max_output_channels=outputs, default_low_input_latency=low,
                      default_low_output_latency=low, default_high_input_latency=high,
                      default_high_output_latency=high, default_samplerate=rate,
                      description=description, playback=playback, record=record)


class DeviceList(List[DeviceInfo]):
    """query_devices()'s list, which prints as sounddevice's table: each
    device's index, name, host API and channels in and out, the default
    input marked >, the default output <, a device that is both *."""

    def __repr__(self) -> str:
        inputs = _default_index(self, "input")
        outputs = _default_index(self, "output")
        width = len(str(len(self) - 1)) if self else 1
        lines = []
        for info in self:
            i = info["index"]
            mark = "*" if i == inputs and i == outputs else ">" if i == inputs else "<" if i == outputs else " "
            lines.append(f"{mark} {i:{width}} {info['name']}, ALSA ({info['max_input_channels']} in, "
                         f"{info['max_output_channels']} out)")
        return "\n".join(lines)

    __str__ = __repr__


def _default_index(devices: List[DeviceInfo], kind: str) -> int:
    """The index of the default device of a side in `devices`, -1 for none."""
    wanted = _pick(default.device, kind)
    for info in devices:
        if wanted is None and info["name"] == "default" or wanted == info["name"] or wanted == info["index"]:
            return info["index"]
    return -1


def _index_of(device: Union[int, str], listed: List[Tuple[str, str, bool, bool]]) -> int:
    if isinstance(device, bool) or not isinstance(device, (int, str)):
        raise TypeError(f"a device is an index, a name or None, not {type(device).__name__}")
    if isinstance(device, int):
        if not 0 <= device < len(listed):
            raise ValueError(f"device {device} is not in the list of {len(listed)} devices")
        return device
    for i, entry in enumerate(listed):
        if entry[0] == device:
            return i
    raise ValueError(f"no device named {device!r} in the list (query_devices() lists them; "
                     f"any ALSA name still opens)")


@overload
def query_devices(device: None = None,
                  kind: Optional[Literal["playback", "record"]] = None) -> List[DeviceInfo]: ...


@overload
def query_devices(device: None = None, *, kind: Literal["input", "output"]) -> DeviceInfo: ...


@overload
def query_devices(device: Union[int, str], kind: Optional[Kind] = None) -> DeviceInfo: ...


def query_devices(device: Device = None,
                  kind: Optional[Kind] = None) -> Union[List[DeviceInfo], DeviceInfo]:
    """The devices, as python-sounddevice's query_devices gives them: a list
    of DeviceInfo, "default" first, each with sounddevice's keys (the
    channels and rate nominal, NOMINAL_CHANNELS and NOMINAL_SAMPLERATE, as
    the list opens nothing; 0 channels where a direction's list lacks the
    name); kind="playback" or "record" keeps that direction's. One device,
    probed for its channels and rate: query_devices(index) or
    query_devices(name); query_devices(kind="input") or "output" is the
    default device of that side (default.device, else "default")."""
    if kind not in (None, "input", "output", "playback", "record"):
        raise ValueError(f'kind is None, "input", "output", "playback" or "record", not {kind!r}')
    if device in ("playback", "record") and kind is None:
        device, kind = None, device  # query_devices("playback"), as before 1.3.0
    listed = _listed()
    if device is None and kind in ("input", "output"):
        device = _pick(default.device, kind)
        if device is None:
            device = "default"
    if device is None:
        return DeviceList(_entry(i, d, False) for i, d in enumerate(listed)
                          if kind is None or d[2 if kind == "playback" else 3])
    index = _index_of(device, listed)
    entry = _entry(index, listed[index], True)
    side = {"input": "max_input_channels", "record": "max_input_channels",
            "output": "max_output_channels", "playback": "max_output_channels"}.get(kind or "")
    if side and entry[side] == 0:  # type: ignore[literal-required]
        raise ValueError(f"device {entry['name']!r} has no {kind} channels")
    return entry


def query_hostapis(index: Optional[int] = None) -> Union[Tuple[HostApiInfo], HostApiInfo]:
    """The one host API, ALSA, as sounddevice's query_hostapis gives it."""
    listed = _listed()
    names = [d[0] for d in listed]
    first = names.index("default") if "default" in names else -1
    api = HostApiInfo(name="ALSA", devices=list(range(len(listed))),
                      default_input_device=first, default_output_device=first)
    if index is None:
        return (api,)
    if index != 0:
        raise ValueError(f"host API {index} is not there: ALSA is 0, the only one")
    return api


def _device_name(device: Device, kind: str) -> str:
    """The ALSA name of a device given as an index into query_devices(), a
    name, or None for default.device (else "default")."""
    if device is None:
        device = _pick(default.device, kind)
        if device is None:
            return "default"
    if isinstance(device, str):
        return device
    listed = _listed()
    return listed[_index_of(device, listed)][0]


def _samplerate(samplerate: Optional[float]) -> int:
    if samplerate is None:
        samplerate = default.samplerate if default.samplerate is not None else _RATE
    return _rate(samplerate)


def _latency(latency: Latency) -> Latency:
    return default.latency if latency is None else latency


def _dtype(dtype: Optional[DType]) -> str:
    """The name of a dtype that a stream can record and give (default.dtype
    where None); a TypeError for any other, at the call."""
    if dtype is None:
        dtype = default.dtype
    name = dtype if isinstance(dtype, str) else str(_numpy().dtype(dtype).name)
    if name not in ("int8", "int16", "int32", "float32", "float64"):
        raise TypeError(f"samples are int8, int16, int32, float32 or float64, not {name}")
    return name


def _mapping(mapping: Optional[Sequence[int]], width: int) -> Optional[List[int]]:
    """Channel numbers from 1, one per column of the data."""
    if mapping is None:
        return None
    numbers = [_ulong(m, "a channel number") for m in mapping]
    if len(numbers) != width:
        raise ValueError(f"mapping has {len(numbers)} channels for {width} columns")
    if not numbers or min(numbers) < 1 or len(set(numbers)) != len(numbers):
        raise ValueError(f"mapping holds distinct channel numbers from 1, not {list(mapping)}")
    return numbers


class _Running:
    """What play(), rec() or playrec() runs in the background."""

    def __init__(self) -> None:
        self.threads: List[threading.Thread] = []
        self.streams: List[_Stream] = []
        self.errors: List[BaseException] = []
        self.stopped = False


_running = {"playback": _Running(), "record": _Running()}
_running_lock = threading.Lock()
# What play(), rec() or playrec() started last, for get_stream().
_last: List[Optional[_Running]] = [None]


def _start(direction: str, stream: _Stream, work: Callable[[_Running], None]) -> None:
    running = _running[direction]

    def run() -> None:
        try:
            work(running)
        except BaseException as error:  # handed to wait()
            if not running.stopped:
                running.errors.append(error)
        finally:
            stream.close()

    stream._background = True
    running.streams.append(stream)
    _last[0] = running
    thread = threading.Thread(target=run, name=f"libalsaaudio {direction}", daemon=True)
    running.threads.append(thread)
    thread.start()


def _stop(direction: str) -> None:
    running = _running[direction]
    running.stopped = True
    for stream in running.streams:
        stream.close()  # a waiting call ends within one of its naps
    for thread in running.threads:
        thread.join()
    _running[direction] = _Running()


def stop() -> None:
    """Ends what play(), rec() and playrec() started, at once (within about
    100 ms); what was recorded until then stays in the array."""
    with _running_lock:
        _stop("playback")
        _stop("record")


def wait() -> None:
    """Waits until what play(), rec() and playrec() started is done; raises
    the AlsaAudioError of a stream that failed."""
    errors: List[BaseException] = []
    for direction in ("playback", "record"):
        running = _running[direction]
        for thread in running.threads:
            thread.join()
        errors += running.errors
        with _running_lock:
            if _running[direction] is running:
                _running[direction] = _Running()
    if errors:
        raise errors[0]


def _frames_of(data: Any, mapping: Optional[Sequence[int]]) -> Tuple[Any, int, Optional[str]]:
    """The sound to play, its channel count, and the dtype of its stream
    (None for 16-bit integers): a numpy array, or without numpy the bytes
    of a list."""
    np = _numpy_or_none()
    if np is None and isinstance(data, (list, tuple)) and mapping is None:
        if not data:
            raise ValueError("the frames are a list of at least one sample")
        channels = len(data[0]) if isinstance(data[0], (list, tuple)) else 1
        floats = any(isinstance(v, float) for row in data
                     for v in (row if isinstance(row, (list, tuple)) else (row,)))
        return _pack(data, channels, 16, floats, True), channels, "float32" if floats else None
    np = _numpy("play() of anything but a list")
    data = _as_samples(data, 16)
    if not isinstance(data, np.ndarray):
        raise TypeError(f"the frames are a numpy array or a list, not {type(data).__name__}")
    if data.ndim not in (1, 2) or data.size == 0:
        raise ValueError(f"the frames are an array of shape (frames,) or (frames, channels), "
                         f"not {data.shape}")
    if data.dtype.kind == "f":
        _check_finite(data)
    numbers = _mapping(mapping, 1 if data.ndim == 1 else data.shape[1])
    if numbers is not None:
        mapped = np.zeros((len(data), max(numbers)), data.dtype)
        mapped[:, [n - 1 for n in numbers]] = data.reshape(len(data), -1)
        data = mapped
    channels = 1 if data.ndim == 1 else data.shape[1]
    if data.dtype.kind == "f":  # floats go as they are, float64 narrowed to float32
        return data, channels, "float32"
    if data.dtype.name not in _BITS:
        raise TypeError(f"samples are int8, int16, int32, float32 or float64, not {data.dtype.name}")
    return data, channels, data.dtype.name


def _playback(data: Any, samplerate: Optional[float], device: Device, latency: Latency,
              mapping: Optional[Sequence[int]],
              reconnect: Optional[float] = None) -> Tuple[Playback, Any]:
    frames, channels, dtype = _frames_of(data, mapping)
    rate = _samplerate(samplerate)
    name = _device_name(device, "output")
    with _running_lock:
        _stop("playback")  # as sounddevice: a new play() stops the one playing
    stream = Playback(name, rate, channels, latency=_latency(latency), dtype=dtype,
                      reconnect=reconnect)
    return stream, frames


def play(data: Any, samplerate: Optional[float] = None, device: Device = None,
         blocking: bool = False, latency: Latency = None, *,
         mapping: Optional[Sequence[int]] = None, loop: bool = False,
         reconnect: Optional[float] = None) -> None:
    """Plays `data` (an array of shape (frames,) or (frames, channels), or a
    list, which needs no numpy: floats in [-1, 1] through a float stream, or
    int8, int16, int32 samples) in the background, as python-sounddevice's
    play() does; blocking=True waits for its end, loop=True repeats it until
    stop(). mapping: the channel (from 1) of each column; the others play
    silence. samplerate, device and latency default to `default`'s. A new
    play() stops the one playing; a Playback meanwhile raises AlsaAudioError.
    reconnect: seconds to wait for a sound server that goes away (see
    Playback)."""
    stream, frames = _playback(data, samplerate, device, latency, mapping, reconnect)

    def work(running: _Running) -> None:
        stream.write(frames)
        while loop and not running.stopped:
            stream.write(frames)
        stream.drain()

    _start("playback", stream, work)
    if blocking:
        wait()


def _recording(frames: Optional[int], samplerate: Optional[float], channels: Optional[int],
               dtype: Optional[DType], device: Device, latency: Latency, out: Any,
               mapping: Optional[Sequence[int]],
               reconnect: Optional[float] = None) -> Tuple[Record, Any, Optional[List[int]]]:
    np = _numpy("rec(), which gives a numpy array,")
    if out is not None:
        if not isinstance(out, np.ndarray) or out.ndim not in (1, 2):
            raise TypeError("out is a numpy array of shape (frames,) or (frames, channels)")
        if frames is not None and _ulong(frames, "the frame count") != len(out):
            raise ValueError(f"{frames} frames asked, out holds {len(out)}")
        width = 1 if out.ndim == 1 else out.shape[1]
        if channels is not None and channels != width and mapping is None:
            raise ValueError(f"{channels} channels asked, out has {width}")
        name = _dtype(out.dtype)
        if dtype is not None and _dtype(dtype) != name:
            raise TypeError(f"dtype {_dtype(dtype)} asked, out holds {name}")
    else:
        if frames is None:
            raise TypeError("rec() needs frames, or out=")
        name = _dtype(dtype)
        if channels is None:
            channels = len(mapping) if mapping is not None else _pick(default.channels, "input")
        if channels is None:
            raise TypeError("rec() needs channels (or mapping=, or default.channels)")
        width = _ulong(channels, "the channel count")
        if width == 0:
            raise ValueError("the channel count is at least 1")
        out = np.zeros((_ulong(frames, "the frame count"), width), name)
    numbers = _mapping(mapping, width)
    opened = max(numbers) if numbers is not None else width
    rate = _samplerate(samplerate)
    device_name = _device_name(device, "input")
    with _running_lock:
        _stop("record")
    floats = name.startswith("float")
    stream = Record(device_name, rate, opened, _BITS.get(name, 16), latency=_latency(latency),
                    dtype="float32" if floats else None, reconnect=reconnect)
    return stream, out, numbers


def _fill(stream: Record, out: Any, mapping: Optional[List[int]]) -> None:
    shaped = out.reshape(len(out), -1)
    step = stream._slice * 4
    for at in range(0, len(out), step):
        part = shaped[at:at + step]
        got = stream.read(len(part), dtype=out.dtype)
        part[:] = got[:, [n - 1 for n in mapping]] if mapping is not None else got


def rec(frames: Optional[int] = None, samplerate: Optional[float] = None,
        channels: Optional[int] = None, dtype: Optional[DType] = None, device: Device = None,
        blocking: bool = False, latency: Latency = None, *, out: Optional[NDArray] = None,
        mapping: Optional[Sequence[int]] = None, reconnect: Optional[float] = None) -> NDArray:
    """Records `frames` frames in the background, as python-sounddevice's
    rec() does, into the array it returns at once (shape (frames, channels);
    float32 in [-1, 1) unless dtype says int8, int16, int32 or float64, any
    other refused here), which fills as the sound comes in; blocking=True
    waits until it is full. out: an array to fill instead (its length,
    columns and dtype rule). mapping: the channel (from 1) of each column.
    reconnect: seconds to wait for a sound server that goes away."""
    stream, into, numbers = _recording(frames, samplerate, channels, dtype, device, latency,
                                       out, mapping, reconnect)
    _start("record", stream, lambda _running: _fill(stream, into, numbers))
    if blocking:
        wait()
    result: NDArray = into
    return result


def playrec(data: Any, samplerate: Optional[float] = None, channels: Optional[int] = None,
            dtype: Optional[DType] = None, device: Device = None, blocking: bool = False,
            latency: Latency = None, *, out: Optional[NDArray] = None,
            input_mapping: Optional[Sequence[int]] = None,
            output_mapping: Optional[Sequence[int]] = None,
            reconnect: Optional[float] = None) -> NDArray:
    """Plays `data` and records as many frames at once, as python-sounddevice's
    playrec() does; returns the array that fills with the recording."""
    playback, frames = _playback(data, samplerate, device, latency, output_mapping, reconnect)
    try:
        length = len(frames) // (playback.frame_bytes if isinstance(frames, bytes) else 1)
        record, into, numbers = _recording(length, samplerate, channels, dtype, device, latency,
                                           out, input_mapping, reconnect)
    except BaseException:
        playback.close()
        raise
    _start("record", record, lambda _running: _fill(record, into, numbers))

    def work(_running: _Running) -> None:
        playback.write(frames)
        playback.drain()

    _start("playback", playback, work)
    if blocking:
        wait()
    result: NDArray = into
    return result


class CallbackFlags:
    """What happened since a callback's last call, as python-sounddevice's
    CallbackFlags: output_underflow (a gap was heard), input_overflow (frames
    were lost); true where any is set. The library never sets the others."""

    _NAMES = ("input_underflow", "input_overflow", "output_underflow", "output_overflow",
              "priming_output")

    def __init__(self, flags: int = 0) -> None:
        self._flags = flags

    @property
    def input_underflow(self) -> bool:
        return False

    @property
    def input_overflow(self) -> bool:
        return bool(self._flags & 2)

    @property
    def output_underflow(self) -> bool:
        return bool(self._flags & 1)

    @property
    def output_overflow(self) -> bool:
        return False

    @property
    def priming_output(self) -> bool:
        return False

    def __bool__(self) -> bool:
        return self._flags != 0

    def __str__(self) -> str:
        return ", ".join(name.replace("_", " ") for name in self._NAMES if getattr(self, name))

    def __repr__(self) -> str:
        return f"<libalsaaudio.CallbackFlags: {str(self) or 'no flags set'}>"


class CallbackStop(Exception):
    """Raised in a callback: the block it gave is the last; it is played out,
    then the stream ends."""


class CallbackAbort(Exception):
    """Raised in a callback: the stream ends now, and what is queued is dropped."""


class CallbackTime:
    """When a callback's blocks are, in seconds of CLOCK_MONOTONIC (0 where the
    direction is not in use): as python-sounddevice's `time`."""

    def __init__(self, current: float, output: float, input_: float) -> None:
        self.currentTime = current
        self.outputBufferDacTime = output
        self.inputBufferAdcTime = input_

    def __repr__(self) -> str:
        return (f"<libalsaaudio.CallbackTime currentTime={self.currentTime} "
                f"outputBufferDacTime={self.outputBufferDacTime} "
                f"inputBufferAdcTime={self.inputBufferAdcTime}>")


# What a callback returns to the library (SOUND_CALLBACK_*).
_CONTINUE, _COMPLETE, _ABORT = 0, 1, 2
# Callback streams that run, kept from collection until stopped, aborted or
# closed: the library calls into them from its own thread.
_live: List["_Blocking"] = []


class _Blocking:
    """What the streams share: started by start() (or `with`), stopped by
    stop(), which plays out what was written; close() ends it. With a
    callback, the library's thread calls it for each block of `blocksize`
    frames (0: the period) once started, until it raises CallbackStop or
    CallbackAbort, stop() or abort(); an exception it raises ends the stream
    and is raised by the next call on it."""

    _streams: Tuple[_Stream, ...] = ()
    _directions = 0  # the library's SOUND_CALLBACK_* of the stream

    def __init__(self, blocksize: Optional[int], callback: Optional[Callable[..., Any]] = None,
                 finished_callback: Optional[Callable[[], Any]] = None) -> None:
        self.blocksize = 0 if blocksize is None else _ulong(blocksize, "the block size")
        self._active = False
        if callback is not None and not callable(callback):
            raise TypeError(f"callback is a function, not {type(callback).__name__}")
        self._callback = callback
        self._finished_callback = finished_callback
        self._error: Optional[BaseException] = None
        self._c_callback: Any = None
        self._c_finished: Any = None

    @property
    def samplerate(self) -> float:
        return float(self._streams[0].rate)

    @property
    def active(self) -> bool:
        if self._callback is not None:
            return not self.closed and _library().sound_isCallbackActive(self._directions) == 1
        return self._active and not self.closed

    @property
    def stopped(self) -> bool:
        return not self.active

    @property
    def closed(self) -> bool:
        return all(s.closed for s in self._streams)

    def _raise_error(self) -> None:
        error, self._error = self._error, None
        if error is not None:
            raise error

    def _arrays(self) -> Callable[[Any, int, Optional[_Stream]], Any]:
        """Makes numpy arrays, (frames, channels), over the library's blocks."""
        np = _numpy("a callback stream, whose callback gets numpy arrays,")

        def over(address: Any, frames: int, stream: Optional[_Stream]) -> Any:
            if stream is None or not address:
                return None
            size = frames * stream.frame_bytes
            raw = np.ctypeslib.as_array(ctypes.cast(address, ctypes.POINTER(ctypes.c_ubyte)), shape=(size,))
            return raw.view(stream.dtype).reshape(frames, stream.channels)

        return over

    def _make_callbacks(self) -> None:
        over = self._arrays()
        playback = next((s for s in self._streams if isinstance(s, Playback)), None)
        record = next((s for s in self._streams if isinstance(s, Record)), None)
        if self._callback is None:
            raise TypeError("a callback stream needs its callback")
        user: Callable[..., Any] = self._callback

        def call(_user: Any, input_: Any, output: Any, frames: int, when: Any, flags: int) -> int:
            try:
                t = when.contents
                time_ = CallbackTime(t.current_ns / 1e9, t.output_ns / 1e9, t.input_ns / 1e9)
                status = CallbackFlags(flags)
                indata, outdata = over(input_, frames, record), over(output, frames, playback)
                if record is None:
                    user(outdata, frames, time_, status)
                elif playback is None:
                    user(indata, frames, time_, status)
                else:
                    user(indata, outdata, frames, time_, status)
                return _CONTINUE
            except CallbackStop:
                return _COMPLETE
            except CallbackAbort:
                return _ABORT
            except BaseException as error:  # raised by the next call on the stream
                self._error = error
                return _ABORT

        def finished(_user: Any) -> None:
            if self._finished_callback is not None:
                try:
                    self._finished_callback()
                except BaseException as error:
                    self._error = self._error or error

        self._c_callback = _CALLBACK(call)
        self._c_finished = _FINISHED(finished)

    def start(self) -> None:
        for stream in self._streams:
            stream._check_open()
        if self._callback is None:
            self._active = True
            return
        self._raise_error()
        if self._c_callback is None:
            self._make_callbacks()
        if _since("sound_startCallback")(self._directions, self._c_callback, self._c_finished, None,
                                         self.blocksize) != 1:
            raise AlsaAudioError(last_error() or "the callback stream cannot start")
        self._active = True
        if self not in _live:
            _live.append(self)

    def _end(self, how: str) -> None:
        """Ends a callback stream by sound_stopCallback or sound_abortCallback:
        one that ended by itself (CallbackStop, CallbackAbort, an error) has
        nothing left to end."""
        if self._active and not self.closed:
            getattr(_library(), how)(self._directions)
        self._active = False
        if self in _live:
            _live.remove(self)

    def stop(self) -> None:
        """Waits until what was written has been played, then stops."""
        if self._callback is not None:
            self._end("sound_stopCallback")
            self._raise_error()
            return
        for stream in self._streams:
            if isinstance(stream, Playback) and not stream.closed and self._active:
                stream.drain()
        self._active = False

    def abort(self) -> None:
        """Stops at once: what is queued is dropped."""
        if self._callback is not None:
            self._end("sound_abortCallback")
            self._raise_error()
            return
        self._active = False

    def close(self) -> None:
        if self._callback is not None:
            self._end("sound_abortCallback")
        self._active = False
        for stream in self._streams:
            stream.close()
        self._raise_error()

    def _write(self, playback: Playback, data: Any) -> bool:
        """Plays `data` as Playback.write takes it; True where the sound had a
        gap (an underrun) while it went."""
        self._check_active()
        before = playback.underruns
        playback.write(data)
        return playback.underruns > before

    def _read(self, record: Record, frames: int) -> Tuple[NDArray, bool]:
        """`frames` captured frames, shape (frames, channels), and True where
        sound was lost (an overrun) while they came in."""
        self._check_active()
        before = record.overruns
        data = record.read(frames)
        return data, record.overruns > before

    def _check_active(self) -> None:
        if self.closed:
            raise AlsaAudioError(f"the {type(self).__name__} is closed")
        if self._callback is not None:
            raise AlsaAudioError(f"the {type(self).__name__} has a callback: it writes and reads itself")
        if not self._active:
            raise AlsaAudioError(f"the {type(self).__name__} is stopped: call start() first")

    def _start_or_close(self) -> None:
        """start() for `with`: a stream that cannot start is closed, since the
        block that would have closed it never runs."""
        try:
            self.start()
        except BaseException:
            try:
                self.close()
            finally:
                raise

    def __enter__(self) -> Any:
        self._start_or_close()
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 trace: Optional[TracebackType]) -> None:
        try:
            if kind is None:
                self.stop()
        finally:
            self.close()


def _open_side(stream: Type[_Stream], kind: str, samplerate: Optional[float], device: Any,
               channels: Any, dtype: Any, latency: Latency, reconnect: Optional[float]) -> Any:
    count = _pick(channels if channels is not None else default.channels, kind)
    return stream(_device_name(_pick(device, kind), kind), _samplerate(samplerate),
                  NOMINAL_CHANNELS if count is None else count, latency=_latency(latency),
                  dtype=_dtype(_pick(dtype, kind)), reconnect=reconnect)


class OutputStream(_Blocking):
    """A playback stream, as sounddevice's OutputStream: without a callback,
    write() blocks until the device has the frames; with
    callback(outdata, frames, time, status), which fills outdata (frames,
    channels) for each block, the library's thread plays what it gives."""

    _directions = 1

    def __init__(self, samplerate: Optional[float] = None, blocksize: Optional[int] = None,
                 device: Device = None, channels: Optional[int] = None,
                 dtype: Optional[DType] = None, latency: Latency = None,
                 callback: Optional[Callable[[NDArray, int, CallbackTime, CallbackFlags], None]] = None,
                 finished_callback: Optional[Callable[[], None]] = None,
                 reconnect: Optional[float] = None) -> None:
        super().__init__(blocksize, callback, finished_callback)
        self.playback: Playback = _open_side(Playback, "output", samplerate, device, channels,
                                             dtype, latency, reconnect)
        self._streams = (self.playback,)

    @property
    def channels(self) -> int:
        return self.playback.channels

    @property
    def dtype(self) -> str:
        return str(self.playback.dtype.name)

    @property
    def latency(self) -> float:
        return self.playback.latency

    @property
    def channel_positions(self) -> List[int]:
        return self.playback.channel_positions

    @property
    def time(self) -> float:
        """Seconds the listener has heard since the stream was set up."""
        return self.playback.position / self.playback.rate

    def write(self, data: Any) -> bool:
        """Plays `data` as Playback.write takes it; True where the sound had a
        gap (an underrun) while it went."""
        return self._write(self.playback, data)

    def __enter__(self) -> "OutputStream":
        self._start_or_close()
        return self


class InputStream(_Blocking):
    """A capture stream, as sounddevice's InputStream: without a callback,
    read() blocks until the frames are in; with
    callback(indata, frames, time, status), the library's thread hands it
    each block captured."""

    _directions = 2

    def __init__(self, samplerate: Optional[float] = None, blocksize: Optional[int] = None,
                 device: Device = None, channels: Optional[int] = None,
                 dtype: Optional[DType] = None, latency: Latency = None,
                 callback: Optional[Callable[[NDArray, int, CallbackTime, CallbackFlags], None]] = None,
                 finished_callback: Optional[Callable[[], None]] = None,
                 reconnect: Optional[float] = None) -> None:
        super().__init__(blocksize, callback, finished_callback)
        self.record: Record = _open_side(Record, "input", samplerate, device, channels, dtype,
                                         latency, reconnect)
        self._streams = (self.record,)

    @property
    def channels(self) -> int:
        return self.record.channels

    @property
    def dtype(self) -> str:
        return str(self.record.dtype.name)

    @property
    def latency(self) -> float:
        return self.record.latency

    @property
    def channel_positions(self) -> List[int]:
        return self.record.channel_positions

    def read(self, frames: int) -> Tuple[NDArray, bool]:
        """`frames` captured frames, shape (frames, channels), and True where
        sound was lost (an overrun) while they came in."""
        return self._read(self.record, frames)

    def __enter__(self) -> "InputStream":
        self._start_or_close()
        return self


class Stream(_Blocking):
    """Playback and capture at once, as sounddevice's Stream: blocking, or
    with callback(indata, outdata, frames, time, status) for the two in
    step; `device`, `channels` and `dtype` may be (input, output) pairs."""

    _directions = 3

    def __init__(self, samplerate: Optional[float] = None, blocksize: Optional[int] = None,
                 device: Union[Device, Tuple[Device, Device]] = None,
                 channels: Union[int, None, Tuple[Optional[int], Optional[int]]] = None,
                 dtype: Union[DType, None, Tuple[Optional[DType], Optional[DType]]] = None,
                 latency: Latency = None,
                 callback: Optional[Callable[[NDArray, NDArray, int, CallbackTime, CallbackFlags],
                                             None]] = None,
                 finished_callback: Optional[Callable[[], None]] = None,
                 reconnect: Optional[float] = None) -> None:
        super().__init__(blocksize, callback, finished_callback)
        self.record: Record = _open_side(Record, "input", samplerate, device, channels, dtype,
                                         latency, reconnect)
        try:
            self.playback: Playback = _open_side(Playback, "output", samplerate, device,
                                                 channels, dtype, latency, reconnect)
        except BaseException:
            self.record.close()
            raise
        self._streams = (self.playback, self.record)

    @property
    def channels(self) -> Tuple[int, int]:
        return self.record.channels, self.playback.channels

    @property
    def dtype(self) -> Tuple[str, str]:
        return str(self.record.dtype.name), str(self.playback.dtype.name)

    @property
    def latency(self) -> Tuple[float, float]:
        return self.record.latency, self.playback.latency

    def write(self, data: Any) -> bool:
        return self._write(self.playback, data)

    def read(self, frames: int) -> Tuple[NDArray, bool]:
        return self._read(self.record, frames)

    def __enter__(self) -> "Stream":
        self._start_or_close()
        return self
