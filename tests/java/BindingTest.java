// SPDX-License-Identifier: MIT
import alsaaudio.AlsaAudio;
import alsaaudio.Sound;
import com.sun.jna.NativeLong;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * The JNA binding on the built library: frames played into the project's file
 * device arrive byte for byte, and the inputs the binding refuses.
 *   usage: java BindingTest WORK-DIR
 */
public final class BindingTest {
    private static int failures = 0;

    private static void check(boolean condition, String what) {
        if (!condition) {
            System.err.println("FAIL: " + what);
            ++failures;
        }
    }

    private interface Call {
        void run();
    }

    private static void refuses(String what, Call call) {
        try {
            call.run();
            check(false, what + " was accepted");
        } catch (IllegalArgumentException expected) {
            // refused, as it should be
        }
    }

    public static void main(String[] args) throws Exception {
        check(Sound.MAXFRAME == 512 && Sound.BUFFERSIZE == 2048 && Sound.PERIODSIZE == 64, "constants");
        check(AlsaAudio.C.sound_getRecordDeviceCount().longValue() == 2, "device count");
        byte[] name = new byte[16];
        AlsaAudio.C.sound_getPlaybackDeviceName(name, new NativeLong(1));
        check(new String(name, 0, 10, "US-ASCII").equals("plughw:0,0"), "device name");

        Path file = Path.of(args[0], "pattern.raw");
        byte[] frames = new byte[3000 * 4];
        for (int i = 0; i < frames.length; ++i)
            frames[i] = (byte) (i * 7 + i / 251);
        check(Sound.openPlayback("alsaaudio_file:FILE=" + file), "open");
        check(Sound.setupPlayback(44100, 16, 2), "setup");
        check(Sound.playbackRate() == 44100 && Sound.recordRate() == 0, "settled rates");
        check(Sound.play(frames), "play");
        check(Sound.drain(), "drain");
        Sound.closePlayback();
        check(Sound.playbackRate() == 0, "the rate of a closed direction");
        check(Arrays.equals(Files.readAllBytes(file), frames), "the file holds other bytes than were played");

        check(Sound.openPlayback("alsaaudio_file:FILE=" + Path.of(args[0], "bad.raw")), "open again");
        check(Sound.setupPlayback(48000, 16, 2), "setup again");
        refuses("three bytes of 4-byte frames", () -> Sound.play(new byte[3]));
        refuses("no buffer", () -> Sound.play(null));
        refuses("a negative rate", () -> Sound.setupPlayback(-1, 16, 2));
        refuses("a negative width", () -> Sound.setupRecord(48000, -16, 2));
        Sound.closePlayback();
        check(!Sound.play(new byte[4]), "play on a closed direction");

        List<String> lines = new ArrayList<>();
        Sound.setMessageHandler((level, line) -> lines.add(level + " " + line));
        check(!Sound.openRecord("alsaaudio_no_such_pcm"), "open an unknown device");
        Sound.setMessageHandler(null);
        check(lines.size() >= 3 && lines.get(0).equals("0 opening device 'alsaaudio_no_such_pcm' for record\n")
              && lines.get(lines.size() - 1).startsWith("1 cannot open audio device 'alsaaudio_no_such_pcm'")
              && lines.stream().anyMatch(l -> l.startsWith("2 ALSA lib ")), "the handler's lines: " + lines);
        if (failures > 0)
            System.exit(1);
        System.out.println("ok: the JNA binding plays and refuses");
    }
}
