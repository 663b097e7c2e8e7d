# SPDX-License-Identifier: MIT
"""The Python binding on the built library: a numpy loopback through the
tests' private PulseAudio server, and the inputs it refuses.

Run by ctest with ALSAAUDIO_LIBRARY naming the built library and the
environment of the tests' PulseAudio server."""
import logging
import os
import threading

import numpy
import pytest

import libalsaaudio as sound

RATE = 48000


@pytest.fixture(autouse=True)
def library():
    sound.load(os.environ["ALSAAUDIO_LIBRARY"])
    yield
    sound.sound_exitPlayback()
    sound.sound_exitRecord()


def test_constants_and_catalogue():
    assert (sound.MAXFRAME, sound.BUFFERSIZE, sound.PERIODSIZE) == (512, 2048, 64)
    assert sound.sound_getRecordDeviceName(0) == "default"
    assert sound.sound_getPlaybackDeviceName(7) == "plughw:0,0"
    assert sound.sound_play() is False  # closed


def test_query_devices_lists_default_first_by_direction():
    devices = sound.query_devices()
    assert {k: devices[0][k] for k in ("name", "description", "playback", "record")} == \
        {"name": "default", "description": "The system's default device",
         "playback": True, "record": True}
    assert len({d["name"] for d in devices}) == len(devices)
    for kind in ("playback", "record"):
        assert [d["name"] for d in sound.query_devices(kind)] == \
            [d["name"] for d in devices if d[kind]]
    count = sound.sound_listPlaybackDevices()
    assert sound.sound_getListedPlaybackDeviceName(0) == "default"
    assert sound.sound_getListedPlaybackDeviceName(count) == ""
    with pytest.raises(ValueError):
        sound.query_devices("both")


def test_numpy_loopback_carries_the_tone():
    assert sound.sound_initPlayback("default") and sound.sound_setupPlaybackDevice(RATE, 16, 2)
    assert sound.sound_initRecord("default") and sound.sound_setupRecordDevice(RATE, 16, 2)
    t = numpy.arange(3 * RATE) / RATE
    played = numpy.repeat((8000 * numpy.sin(2 * numpy.pi * 1000 * t)).astype(numpy.int16), 2)
    played = played.reshape(-1, 2)
    result = {}
    player = threading.Thread(target=lambda: result.update(played=sound.sound_outputData(played)))
    player.start()
    heard = numpy.zeros((RATE, 2), dtype=numpy.int16)
    threading.Event().wait(0.5)
    assert sound.sound_inputData(heard) is True
    player.join()
    assert result["played"] is True
    spectrum = numpy.abs(numpy.fft.rfft(heard[:, 0].astype(float)))
    peak_hz = numpy.argmax(spectrum) * RATE / len(heard)
    assert abs(peak_hz - 1000) < 2, f"the loudest frequency is {peak_hz} Hz"
    level = numpy.sqrt(numpy.mean(heard[:, 0].astype(float) ** 2))
    assert 8000 / 2 ** 0.5 * 0.7 < level < 8000 / 2 ** 0.5 * 1.3, f"level {level}"


BAD_PLAY = [
    ("three bytes are no whole 4-byte frame", b"\0\0\0", ValueError),
    ("a str is no buffer of frames", "\0\0\0\0", TypeError),
    ("a list is no buffer", [0, 0, 0, 0], TypeError),
    ("a strided numpy view is not contiguous", numpy.zeros(16, numpy.int16)[::2], ValueError),
    ("an odd count of int16 samples in stereo", numpy.zeros(3, numpy.int16), ValueError),
]


@pytest.mark.parametrize("what, frames, error", BAD_PLAY, ids=[c[0] for c in BAD_PLAY])
def test_play_refuses(what, frames, error, tmp_path):
    assert sound.sound_initPlayback(f"alsaaudio_file:FILE={tmp_path / 'out.raw'}")
    assert sound.sound_setupPlaybackDevice(RATE, 16, 2)
    with pytest.raises(error):
        sound.sound_outputData(frames)


BAD_CALLS = [
    ("captured frames need a writable buffer", lambda: sound.sound_inputData(b"\0" * 8), TypeError),
    ("a device name holds no NUL", lambda: sound.sound_initPlayback("null\0x"), ValueError),
    ("a device name is text", lambda: sound.sound_initRecord(7), TypeError),
    ("a negative rate", lambda: sound.sound_setupPlaybackDevice(-1, 16, 2), ValueError),
    ("a rate that is no int", lambda: sound.sound_setupRecordDevice(48000.0, 16, 2), TypeError),
    ("a sleep beyond a C int", lambda: sound.sound_sleep(2 ** 31), ValueError),
]


@pytest.mark.parametrize("what, call, error", BAD_CALLS, ids=[c[0] for c in BAD_CALLS])
def test_calls_refuse(what, call, error):
    with pytest.raises(error):
        call()


def test_frames_follow_the_last_setup(tmp_path):
    path = tmp_path / "out.raw"
    assert sound.sound_initPlayback(f"alsaaudio_file:FILE={path}")
    assert sound.sound_setupPlaybackDevice(RATE, 16, 1)
    assert (sound.sound_getPlaybackRate(), sound.sound_getRecordRate()) == (RATE, 0)
    mono = numpy.arange(1000, dtype=numpy.int16)
    assert sound.sound_outputData(mono) is True
    assert sound.sound_outputData(bytearray(mono.tobytes())) is True
    assert sound.sound_drainPlayback() is True
    sound.sound_exitPlayback()
    assert sound.sound_getPlaybackRate() == 0
    assert path.read_bytes() == mono.tobytes() * 2


def test_lines_go_to_logging_and_failures_to_last_error(caplog, capfd):
    caplog.set_level(logging.DEBUG, logger="libalsaaudio")
    assert sound.sound_initPlayback("alsaaudio_no_such_pcm") is False
    # ALSA's own line of the call, then the library's.
    assert sound.last_error() == (
        "ALSA lib pcm.c:2666:(snd_pcm_open_noupdate) Unknown PCM alsaaudio_no_such_pcm\n"
        "cannot open audio device 'alsaaudio_no_such_pcm' for playback(No such file or directory)")
    assert sound.sound_getLastMessages() == sound.last_error() + "\n"
    assert sound.sound_getPlaybackRate() == 0 and sound.last_error() == ""  # each call starts afresh
    levels = {r.getMessage(): r.levelno for r in caplog.records}
    assert levels["opening device 'alsaaudio_no_such_pcm' for playback"] == logging.INFO
    assert any(m.startswith("ALSA lib ") and v == logging.DEBUG for m, v in levels.items())
    assert sound.sound_initPlayback("null") is True
    assert sound.last_error() == ""
    out, err = capfd.readouterr()
    assert "opening device" not in out and "ALSA lib" not in err


def test_a_handler_of_the_callers_own_gets_every_line(capfd):
    lines = []
    sound.sound_setMessageHandler(lambda level, line: lines.append((level, line)))
    try:
        assert sound.sound_initRecord("null") is True
        assert sound.sound_setupRecordDevice(RATE, 16, 2) is True
        sound.sound_exitRecord()
    finally:
        sound.sound_setMessageHandler(None)
    assert lines == [
        (sound.SOUND_MESSAGE_PROGRESS, "opening device 'null' for record\n"),
        (sound.SOUND_MESSAGE_PROGRESS, "setting device to 48000 hz 16 bits 2 channels\n"),
        (sound.SOUND_MESSAGE_PROGRESS, "record audio interface set up.\n"),
        (sound.SOUND_MESSAGE_PROGRESS, "record audio interface freed.\n"),
    ]
    assert sound.sound_initRecord("null") is True  # back on the C library's own streams
    sound.sound_exitRecord()
    assert capfd.readouterr().out == "opening device 'null' for record\nrecord audio interface freed.\n"
    with pytest.raises(TypeError):
        sound.sound_setMessageHandler(7)
