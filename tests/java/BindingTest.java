// SPDX-License-Identifier: MIT
import alsaaudio.AlsaAudio;
import alsaaudio.CallbackStream;
import alsaaudio.AlsaAudioException;
import alsaaudio.Playback;
import alsaaudio.Record;
import alsaaudio.Sound;
import com.sun.jna.NativeLong;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.ShortBuffer;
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

    private interface Failing {
        void run() throws Exception;
    }

    private static void throwsAlsa(String what, String message, Failing call) {
        try {
            call.run();
            check(false, what + " did not throw");
        } catch (AlsaAudioException expected) {
            check(expected.getMessage().contains(message), what + ": " + expected.getMessage());
        } catch (Exception other) {
            check(false, what + " threw " + other);
        }
    }

    /** Playback and Record: bytes through the file devices, one of each at a time, exceptions with the library's lines. */
    private static void objects(Path dir) throws Exception {
        Path out = dir.resolve("objects.raw");
        short[] samples = new short[2000];
        for (int i = 0; i < samples.length; ++i)
            samples[i] = (short) (i * 37 - 30000);
        try (Playback play = new Playback("alsaaudio_file:FILE=" + out, 48000, 2, 16)) {
            check(play.rate() == 48000, "the settled rate");
            check(play.bufferSize() > 0 && play.periodSize() > 0 && play.underruns() == 0, "the settled sizes");
            throwsAlsa("a second Playback", "a Playback is open already", () -> new Playback("null", 48000, 2, 16));
            play.write(samples);
            play.write(ShortBuffer.wrap(samples, 0, 1000));
            long before = System.nanoTime();
            play.drain();
            // Each stream reads its own direction: with no Record open, the
            // playback delay is known and the capture side's is not.
            Playback.Position heard = play.position();
            check(heard.frames == 1500 && heard.atNanos >= before && heard.atNanos <= System.nanoTime(),
                  "the position after the drain: " + heard.frames);
            check(play.delay().isPresent() && play.delay().getAsLong() == 0, "the playback delay");
            refuses("a partial frame", () -> { try { play.write(new short[3]); } catch (AlsaAudioException e) { throw new RuntimeException(e); } });
            refuses("int samples into 16 bits", () -> { try { play.write(new int[2]); } catch (AlsaAudioException e) { throw new RuntimeException(e); } });
        }
        ByteBuffer wanted = ByteBuffer.allocate(6000).order(ByteOrder.LITTLE_ENDIAN);
        for (short s : samples)
            wanted.putShort(s);
        for (int i = 0; i < 1000; ++i)
            wanted.putShort(samples[i]);
        byte[] file = Files.readAllBytes(out);
        check(Arrays.equals(file, wanted.array()), "the Playback's bytes");

        try (Playback play = new Playback("alsaaudio_file:FILE=" + dir.resolve("int.raw"), 48000, 1, 32)) {
            play.write(new int[] {1, -2});
        }
        check(Arrays.equals(Files.readAllBytes(dir.resolve("int.raw")),
                            new byte[] {1, 0, 0, 0, -2, -1, -1, -1}), "32-bit samples");

        // Floats: made safe and converted for a device of 16-bit samples, read
        // back divided by 2^15; integers refused on a float stream.
        Path floats = dir.resolve("float16.raw");
        try (Playback play = new Playback("alsaaudio_file16:FILE=" + floats, 48000, 1, Playback.FLOAT32)) {
            check(play.isFloat() && play.bits() == 32, "a float Playback");
            play.write(new float[] {0.5f, 1.5f, Float.NaN, -1.0f});
            refuses("shorts on a float stream", () -> { try { play.write(new short[] {1}); } catch (AlsaAudioException e) { throw new RuntimeException(e); } });
        }
        check(Arrays.equals(Files.readAllBytes(floats), new byte[] {0, 0x40, -1, 0x7f, 0, 0, 0, -128}),
              "float samples at 16 bits");
        // Each direction's speakers, read through its own getter.
        try (Playback play = new Playback("alsaaudio_file:FILE=" + dir.resolve("six.raw"), 48000, 6, 16)) {
            check(Arrays.equals(play.channelPositions(), new int[] {AlsaAudio.SOUND_CHANNEL_FL,
                      AlsaAudio.SOUND_CHANNEL_FR, AlsaAudio.SOUND_CHANNEL_RL, AlsaAudio.SOUND_CHANNEL_RR,
                      AlsaAudio.SOUND_CHANNEL_FC, AlsaAudio.SOUND_CHANNEL_LFE}), "the Playback's speakers");
        }
        try (Record rec = new Record("null", 48000, 1, 16)) {
            check(Arrays.equals(rec.channelPositions(), new int[] {AlsaAudio.SOUND_CHANNEL_MONO}),
                  "the Record's speakers");
        }
        try (Record rec = new Record("alsaaudio_infile16:INFILE=" + floats, 48000, 1, Record.FLOAT32)) {
            float[] heard = new float[4];
            rec.read(heard);
            check(Arrays.equals(heard, new float[] {0.5f, 32767 / 32768f, 0f, -1f}), "float samples read");
        }

        try (Record rec = new Record("alsaaudio_infile:INFILE=" + out, 48000, 2, 16)) {
            short[] heard = new short[2000];
            rec.read(heard);
            check(Arrays.equals(heard, samples), "the Record's samples");
            check(rec.delay().isPresent(), "the capture delay, with no Playback open");
            byte[] raw = new byte[400];
            rec.read(raw);
            check(Arrays.equals(raw, Arrays.copyOfRange(file, 4000, 4400)), "the Record's bytes");
        }
        throwsAlsa("an unknown device", "cannot open audio device 'alsaaudio_no_such_pcm' for playback(",
                   () -> new Playback("alsaaudio_no_such_pcm", 48000, 2, 16));
        // Past 2^32 a rate reaches the library whole, which refuses it; a
        // 32-bit mapping of C's unsigned long would cut it to one that works.
        throwsAlsa("a rate past 2^32", "cannot set sample rate (Invalid argument)",
                   () -> new Playback("null", (1L << 32) + 48000, 2, 16));
        byte[] name = new byte[16];
        AlsaAudio.C.sound_getPlaybackDeviceName(name, new NativeLong(1L << 32));
        check(new String(name, 0, 10, "US-ASCII").equals("plughw:0,0"), "an index past 2^32");
        try (Playback again = new Playback("null", 48000, 2, 16)) {
            check(!again.isClosed(), "the failed ones left the slot free");
            check(again.bufferSize() == 2048 && again.periodSize() == 64, "the library's shape");
        }
        try (Playback chosen = new Playback("null", 48000, 2, 16, 200000, 50000)) {
            check(chosen.bufferSize() == 9600 && chosen.periodSize() == 2400, "a chosen buffer");
            check(Math.abs(chosen.latency() - 0.2) < 1e-9, "the chosen buffer's time");
        }
        throwsAlsa("a buffer shorter than two periods", "cannot choose a buffer of 1000 us",
                   () -> new Playback("null", 48000, 2, 16, 1000, 1000));
        throwsAlsa("a playback reconnect past ten minutes", "600000 at most", () -> Playback.setReconnect(600001));
        throwsAlsa("a record reconnect past ten minutes", "600000 at most", () -> Record.setReconnect(600001));
        Playback.setReconnect(5000);
        Record.setReconnect(0);
        try (Playback again = new Playback("null", 48000, 2, 16)) {
            check(!again.isClosed(), "a stream opens with a reconnect time chosen");
        }
        Playback.setReconnect(0);
    }

    /** Each direction's getters read its own side, and one close leaves the other direction open. */
    /** A callback stream over a Playback: each block in order in the file, the end after the last. */
    private static void callbacks(Path dir) throws Exception {
        Path out = dir.resolve("callback.raw");
        int[] calls = {0};
        try (Playback play = new Playback("alsaaudio_file:FILE=" + out, 48000, 2, 16);
             CallbackStream stream = new CallbackStream(play, (input, output, frames, time, flags) -> {
                 ++calls[0];
                 for (int i = 0; i < frames * 4; ++i)
                     output.put(i, (byte) calls[0]);
                 return calls[0] == 4 ? AlsaAudio.SOUND_CALLBACK_COMPLETE : AlsaAudio.SOUND_CALLBACK_CONTINUE;
             }, 100)) {
            for (int ms = 0; ms < 5000 && stream.isActive(); ++ms)
                Thread.sleep(1);
            check(!stream.isActive() && calls[0] == 4, "the callback stream's end: " + calls[0] + " calls");
            stream.stop();
            // Its own direction's getters: all of it heard, nothing queued, no gap.
            check(play.position().frames == 400 && play.delay().getAsLong() == 0 && play.underruns() == 0,
                  "the callback stream's playback getters");
            check(Sound.recordStream() == 0, "capture untouched by a playback callback stream");
        }
        byte[] file = Files.readAllBytes(out);
        boolean inOrder = file.length == 4 * 100 * 4;
        for (int i = 0; inOrder && i < file.length; ++i)
            inOrder = file[i] == i / 400 + 1;
        check(inOrder, "the callback's blocks in the file, " + file.length + " bytes");
        try (Playback play = new Playback("alsaaudio_file:FILE=" + out, 48000, 2, 16);
             CallbackStream stream = new CallbackStream(play, (input, output, frames, time, flags) -> {
                 throw new IllegalStateException("in the block");
             }, 0)) {
            for (int ms = 0; ms < 5000 && stream.isActive(); ++ms)
                Thread.sleep(1);
            try {
                stream.stop();
                check(false, "the block's exception was lost");
            } catch (IllegalStateException expected) {
                check(expected.getMessage().equals("in the block"), "the block's exception");
            }
        }
    }

    @SuppressWarnings("try")  // the closes within the blocks are what is tested
    private static void directions() throws Exception {
        try (Playback play = new Playback("null", 44100, 2, 16, 200000, 50000);
             Record rec = new Record("null", 8000, 1, 16)) {
            check(play.rate() == 44100 && rec.rate() == 8000, "each direction's rate");
            check(play.bufferSize() == 8820 && rec.bufferSize() == 2048, "each direction's buffer: "
                  + play.bufferSize() + ", " + rec.bufferSize());
            long playing = Sound.playbackStream();
            check(playing != 0 && Sound.recordStream() != 0 && playing != Sound.recordStream(), "the stream ids");
            rec.close();
            check(Sound.recordStream() == 0 && Sound.playbackStream() == playing, "a Record's close left playback open");
            play.write(new short[4]);
            // A stream that the C interface replaced says so, and its close leaves the new one open.
            Sound.closePlayback();  // the C interface closes the stream and opens another
            check(Sound.openPlayback("null") && Sound.setupPlayback(8000, 8, 1), "the C interface's open");
            throwsAlsa("a replaced Playback's write", "the Playback was replaced", () -> play.write(new short[4]));
            play.close();
            check(Sound.playbackStream() != 0 && Sound.playbackRate() == 8000, "the replaced stream's close");
            Sound.closePlayback();
        }
        // Through the server: a Record that falls behind counts overruns, and
        // a read that a close ends throws.
        try (Record rec = new Record("pulse", 48000, 2, 16)) {
            rec.read(new short[2 * 480]);  // capture starts at the first read
            Thread.sleep(500);
            rec.read(new short[2 * 480]);
            check(rec.overruns() > 0 && Sound.playbackStream() == 0, "the Record's overruns: " + rec.overruns());
            Thread closer = new Thread(() -> {
                try {
                    Thread.sleep(200);
                } catch (InterruptedException e) {
                    return;
                }
                rec.close();
            });
            closer.start();
            throwsAlsa("a read that a close ended", "the Record was closed", () -> rec.read(new short[2 * 48000 * 30]));
            closer.join();
        }
    }

    /** Names that are not ASCII, in a locale that has no letters beyond it (the test runs under LC_ALL=C). */
    private static void names() throws Exception {
        String kitchen = "alsaaudio_k\u00fcche";
        boolean listed = false;
        for (Sound.Device d : Sound.playbackDevices())
            listed |= d.name.equals(kitchen) && d.description.equals("K\u00fcche: Lautsprecher");
        check(listed, "the device named with an umlaut in the list");
        try (Playback play = new Playback(kitchen, 48000, 2, 16)) {
            play.write(new short[4]);
        }
        List<String> lines = new ArrayList<>();
        Sound.setMessageHandler((level, line) -> lines.add(line));
        throwsAlsa("an unknown name with an umlaut", "cannot open audio device 'alsaaudio_k\u00fcchenschrank'",
                   () -> new Playback("alsaaudio_k\u00fcchenschrank", 48000, 2, 16));
        Sound.setMessageHandler(null);
        check(lines.stream().anyMatch(l -> l.contains("k\u00fcchenschrank")), "the handler's lines: " + lines);
    }

    /** Closes against opens in two threads: every close ends its own stream, never one opened meanwhile. */
    private static void race() throws Exception {
        int[] opened = new int[2];
        Thread[] threads = new Thread[2];
        List<Throwable> errors = new ArrayList<>();
        for (int t = 0; t < 2; ++t) {
            int me = t;
            threads[t] = new Thread(() -> {
                for (int round = 0; round < 500; ++round) {
                    try (Playback play = new Playback("null", 48000, 2, 16)) {
                        play.write(new short[8]);
                        ++opened[me];
                    } catch (AlsaAudioException e) {
                        if (!e.getMessage().contains("open already") && !e.getMessage().contains("was replaced")
                            && !e.getMessage().contains("is closed"))
                            synchronized (errors) { errors.add(e); }
                    }
                }
            });
            threads[t].start();
        }
        for (Thread t : threads)
            t.join();
        check(errors.isEmpty(), "the race's failures: " + errors);
        check(opened[0] + opened[1] > 0 && Sound.playbackStream() == 0, "the race left playback closed");
    }

    /** The refusals every binding words alike. */
    private static void refusals() {
        Object[][] cases = {
            {"rate 0", (Failing) () -> new Playback("null", 0, 2, 16), "the rate is at least 1 Hz, not 0"},
            {"12 bits", (Failing) () -> new Playback("null", 48000, 2, 12), "the width is 8, 16, 24 or 32 bits, not 12"},
            {"no channels", (Failing) () -> new Record("null", 48000, 0, 16), "the channel count is at least 1, not 0"},
            {"no name", (Failing) () -> new Playback(null, 48000, 2, 16), "a device name is needed, not null"},
        };
        for (Object[] c : cases) {
            try {
                ((Failing) c[1]).run();
                check(false, c[0] + " was accepted");
            } catch (IllegalArgumentException e) {
                check(e.getMessage().equals(c[2]), c[0] + ": " + e.getMessage());
            } catch (Exception e) {
                check(false, c[0] + " threw " + e);
            }
        }
        throwsAlsa("an unknown device", "cannot open audio device 'alsaaudio_no_such_pcm' for playback(No such file or directory)",
                   () -> new Playback("alsaaudio_no_such_pcm", 48000, 2, 16));
        throwsAlsa("an empty name", "cannot open audio device '' for playback(No such file or directory)",
                   () -> new Playback("", 48000, 2, 16));
    }

    public static void main(String[] args) throws Exception {
        check(Sound.MAXFRAME == 512 && Sound.BUFFERSIZE == 2048 && Sound.PERIODSIZE == 64, "constants");
        check(AlsaAudio.C.sound_getRecordDeviceCount().longValue() == 2, "device count");
        byte[] name = new byte[16];
        AlsaAudio.C.sound_getPlaybackDeviceName(name, new NativeLong(1));
        check(new String(name, 0, 10, "US-ASCII").equals("plughw:0,0"), "device name");
        java.util.List<Sound.Device> out = Sound.playbackDevices(), in = Sound.recordDevices();
        check(!out.isEmpty() && out.get(0).name.equals("default")
              && out.get(0).description.equals("The system's default device"), "the device list");
        check(!in.isEmpty() && in.get(0).name.equals("default"), "the capture device list");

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
        // The native callback outlives a collection: nothing but the binding holds it.
        for (int i = 0; i < 3; ++i)
            System.gc();
        check(!Sound.openRecord("alsaaudio_no_such_pcm"), "open an unknown device");
        Sound.setMessageHandler(null);
        check(lines.size() >= 3 && lines.get(0).equals("0 opening device 'alsaaudio_no_such_pcm' for record\n")
              && lines.get(lines.size() - 1).startsWith("1 cannot open audio device 'alsaaudio_no_such_pcm'")
              && lines.stream().anyMatch(l -> l.startsWith("2 ALSA lib ")), "the handler's lines: " + lines);
        objects(Path.of(args[0]));
        callbacks(Path.of(args[0]));
        directions();
        names();
        race();
        refusals();
        if (failures > 0)
            System.exit(1);
        System.out.println("ok: the JNA binding plays and refuses");
    }
}
