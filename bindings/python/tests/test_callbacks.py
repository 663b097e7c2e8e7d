# SPDX-License-Identifier: MIT
"""Callback streams as python-sounddevice users write them: OutputStream,
InputStream and Stream with callback=, CallbackStop and CallbackAbort, the
flags and times, an exception in the callback raised by the next call, and
each direction's getters read while one runs; on the project's file devices
and through the tests' private PulseAudio server."""
import os
import threading
import time

import numpy as np
import pytest

import libalsaaudio as sd
from libalsaaudio import AlsaAudioError

RATE = 48000


@pytest.fixture(autouse=True)
def library():
    sd.load(os.environ["ALSAAUDIO_LIBRARY"])
    yield
    sd.stop()
    sd._open_streams.clear()
    sd.default.reset()


def test_an_output_callback_plays_each_block_and_stops(tmp_path):
    out = tmp_path / "out.raw"
    calls = []
    finished = threading.Event()

    def callback(outdata, frames, time_, status):
        assert outdata.shape == (frames, 2) and outdata.dtype == np.int16
        assert not status
        calls.append((frames, time_.currentTime, time_.outputBufferDacTime, time_.inputBufferAdcTime))
        outdata[:] = len(calls)
        if len(calls) == 10:
            raise sd.CallbackStop

    with sd.OutputStream(RATE, blocksize=256, device=f"alsaaudio_file:FILE={out}", channels=2,
                         dtype="int16", callback=callback, finished_callback=finished.set) as stream:
        assert finished.wait(5)
        assert not stream.active and stream.stopped
    assert [c[0] for c in calls] == [256] * 10
    assert all(c[2] >= c[1] > 0 and c[3] == 0 for c in calls)
    played = np.fromfile(out, "<i2").reshape(-1, 2)
    assert played[:, 0].tolist() == [n for n in range(1, 11) for _ in range(256)]


def test_an_input_callback_gets_what_was_captured(tmp_path):
    samples = np.arange(1, 2 * 4096 + 1, dtype="<i2").reshape(-1, 2)
    path = tmp_path / "in.raw"
    path.write_bytes(samples.tobytes())
    got = []

    def callback(indata, frames, time_, status):
        got.append(indata.copy())
        assert time_.inputBufferAdcTime <= time_.currentTime and time_.outputBufferDacTime == 0
        if len(got) == 8:
            raise sd.CallbackAbort

    stream = sd.InputStream(RATE, blocksize=512, device=f"alsaaudio_infile:INFILE={path}", channels=2,
                            dtype="int16", callback=callback)
    stream.start()
    for _ in range(500):
        if not stream.active:
            break
        time.sleep(0.01)
    stream.close()
    assert np.concatenate(got).tolist() == samples.tolist()


def test_an_exception_in_the_callback_is_raised_by_the_next_call(tmp_path):
    def callback(outdata, frames, time_, status):
        raise ZeroDivisionError("in the callback")

    stream = sd.OutputStream(RATE, device=f"alsaaudio_file:FILE={tmp_path / 'o.raw'}", callback=callback)
    stream.start()
    for _ in range(500):
        if not stream.active:
            break
        time.sleep(0.01)
    with pytest.raises(ZeroDivisionError, match="in the callback"):
        stream.stop()
    stream.close()  # raised once, not again


def test_what_a_callback_stream_refuses(tmp_path):
    stream = sd.OutputStream(RATE, device=f"alsaaudio_file:FILE={tmp_path / 'o.raw'}",
                             callback=lambda outdata, frames, time_, status: None)
    with stream:
        with pytest.raises(AlsaAudioError, match="has a callback"):
            stream.write(np.zeros((4, 2), np.float32))
        # Another component's blocking write on the same direction is refused
        # by the library.
        assert not sd.sound_outputData(bytes(16))
        assert "runs a callback stream" in sd.last_error()
    with pytest.raises(TypeError, match="a function"):
        sd.OutputStream(RATE, device=f"alsaaudio_file:FILE={tmp_path / 'o.raw'}", callback=3)
    with pytest.raises(AlsaAudioError, match="the buffer holds"):
        with sd.OutputStream(RATE, blocksize=10 ** 6, device=f"alsaaudio_file:FILE={tmp_path / 'o.raw'}",
                             callback=lambda outdata, frames, time_, status: None):
            pass


def test_flags_read_as_sounddevices():
    assert not sd.CallbackFlags(0)
    assert repr(sd.CallbackFlags(0)) == "<libalsaaudio.CallbackFlags: no flags set>"
    both = sd.CallbackFlags(3)
    assert both and both.output_underflow and both.input_overflow and not both.priming_output
    assert str(both) == "input overflow, output underflow"


def test_a_tone_from_a_callback_is_heard_and_each_direction_reads_its_own():
    """Through the server: a duplex stream whose output is a tone, and whose
    input (the sink's monitor) hears it; the getters of each direction."""
    heard = []
    phase = [0]

    def callback(indata, outdata, frames, time_, status):
        t = (phase[0] + np.arange(frames)) / RATE
        outdata[:] = (0.25 * np.sin(2 * np.pi * 1000 * t)).astype(np.float32)[:, None]
        phase[0] += frames
        heard.append(indata[:, 0].copy())

    with sd.Stream(RATE, channels=2, dtype="float32", latency=0.2, callback=callback) as stream:
        time.sleep(1.5)
        assert stream.active
        assert sd.sound_getPlaybackPosition()[0] > RATE // 2
        assert sd.sound_getRecordDelay() is not None
        assert sd.sound_getPlaybackUnderruns() == 0 and sd.sound_getRecordOverruns() == 0
    recording = np.concatenate(heard)[-RATE // 2:]
    spectrum = np.abs(np.fft.rfft(recording))
    assert abs(np.argmax(spectrum) * RATE / len(recording) - 1000) < 3
