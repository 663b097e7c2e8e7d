# SPDX-License-Identifier: MIT
"""python-sounddevice's surface where its users reach first: the devices
with its keys, `default`, the blocking streams, play(loop=)/rec(out=)/
mapping=, a rate the device does not run at, and the types under mypy."""
import os
import pathlib
import subprocess
import sys
import time

import numpy as np
import pytest

import libalsaaudio as sd
from libalsaaudio import AlsaAudioError

RATE = 48000
KEYS = {"name", "index", "hostapi", "max_input_channels", "max_output_channels",
        "default_low_input_latency", "default_low_output_latency", "default_high_input_latency",
        "default_high_output_latency", "default_samplerate", "description", "playback", "record"}


@pytest.fixture(autouse=True)
def library():
    sd.load(os.environ["ALSAAUDIO_LIBRARY"])
    yield
    sd.stop()
    sd._open_streams.clear()
    sd.default.reset()


def infile(tmp_path, frames):
    """A raw 16-bit file to capture, and its samples."""
    samples = np.asarray(frames, "<i2")
    path = tmp_path / "in.raw"
    path.write_bytes(samples.tobytes())
    return f"alsaaudio_infile:INFILE={path}", samples


def test_the_list_has_sounddevices_keys_in_one_order():
    devices = sd.query_devices()
    playback = [sd.sound_getListedPlaybackDeviceName(i) for i in range(sd.sound_listPlaybackDevices())]
    record = [sd.sound_getListedRecordDeviceName(i) for i in range(sd.sound_listRecordDevices())]
    assert [d["name"] for d in devices] == playback + [n for n in record if n not in playback]
    for i, d in enumerate(devices):
        assert set(d) == KEYS and d["index"] == i and d["hostapi"] == 0
        assert d["max_output_channels"] == (sd.NOMINAL_CHANNELS if d["name"] in playback else 0)
        assert d["max_input_channels"] == (sd.NOMINAL_CHANNELS if d["name"] in record else 0)
        assert d["default_samplerate"] == sd.NOMINAL_SAMPLERATE
        assert (d["default_low_output_latency"], d["default_high_input_latency"]) == (0.02, 0.2)
    apis = sd.query_hostapis()
    assert len(apis) == 1 and apis[0]["name"] == "ALSA"
    assert apis[0]["devices"] == list(range(len(devices)))
    assert sd.query_hostapis(0) == apis[0]


@pytest.mark.parametrize("ask", [
    lambda: sd.query_devices(0), lambda: sd.query_devices("default"),
    lambda: sd.query_devices(kind="output"), lambda: sd.query_devices(kind="input"),
    lambda: sd.query_devices(0, "output"),
])
def test_one_device_is_probed(ask):
    entry = ask()
    assert entry["name"] == "default" and entry["index"] == 0
    # The private server's default device takes 8 channels at 48 kHz.
    assert entry["max_output_channels"] == 8 and entry["max_input_channels"] == 8
    assert entry["default_samplerate"] == 48000.0


@pytest.mark.parametrize("device, kind, error", [
    ("alsaaudio_no_such_pcm", None, ValueError), (10 ** 6, None, ValueError),
    (-1, None, ValueError), (1.5, None, TypeError), (0, "both", ValueError),
])
def test_a_device_not_in_the_list_is_refused(device, kind, error):
    with pytest.raises(error):
        sd.query_devices(device, kind)


def test_a_side_a_device_lacks_is_refused_as_sounddevice_refuses_it(monkeypatch):
    # A device that only plays (a card's HDMI output, say): listed for
    # playback alone.
    import libalsaaudio._sounddevice as module
    monkeypatch.setattr(module, "_listed", lambda: [("default", "", True, True), ("null", "Null", True, False)])
    with pytest.raises(ValueError, match="no input channels"):
        sd.query_devices(1, "input")
    assert sd.query_devices(1, "output")["max_output_channels"] == 8
    assert sd.query_devices(1)["max_input_channels"] == 0


def test_a_devices_rate_is_its_playback_sides(monkeypatch):
    # A device whose capture side settles elsewhere (a card whose line-in
    # runs at 44.1 kHz only, say): sounddevice's one rate is the output's,
    # and the input's for a device that only records.
    import libalsaaudio._sounddevice as module
    monkeypatch.setattr(module, "sound_getRecordRate", lambda: 44100)
    assert sd.query_devices(0)["default_samplerate"] == 48000.0
    assert sd.query_devices(0, "input")["default_samplerate"] == 48000.0
    monkeypatch.setattr(module, "_listed", lambda: [("default", "", False, True)])
    assert sd.query_devices(0)["default_samplerate"] == 44100.0


def test_a_probe_leaves_an_open_stream_alone(tmp_path):
    with sd.Playback(f"alsaaudio_file:FILE={tmp_path / 'x.raw'}", RATE, 1, dtype="int16") as out:
        assert sd.query_devices(0)["max_output_channels"] == sd.NOMINAL_CHANNELS  # not probed
        assert sd.query_devices(0)["max_input_channels"] == 8  # probed
        out.write(np.array([1, 2, 3], np.int16))
    assert np.fromfile(tmp_path / "x.raw", "<i2").tolist() == [1, 2, 3]


def test_default_serves_every_call_and_streams_block(tmp_path):
    device, samples = infile(tmp_path, [[100, -100], [200, -200], [300, -300]])
    sd.default.device = (device, f"alsaaudio_file:FILE={tmp_path / 'out.raw'}")
    sd.default.samplerate = 48000.0
    sd.default.channels = 2
    sd.default.dtype = "int16"
    with sd.InputStream() as source, sd.OutputStream() as sink:
        assert (source.samplerate, source.channels, source.dtype) == (RATE, 2, "int16")
        got, overflowed = source.read(3)
        assert got.tolist() == samples.tolist() and overflowed is False
        assert sink.write(got) is False
        sink.stop()
        assert sink.time == 3 / RATE and sink.stopped  # heard, once stop() played it out
    assert sink.closed and not sink.active
    assert np.fromfile(tmp_path / "out.raw", "<i2").reshape(-1, 2).tolist() == samples.tolist()
    sd.default.reset()
    # float32 unless said, exact from a device that gives 16-bit integers
    with sd.InputStream(RATE, device=device.replace("infile:", "infile16:"), channels=2) as floats:
        assert floats.record.floats and floats.dtype == "float32"
        assert floats.read(1)[0].tolist() == [[100 / 32768, -100 / 32768]]


def test_a_stream_writes_only_once_started(tmp_path):
    stream = sd.OutputStream(RATE, device=f"alsaaudio_file:FILE={tmp_path / 'x.raw'}", channels=1)
    with pytest.raises(AlsaAudioError, match="stopped: call start"):
        stream.write(np.zeros(4, np.float32))
    stream.start()
    assert stream.active and stream.write(np.zeros(4, np.float32)) is False
    stream.close()
    with pytest.raises(AlsaAudioError, match="closed"):
        stream.write(np.zeros(4, np.float32))


def test_a_duplex_stream_takes_pairs(tmp_path):
    device, samples = infile(tmp_path, [[1, 2], [3, 4]])
    with sd.Stream(RATE, device=(device, f"alsaaudio_file:FILE={tmp_path / 'o.raw'}"),
                   channels=(2, 1), dtype=("int16", "int16")) as both:
        assert both.channels == (2, 1) and both.dtype == ("int16", "int16")
        got, _ = both.read(2)
        both.write(got[:, 1].copy())
    assert np.fromfile(tmp_path / "o.raw", "<i2").tolist() == [2, 4]


def test_a_duplex_stream_is_closed_once_both_sides_are(tmp_path):
    device, _ = infile(tmp_path, [[1, 2]])
    both = sd.Stream(RATE, device=(device, f"alsaaudio_file:FILE={tmp_path / 'o.raw'}"),
                     channels=2, dtype="int16")
    both.playback.close()
    assert not both.closed
    both.close()
    assert both.closed


def test_rec_fills_every_frame_to_the_last(tmp_path):
    # One frame past a whole number of the steps rec() reads in.
    probe = sd.Record(infile(tmp_path, [[0, 0]])[0], RATE, 2)
    step = probe._slice * 4
    probe.close()
    frames = 2 * step + 1
    device, samples = infile(tmp_path, [[i % 30000 + 1, -(i % 30000) - 1] for i in range(frames)])
    heard = sd.rec(frames, RATE, 2, dtype="int16", device=device, blocking=True)
    assert heard.tolist() == samples.tolist()


def test_mapping_out_and_loop(tmp_path):
    out_path = tmp_path / "mapped.raw"
    sd.play(np.array([1, 2, 3], np.int16), RATE, device=f"alsaaudio_file:FILE={out_path}",
            mapping=[2], blocking=True)
    assert np.fromfile(out_path, "<i2").reshape(-1, 2).tolist() == [[0, 1], [0, 2], [0, 3]]
    device, samples = infile(tmp_path, [[10, 20, 30], [40, 50, 60]])
    picked = sd.rec(2, RATE, device=device, dtype="int16", mapping=[3, 1], blocking=True)
    assert picked.tolist() == [[30, 10], [60, 40]]
    into = np.zeros((2, 3), np.int16)
    assert sd.rec(out=into, samplerate=RATE, device=device, blocking=True) is into
    assert into.tolist() == samples.tolist()
    # A loop plays until stop(): far more than the tenth of a second it holds.
    sd.play(np.zeros((RATE // 10, 2), np.float32), RATE, loop=True)
    time.sleep(0.6)
    heard = sd.sound_getPlaybackPosition()
    sd.stop()
    assert heard is not None and heard[0] > RATE // 4


@pytest.mark.parametrize("call, error, says", [
    (lambda: sd.rec(10, RATE, 1, dtype="float16"), TypeError, "not float16"),
    (lambda: sd.rec(10, RATE, 1, dtype=np.complex64), TypeError, "not complex64"),
    (lambda: sd.rec(10, 48000.5, 1), ValueError, "whole number"),
    (lambda: sd.rec(10, RATE), TypeError, "needs channels"),
    (lambda: sd.rec(out=np.zeros((2, 2), np.float16)), TypeError, "not float16"),
    (lambda: sd.play(np.zeros(4), RATE, mapping=[0]), ValueError, "from 1"),
    (lambda: sd.play(np.zeros((4, 2)), RATE, mapping=[1]), ValueError, "for 2 columns"),
    (lambda: sd.play(np.zeros((4, 2)), RATE, mapping=[1, 1]), ValueError, "distinct"),
    (lambda: sd.rec(10, RATE, out=np.zeros((5, 2), np.float32)), ValueError, "out holds 5"),
])
def test_what_cannot_be_done_is_refused_at_the_call(call, error, says):
    with pytest.raises(error, match=says):
        call()
    sd.wait()  # nothing was started


def test_a_rate_the_device_does_not_run_at_is_refused():
    with pytest.raises(AlsaAudioError, match=r"cannot run at 500000 Hz: it settled on \d+ Hz"):
        sd.play(np.zeros(480), 500000, device="pulse")
    with pytest.raises(AlsaAudioError, match="500000 Hz"):
        sd.Record("pulse", 500000, 1)
    with sd.Playback("pulse", 500000, 1, exact_rate=False) as taken:
        assert 0 < taken.rate < 500000
    with sd.Playback("null", RATE, 1):  # the refused stream left its direction free
        pass


GOOD = """
import typing
import libalsaaudio as sd
import numpy.typing
info: sd.DeviceInfo = sd.query_devices(0)
outputs: int = info["max_output_channels"]
recording: numpy.typing.NDArray[typing.Any] = sd.rec(10, 48000, 1, dtype="int16", latency="low")
sd.play(recording, 48000.0, latency=0.1)
with sd.OutputStream(48000, channels=1, dtype="float32", latency="high") as out:
    underflowed: bool = out.write(recording)
"""
BAD = """
import libalsaaudio as sd
sd.play([0.0], 48000, latency="lowest")
sd.rec(10, 48000, 1, dtype="float16")
print(sd.query_devices(0)["max_output_chans"])
sd.Playback("default", 48000, 2, latency="lowest")
"""


def test_the_types_catch_mistakes(tmp_path):
    env = dict(os.environ, MYPYPATH=str(pathlib.Path(sd.__file__).parent.parent))
    results = {}
    for name, text in (("good", GOOD), ("bad", BAD)):
        (tmp_path / f"{name}.py").write_text(text)
        results[name] = subprocess.run(
            [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir",
             str(tmp_path / "cache"), str(tmp_path / f"{name}.py")],
            capture_output=True, text=True, env=env)
    assert results["good"].returncode == 0, results["good"].stdout
    errors = [line for line in results["bad"].stdout.splitlines() if ": error:" in line]
    assert [int(line.split(":")[1]) for line in errors] == [3, 4, 5, 6], results["bad"].stdout


def test_sounddevices_module_surface(tmp_path):
    """What sounddevice code reaches for beyond the streams."""
    # Its error, caught by its name.
    with pytest.raises(sd.PortAudioError):
        sd.Playback("alsaaudio_no_such_pcm", RATE, 2)
    # The stream play() runs on.
    sd.play(np.zeros((RATE, 2), np.float32), RATE, device=f"alsaaudio_file:FILE={tmp_path / 'o.raw'}")
    assert sd.get_stream().samplerate == RATE
    sd.wait()
    assert not sd.get_stream().active
    # Settings that can open pass, others raise; an open direction is held
    # against what it settled on, not opened again.
    sd.check_output_settings(device="null", channels=2, samplerate=RATE)
    with pytest.raises(sd.PortAudioError):
        sd.check_output_settings(device="alsaaudio_no_such_pcm")
    with sd.OutputStream(RATE, device="null", channels=2):
        sd.check_output_settings(device="null", channels=2, samplerate=RATE)
        with pytest.raises(sd.PortAudioError, match="runs 2 channels at 48000 Hz, not 1"):
            sd.check_output_settings(device="null", channels=1, samplerate=RATE)
    sd.check_input_settings(device="null", channels=1, samplerate=RATE)
    # The streams' latency is sounddevice's default, 'high'.
    with sd.OutputStream(RATE, device="null") as out:
        assert abs(out.latency - 0.2) < 0.01
    # The list prints as sounddevice's table, the default marked for both sides.
    table = repr(sd.query_devices()).splitlines()
    assert table[0] == "* 0 default, ALSA (2 in, 2 out)", table
    assert len(table) == len(sd.query_devices()) and all(line[2:].lstrip()[0].isdigit() for line in table)
    # The namespace holds the interface, not the modules it uses.
    assert not {"Any", "List", "ctypes", "os", "threading"} & set(dir(sd))


def test_a_probe_opens_once_a_direction_and_is_quiet(capfd):
    """query_devices('jack') with no JACK server: the JACK library's own lines
    silenced through its own functions, the device opened once a direction
    (each channel count tried on that one open), and JACK's lines back after."""
    lines = []
    sd.sound_setMessageHandler(lambda level, line: lines.append(line))
    try:
        info = sd.query_devices("jack")
    finally:
        sd._library().sound_setMessageHandler(sd._handlers["default"], None)
    assert info["max_output_channels"] == 0 and info["max_input_channels"] == 0
    assert sum(line.startswith("opening device 'jack' for playback") for line in lines) == 1, lines
    assert sum(line.startswith("opening device 'jack' for record") for line in lines) == 1, lines
    out, err = capfd.readouterr()
    assert err == "" and out == "", err
