# SPDX-License-Identifier: MIT
"""python-sounddevice's calls over the library: play(), rec(), playrec(),
wait() and stop() through the tests' private PulseAudio server, the inputs
they and write() refuse, logging's NullHandler, and a library that cannot be
loaded."""
import logging
import os
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import libalsaaudio
from libalsaaudio import AlsaAudioError, Playback, Record

RATE = 48000


@pytest.fixture(autouse=True)
def library():
    libalsaaudio.load(os.environ["ALSAAUDIO_LIBRARY"])
    yield
    libalsaaudio.stop()
    libalsaaudio._open_streams.clear()


def tone(seconds, hz=1000, level=0.25):
    return level * np.sin(2 * np.pi * hz * np.arange(int(seconds * RATE)) / RATE)


def peak_hz(samples):
    spectrum = np.abs(np.fft.rfft(samples))
    return np.argmax(spectrum) * RATE / len(samples)


def test_play_and_rec_run_in_the_background():
    libalsaaudio.play(tone(3), RATE)
    time.sleep(0.5)
    start = time.monotonic()
    heard = libalsaaudio.rec(RATE, RATE, 2)
    assert time.monotonic() - start < 0.3  # returns at once
    assert heard.shape == (RATE, 2) and heard.dtype == np.float32
    libalsaaudio.wait()
    assert abs(peak_hz(heard[:, 0]) - 1000) < 2
    level = np.sqrt(np.mean(heard[:, 0] ** 2))
    assert 0.25 / 2 ** 0.5 * 0.7 < level < 0.25 / 2 ** 0.5 * 1.3, level


def test_wait_raises_what_a_background_stream_failed_with():
    # A file device on a full disk fails its writes in the background.
    libalsaaudio.play(np.zeros((RATE, 2), np.int16), RATE, device="alsaaudio_file:FILE=/dev/full")
    with pytest.raises(AlsaAudioError, match="write to audio interface failed"):
        libalsaaudio.wait()


def test_playrec_records_what_it_plays():
    heard = libalsaaudio.playrec(tone(2), RATE, 1, dtype="int16", blocking=True)
    assert heard.shape == (2 * RATE, 1) and heard.dtype == np.int16
    assert abs(peak_hz(heard[RATE // 2:, 0].astype(float)) - 1000) < 2


def test_stop_ends_both_at_once_and_frees_the_directions():
    libalsaaudio.play(tone(5), RATE)
    recording = libalsaaudio.rec(5 * RATE, RATE, 2)
    time.sleep(0.3)
    start = time.monotonic()
    libalsaaudio.stop()
    assert time.monotonic() - start < 0.3
    with Playback("null", RATE, 2), Record("null", RATE, 2):
        pass
    libalsaaudio.wait()  # nothing is left to wait for


@pytest.mark.parametrize("start, stream, says", [
    (lambda: libalsaaudio.play(tone(3), RATE), lambda: Playback("null"), r"play\(\) is playing"),
    (lambda: libalsaaudio.rec(3 * RATE, RATE, 2), lambda: Record("null"), r"rec\(\) is recording"),
])
def test_a_stream_of_the_direction_in_use_is_refused(start, stream, says):
    start()
    with pytest.raises(AlsaAudioError, match=says):
        stream()


def test_a_new_play_stops_the_one_playing():
    libalsaaudio.play(tone(5), RATE)
    start = time.monotonic()
    libalsaaudio.play(tone(0.2), RATE, blocking=True)
    assert time.monotonic() - start < 2


@pytest.mark.parametrize("data, error, says", [
    (np.array([0.1, np.nan, 0.2]), ValueError, "sample 1 is nan"),
    (np.array([[0.1, 0.2], [np.inf, 0.0]]), ValueError, r"sample \(1, 0\) is inf"),
    (np.float64(0.5), TypeError, "not a single number"),
    (np.array(0.5), TypeError, "not a single number"),
    ("0.5", TypeError, "not str"),
])
def test_write_refuses_what_is_no_sound(data, error, says):
    channels = data.shape[1] if isinstance(data, np.ndarray) and data.ndim == 2 else 1
    with Playback("null", RATE, channels) as out:
        with pytest.raises(error, match=says):
            out.write(data)
    with pytest.raises(error, match=says):
        libalsaaudio.play(data, RATE)


def test_lists_play_and_floats_read_as_float64(tmp_path):
    path = tmp_path / "list.raw"
    with Playback(f"alsaaudio_file:FILE={path}", RATE, 2) as out:
        out.write([[0.5, -0.5], [0.0, 1.0]])
        out.write(((1, 2), (3, 4)))
    assert np.frombuffer(path.read_bytes(), "<i2").tolist() == [16384, -16384, 0, 32767, 1, 2, 3, 4]
    played = tmp_path / "played.raw"
    libalsaaudio.play([[1, -2], [3, -4]], RATE, device=f"alsaaudio_file:FILE={played}", blocking=True)
    assert np.frombuffer(played.read_bytes(), "<i2").tolist() == [1, -2, 3, -4]
    with Record("null", RATE, 2) as rec:
        frames = rec.read(10, dtype=np.float64)
    assert frames.dtype == np.float64 and frames.shape == (10, 2)


@pytest.mark.parametrize("make", [
    lambda: Playback("null", 0, 2), lambda: Playback("null", RATE, 0),
    lambda: Record("null", 0, 2), lambda: Record("null", RATE, 0),
    lambda: libalsaaudio.rec(10, RATE, 0),
])
def test_a_rate_or_channel_count_of_0_is_a_value_error(make):
    with pytest.raises(ValueError):
        make()


def test_a_caught_error_prints_nothing(capfd):
    logging.lastResort  # the handler that would print without a NullHandler
    with pytest.raises(AlsaAudioError):
        Playback("alsaaudio_no_such_pcm")
    out, err = capfd.readouterr()
    assert err == "" and out == ""


MISSING = textwrap.dedent("""
    import libalsaaudio
    try:
        libalsaaudio.sound_initPlayback("null")
    except libalsaaudio.AlsaAudioError as error:
        print(error)
""")


def test_a_missing_library_says_what_to_do(tmp_path):
    env = dict(os.environ, ALSAAUDIO_LIBRARY=str(tmp_path / "libalsaaudio.so.1"))
    out = subprocess.run([sys.executable, "-c", MISSING], env=env, capture_output=True, text=True)
    assert out.returncode == 0 and out.stderr == ""
    assert "libalsaaudio.so.1" in out.stdout and "ALSAAUDIO_LIBRARY" in out.stdout
    assert len(out.stdout.strip().splitlines()) == 1
    # The variable names the library that is loaded.
    env["ALSAAUDIO_LIBRARY"] = os.environ["ALSAAUDIO_LIBRARY"]
    out = subprocess.run([sys.executable, "-c", "import libalsaaudio; print(libalsaaudio.MAXFRAME)"],
                         env=env, capture_output=True, text=True)
    assert out.stdout == "512\n"
