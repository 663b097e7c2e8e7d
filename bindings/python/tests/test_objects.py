# SPDX-License-Identifier: MIT
"""Playback and Record as numpy users take them, on the built library: the
conversions and refusals as tables, through the project's file devices; a
loopback and Ctrl-C through the tests' private PulseAudio server; errors that
carry the library's lines; and pip's install into a fresh venv."""
import logging
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import libalsaaudio
from libalsaaudio import AlsaAudioError, Playback, Record

RATE = 48000
HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(autouse=True)
def library():
    libalsaaudio.load(os.environ["ALSAAUDIO_LIBRARY"])
    yield
    libalsaaudio.sound_exitPlayback()
    libalsaaudio.sound_exitRecord()
    libalsaaudio._open_streams.clear()


def played(tmp_path, channels, bits, data):
    """The bytes that reach the file device when `data` is written."""
    path = tmp_path / "played.raw"
    with Playback(f"alsaaudio_file:FILE={path}", RATE, channels, bits) as out:
        out.write(data)
    return path.read_bytes()


RAMP = np.arange(-600, 600, dtype=np.int16)
CONVERSIONS = [
    ("int16 mono", 1, 16, RAMP, RAMP.tobytes()),
    ("int16 mono as (frames, 1)", 1, 16, RAMP.reshape(-1, 1), RAMP.tobytes()),
    ("int16 stereo", 2, 16, RAMP.reshape(-1, 2), RAMP.tobytes()),
    ("big-endian int16", 1, 16, RAMP.astype(">i2"), RAMP.tobytes()),
    ("float64 scaled, rounded, clipped", 1, 16, np.array([-1.0, -0.5, 0.0, 0.25, 1.0, 3.0, -3.0]),
     np.array([-32768, -16384, 0, 8192, 32767, 32767, -32768], "<i2").tobytes()),
    ("float32 to 8 bits", 1, 8, np.array([-1.0, 0.5, 1.0], np.float32),
     np.array([-128, 64, 127], np.int8).tobytes()),
    ("int8 stereo", 2, 8, np.array([[-5, 5], [7, -7]], np.int8), bytes([251, 5, 7, 249])),
    ("int32 values packed in 24 bits", 2, 24, np.array([[1, -1], [0x123456, -0x800000]], np.int32),
     bytes([1, 0, 0, 255, 255, 255, 0x56, 0x34, 0x12, 0, 0, 0x80])),
    ("int32", 1, 32, np.array([1, -2], ">i4"), np.array([1, -2], "<i4").tobytes()),
    ("bytes as the device takes them", 2, 16, b"\x01\x02\x03\x04" * 3, b"\x01\x02\x03\x04" * 3),
    ("a uint8 array of bytes", 1, 24, np.arange(9, dtype=np.uint8), bytes(range(9))),
]


@pytest.mark.parametrize("what, channels, bits, data, wanted", CONVERSIONS,
                         ids=[c[0] for c in CONVERSIONS])
def test_write_converts(tmp_path, what, channels, bits, data, wanted):
    assert played(tmp_path, channels, bits, data) == wanted


REFUSALS = [
    ("mono samples into stereo", 2, 16, np.zeros(100, np.int16), ValueError, "shape (frames, 2)"),
    ("stereo frames into mono", 1, 16, np.zeros((100, 2), np.int16), ValueError, "shape (frames,)"),
    ("int32 into 16 bits", 1, 16, np.zeros(10, np.int32), TypeError, "int16 or float"),
    ("int16 into 8 bits", 1, 8, np.zeros(10, np.int16), TypeError, "int8 or float"),
    ("unsigned samples", 1, 16, np.zeros(10, np.uint16), TypeError, "uint16"),
    ("complex samples", 1, 16, np.zeros(10, complex), TypeError, "complex"),
    ("a partial frame", 2, 16, b"\0\0\0", ValueError, "whole number of 4-byte frames"),
    ("24-bit values out of range", 1, 24, np.array([2 ** 23], np.int32), ValueError, "8388607"),
]


@pytest.mark.parametrize("what, channels, bits, data, error, says", REFUSALS,
                         ids=[c[0] for c in REFUSALS])
def test_write_refuses(tmp_path, what, channels, bits, data, error, says):
    with Playback(f"alsaaudio_file:FILE={tmp_path / 'x.raw'}", RATE, channels, bits) as out:
        with pytest.raises(error, match=says.replace("(", r"\(").replace(")", r"\)")):
            out.write(data)


def test_read_gives_arrays(tmp_path):
    samples = np.arange(-3000, 3000, dtype="<i2")
    source = tmp_path / "in.raw"
    source.write_bytes(samples.tobytes() * 2)
    with Record(f"alsaaudio_infile:INFILE={source}", RATE, 2, 16) as rec:
        heard = rec.read(1500)
        assert heard.shape == (1500, 2) and heard.dtype == np.int16
        assert (heard.reshape(-1) == samples[:3000]).all()
        scaled = rec.read(1500, dtype=np.float32)
        assert scaled.dtype == np.float32
        assert np.allclose(scaled.reshape(-1), samples[3000:] / 32768)
        into = np.empty((100, 2), np.int16)
        rec.read_into(into)
        assert (into.reshape(-1) == samples[:200]).all()
        with pytest.raises(TypeError, match="int16"):
            rec.read_into(np.empty((10, 2), np.float32))
        with pytest.raises(ValueError, match=r"\(frames, 2\)"):
            rec.read_into(np.empty(10, np.int16))


def test_position_and_delay_read_their_own_direction(tmp_path):
    """With one direction open, only its own getters know: a binding that
    called the other direction's function would find it closed."""
    path = tmp_path / "played.raw"
    with Playback(f"alsaaudio_file:FILE={path}", RATE, 2, 16) as out:
        assert out.position == 0
        out.write(RAMP.reshape(-1, 2))
        out.drain()
        assert out.position == len(RAMP) // 2
        assert out.delay == 0.0
        heard, at_ns = libalsaaudio.sound_getPlaybackPosition()
        assert heard == len(RAMP) // 2 and 0 < at_ns <= time.monotonic_ns()
        assert libalsaaudio.sound_getRecordDelay() is None
    assert libalsaaudio.sound_getPlaybackPosition() is None
    with Record(f"alsaaudio_infile:INFILE={path}", RATE, 2, 16) as rec:
        rec.read(100)
        assert rec.delay is not None
        assert libalsaaudio.sound_getPlaybackDelay() is None


def test_read_unpacks_24_bits(tmp_path):
    source = tmp_path / "in24.raw"
    source.write_bytes(bytes([1, 0, 0, 255, 255, 255, 0x56, 0x34, 0x12, 0, 0, 0x80]))
    with Record(f"alsaaudio_infile:INFILE={source}", RATE, 2, 24) as rec:
        assert rec.read(2).tolist() == [[1, -1], [0x123456, -0x800000]]


def test_one_stream_per_direction_and_errors_carry_the_lines(tmp_path, capfd, caplog):
    caplog.set_level(logging.INFO, logger="libalsaaudio")
    first = Playback(f"alsaaudio_file:FILE={tmp_path / 'a.raw'}")
    with pytest.raises(AlsaAudioError, match="open already"):
        Playback(f"alsaaudio_file:FILE={tmp_path / 'b.raw'}")
    with Record("null") as rec:  # the other direction is free
        assert rec.rate == RATE
    first.close()
    assert first.closed
    with pytest.raises(AlsaAudioError, match="is closed"):
        first.write(b"\0\0\0\0")
    with pytest.raises(AlsaAudioError) as failed:
        Playback("alsaaudio_no_such_pcm")
    assert str(failed.value).endswith("\ncannot open audio device 'alsaaudio_no_such_pcm' for "
                                      "playback(No such file or directory)")
    with pytest.raises(AlsaAudioError) as failed:
        Record("alsaaudio_stereo", channels=3)
    assert str(failed.value).splitlines() == [
        "cannot set channel count (Invalid argument)",
        "cannot setup record device. error occurred"]
    with Playback(f"alsaaudio_file:FILE={tmp_path / 'c.raw'}"):
        pass  # the failed ones left the slots free
    assert capfd.readouterr().out == ""
    assert "opening device 'alsaaudio_no_such_pcm' for playback" in caplog.messages


def test_leaving_with_an_exception_closes_without_drain(tmp_path):
    with pytest.raises(RuntimeError):
        with Playback(f"alsaaudio_file:FILE={tmp_path / 'x.raw'}") as out:
            out.write(np.zeros((10, 2), np.int16))
            raise RuntimeError("the client's own")
    assert out.closed and libalsaaudio._open_streams == {}


def test_numbers_with_index_and_longs_past_32_bits(tmp_path):
    rate = np.int64(RATE)
    with Playback(f"alsaaudio_file:FILE={tmp_path / 'x.raw'}", rate, np.int8(2), np.uint16(16)) as out:
        assert (out.rate, out.channels, out.bits) == (RATE, 2, 16)
    assert libalsaaudio.sound_initPlayback("null")
    assert libalsaaudio.sound_setupPlaybackDevice(np.int64(RATE), np.int32(16), 2) is True
    # Past 2**32 the value reaches the library whole, which refuses it; a
    # 32-bit mapping of C's unsigned long would cut it to a rate that works.
    assert libalsaaudio.sound_setupPlaybackDevice(2 ** 32 + RATE, 16, 2) is False
    assert libalsaaudio.last_error().startswith("cannot set sample rate (Invalid argument)")
    assert libalsaaudio.sound_getPlaybackDeviceName(2 ** 32) == "plughw:0,0"
    # The direction opened through the functions is the library's one stream.
    with pytest.raises(AlsaAudioError, match="open already"):
        Playback("null")
    libalsaaudio.sound_exitPlayback()
    with Playback("null", rate=48000.0) as whole:  # a float rate that is a whole number
        assert whole.rate == RATE
    with pytest.raises(ValueError, match="whole number"):
        Playback("null", rate=48000.5)


def test_loopback_of_arrays_through_the_server():
    t = np.arange(3 * RATE) / RATE
    tone = 0.25 * np.sin(2 * np.pi * 1000 * t)
    with Playback("default", RATE, 1) as out, Record("default", RATE, 2) as rec:
        import threading
        player = threading.Thread(target=out.write, args=(tone,))
        player.start()
        time.sleep(0.5)
        heard = rec.read(RATE, dtype=np.float32)
        player.join()
    spectrum = np.abs(np.fft.rfft(heard[:, 0]))
    assert abs(np.argmax(spectrum) * RATE / len(heard) - 1000) < 2
    level = np.sqrt(np.mean(heard[:, 0] ** 2))
    assert 0.25 / 2 ** 0.5 * 0.7 < level < 0.25 / 2 ** 0.5 * 1.3, level


CTRL_C = textwrap.dedent("""
    import sys, time, numpy as np, libalsaaudio
    libalsaaudio.load(sys.argv[1])
    with libalsaaudio.{kind}("default", 48000, 2) as stream:
        print("ready", flush=True)
        start = time.monotonic()
        try:
            {call}
        except KeyboardInterrupt:
            print("interrupted %.2f" % (time.monotonic() - start), flush=True)
""")


@pytest.mark.parametrize("kind, call", [
    ("Playback", "stream.write(np.zeros((5 * 48000, 2), np.int16))"),
    ("Record", "stream.read(5 * 48000)"),
])
def test_ctrl_c_interrupts_a_long_transfer(kind, call):
    child = subprocess.Popen(
        [sys.executable, "-c", CTRL_C.format(kind=kind, call=call), os.environ["ALSAAUDIO_LIBRARY"]],
        stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "ready\n"
    time.sleep(1.5)
    child.send_signal(signal.SIGINT)
    sent = time.monotonic()
    out, _ = child.communicate(timeout=10)
    took = time.monotonic() - sent
    assert child.returncode == 0 and out.startswith("interrupted"), out
    assert took < 0.3, f"KeyboardInterrupt came {took:.3f} s after SIGINT"
    assert float(out.split()[1]) < 2.5


def test_pip_installs_into_a_fresh_venv(tmp_path):
    source = tmp_path / "source"
    shutil.copytree(os.path.dirname(HERE), source, ignore=shutil.ignore_patterns("tests", "__pycache__"))
    venv = tmp_path / "venv"
    # With no network, the build takes Debian's setuptools and wheel.
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], check=True)
    subprocess.run([str(venv / "bin" / "pip"), "install", "--no-build-isolation", "--no-index",
                    "--quiet", str(source)], check=True)
    alone = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    found = subprocess.run(
        [str(venv / "bin" / "python"), "-c",
         "import libalsaaudio, os; print(libalsaaudio.__file__); "
         "print(os.path.exists(os.path.join(os.path.dirname(libalsaaudio.__file__), 'py.typed')))"],
        check=True, capture_output=True, text=True, cwd=tmp_path, env=alone).stdout.split()
    assert found[0].startswith(str(venv)) and found[1] == "True", found


@pytest.mark.parametrize("latency, buffer, period", [
    (None, 2048, 64),
    ("low", 960, 240),
    ("high", 9600, 2400),
    (0.1, 4800, 1200),
])
def test_latency_chooses_the_buffer(latency, buffer, period):
    with Playback("null", rate=48000, channels=2, latency=latency) as out:
        assert (libalsaaudio.sound_getPlaybackBufferSize(),
                libalsaaudio.sound_getPlaybackPeriodSize()) == (buffer, period)
        assert out.latency == pytest.approx(buffer / 48000)
        assert out.underruns == 0
    with Record("null", rate=48000, channels=2, latency=latency) as rec:
        assert rec.latency == pytest.approx(buffer / 48000)
        assert rec.overruns == 0


@pytest.mark.parametrize("latency, error", [
    ("medium", ValueError), (0, ValueError), (11.0, ValueError), (float("nan"), ValueError),
    ([0.1], TypeError), (True, TypeError),
])
def test_latency_refuses(latency, error):
    with pytest.raises(error):
        Playback("null", latency=latency)
    with Playback("null") as out:  # the refusal left the direction free
        assert out.latency == pytest.approx(2048 / 48000)


@pytest.mark.parametrize("reconnect, error", [
    (601, ValueError), (-1, ValueError), (float("inf"), ValueError), ("5", TypeError),
    (True, TypeError),
])
def test_reconnect_refuses(reconnect, error):
    for stream in (Playback, Record):
        with pytest.raises(error):
            stream("null", reconnect=reconnect)
    with Playback("null", reconnect=2.5) as out, Record("null", reconnect=600) as rec:
        assert not out.closed and not rec.closed
    # The library's own refusal, for a client of the functions.
    assert libalsaaudio.sound_setPlaybackReconnect(600001) is False
    assert "600000 at most" in libalsaaudio.last_error()
    assert libalsaaudio.sound_setRecordReconnect(0) is True


def test_float_streams_go_with_no_quantisation(tmp_path):
    # A device that takes floats gets the very bits; one that takes 16 bits
    # only gets them made safe and converted by the library.
    samples = np.array([[0.1234567, -0.5], [1.5, np.nan]], np.float32)
    exact = tmp_path / "float.raw"
    with Playback(f"alsaaudio_file:FILE={exact}", RATE, 2, dtype="float32") as out:
        assert out.dtype == np.float32 and out.frame_bytes == 8
        out.write(samples)
        out.write(samples.astype(np.float64))  # narrowed to float32
        with pytest.raises(TypeError, match="float32 or float64"):
            out.write(np.zeros((2, 2), np.int16))
    got = np.frombuffer(exact.read_bytes(), "=f4").reshape(-1, 2)
    assert got[0, 0] == samples[0, 0] and got[1, 0] == 1.0 and got[1, 1] == 0.0
    assert (got[:2] == got[2:]).all()
    narrow = tmp_path / "s16.raw"
    libalsaaudio.play(samples[:1], RATE, device=f"alsaaudio_file16:FILE={narrow}", blocking=True)
    assert np.frombuffer(narrow.read_bytes(), "<i2").tolist() == [4045, -16384]


def test_float_records_read_integers_exactly(tmp_path):
    source = tmp_path / "in16.raw"
    values = np.array([16384, -32768, 1, 32767], "<i2")
    source.write_bytes(np.repeat(values, 2).tobytes())
    with Record(f"alsaaudio_infile16:INFILE={source}", RATE, 2, dtype="float32") as rec:
        heard = rec.read(2)
        assert heard.dtype == np.float32 and heard.shape == (2, 2)
        assert heard[:, 0].tolist() == [0.5, -1.0]
        wide = rec.read(2, dtype=np.float64)
        assert wide.dtype == np.float64 and wide[:, 1].tolist() == [1 / 32768, 32767 / 32768]


def test_channel_positions_read_their_own_direction(tmp_path):
    standard = [libalsaaudio.SOUND_CHANNEL_FL, libalsaaudio.SOUND_CHANNEL_FR,
                libalsaaudio.SOUND_CHANNEL_RL, libalsaaudio.SOUND_CHANNEL_RR,
                libalsaaudio.SOUND_CHANNEL_FC, libalsaaudio.SOUND_CHANNEL_LFE]
    with Playback(f"alsaaudio_file:FILE={tmp_path / 'six.raw'}", RATE, 6) as out:
        assert out.channel_positions == standard
        assert libalsaaudio.sound_getRecordChannelPosition(0) == libalsaaudio.SOUND_CHANNEL_UNKNOWN
    with Record("null", RATE, 1) as rec:
        assert rec.channel_positions == [libalsaaudio.SOUND_CHANNEL_MONO]
        assert libalsaaudio.sound_getPlaybackChannelPosition(0) == libalsaaudio.SOUND_CHANNEL_UNKNOWN
