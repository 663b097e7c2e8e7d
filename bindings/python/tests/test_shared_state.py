# SPDX-License-Identifier: MIT
"""What the binding shares with the rest of the process: the library's one
stream per direction and its record of each call's lines, names in any
locale, and the refusals every binding words alike."""
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import libalsaaudio as sd
from libalsaaudio import AlsaAudioError, Playback, Record


@pytest.fixture(autouse=True)
def library():
    sd.load(os.environ["ALSAAUDIO_LIBRARY"])
    yield
    sd.stop()
    sd._open_streams.clear()
    sd.sound_exitPlayback()
    sd.sound_exitRecord()


@pytest.mark.parametrize("make, error, says", [
    (lambda: Playback("null", 0, 2), ValueError, "the rate is at least 1 Hz, not 0"),
    (lambda: Playback("null", 48000, 2, 12), ValueError, "the width is 8, 16, 24 or 32 bits, not 12"),
    (lambda: Record("null", 48000, 0), ValueError, "the channel count is at least 1, not 0"),
    (lambda: Playback(None), TypeError, "a device name is needed, not None"),
    (lambda: Playback("alsaaudio_no_such_pcm"), AlsaAudioError,
     "cannot open audio device 'alsaaudio_no_such_pcm' for playback(No such file or directory)"),
    (lambda: Playback(""), AlsaAudioError, "cannot open audio device '' for playback(No such file or directory)"),
])
def test_refusals_read_as_in_every_binding(make, error, says):
    with pytest.raises(error) as refused:
        make()
    assert str(refused.value).splitlines()[-1] == says


def test_a_stream_replaced_from_elsewhere_says_so():
    with Playback("null", 48000, 1) as held, Record("null", 8000, 1):
        assert sd.sound_getPlaybackStream() != 0 and sd.sound_getRecordStream() != 0
        sd.sound_exitPlayback()  # the C interface closes the stream and opens another
        assert sd.sound_initPlayback("null") and sd.sound_setupPlaybackDevice(8000, 8, 1)
        with pytest.raises(AlsaAudioError, match="the Playback was replaced"):
            held.write(np.zeros(4, np.int16))
        held.close()  # leaves the stream in its place open
        assert sd.sound_getPlaybackStream() != 0 and sd.sound_getPlaybackRate() == 8000
        assert sd.sound_getRecordStream() != 0  # the Record's direction stays its own


def test_a_read_that_a_close_ends_raises():
    with Record("default", 48000, 2) as rec:
        closer = threading.Timer(0.2, rec.close)
        closer.start()
        start = time.monotonic()
        with pytest.raises(AlsaAudioError, match="the Record was closed"):
            rec.read_into(bytearray(4 * 48000 * 30))
        assert time.monotonic() - start < 2
        closer.join()


NAMES = textwrap.dedent("""
    import libalsaaudio as sd
    kitchen = "alsaaudio_k\\u00fcche"
    assert any(d["name"] == kitchen and d["description"] == "K\\u00fcche: Lautsprecher"
               for d in sd.query_devices("playback")), sd.query_devices("playback")
    with sd.Playback(kitchen, 48000, 2) as out:
        out.write(bytes(8))
    try:
        sd.Playback("alsaaudio_k\\u00fcchenschrank")
    except sd.AlsaAudioError as error:
        assert "'alsaaudio_k\\u00fcchenschrank'" in str(error), str(error)
    print("ok")
""")


def test_names_that_are_not_ascii_round_trip_in_any_locale():
    env = dict(os.environ, LC_ALL="C", PYTHONIOENCODING="utf-8")
    out = subprocess.run([sys.executable, "-c", NAMES], env=env, capture_output=True, text=True)
    assert out.stdout == "ok\n", out.stderr
