// SPDX-License-Identifier: MIT
package alsaaudio;

import com.sun.jna.NativeLong;
import com.sun.jna.ptr.LongByReference;

import java.nio.ShortBuffer;

/**
 * Playback on an ALSA device, opened and set up: {@code new Playback(device,
 * rate, channels, bits)}, or {@code Playback.FLOAT32} as the bits for float
 * samples in [-1, 1] (clipped beyond, NaN played as silence, converted for a
 * device without floats). Writes block until the device has every frame.
 * AutoCloseable: try-with-resources closes it at once, dropping what is
 * queued, so call {@link #drain()} first to hear the end. Only one Playback
 * may be open at a time (the library has one playback stream).
 */
public final class Playback extends Stream {
    private static final Calls CALLS = new Calls() {
        public int open(String device) { return AlsaAudio.C.sound_initPlayback(device); }
        public int chooseBuffer(NativeLong b, NativeLong p) { return AlsaAudio.C.sound_setPlaybackBufferTime(b, p); }
        public NativeLong bufferSize() { return AlsaAudio.C.sound_getPlaybackBufferSize(); }
        public NativeLong periodSize() { return AlsaAudio.C.sound_getPlaybackPeriodSize(); }
        public NativeLong xruns() { return AlsaAudio.C.sound_getPlaybackUnderruns(); }
        public int setup(NativeLong r, NativeLong b, NativeLong c) { return AlsaAudio.C.sound_setupPlaybackDevice(r, b, c); }
        public int setupFloat(NativeLong r, NativeLong c) { return AlsaAudio.C.sound_setupPlaybackDeviceFloat(r, c); }
        public void close() { AlsaAudio.C.sound_exitPlayback(); }
        public NativeLong stream() { return AlsaAudio.C.sound_getPlaybackStream(); }
        public NativeLong rate() { return AlsaAudio.C.sound_getPlaybackRate(); }
        public int delay(LongByReference frames) { return AlsaAudio.C.sound_getPlaybackDelay(frames); }
        public NativeLong channelPosition(NativeLong c) { return AlsaAudio.C.sound_getPlaybackChannelPosition(c); }
    };

    /**
     * How long, in milliseconds, the Playback streams opened from now on wait for
     * their sound server to come back once it is gone (a restart, a crash), and
     * go on there, counting one underrun; 0, the default, fails the transfer as
     * before. More than 600000 (ten minutes) throws AlsaAudioException.
     */
    public static void setReconnect(long ms) throws AlsaAudioException {
        chooseReconnect(m -> AlsaAudio.C.sound_setPlaybackReconnect(new NativeLong(m)), ms);
    }

    /** Where the sound is: the frames heard since the setup, and the System.nanoTime() at which that held. */
    public static final class Position {
        public final long frames, atNanos;
        Position(long frames, long atNanos) {
            this.frames = frames;
            this.atNanos = atNanos;
        }
    }

    /** The bits that open a stream of 32-bit float samples. */
    public static final int FLOAT32 = Stream.FLOAT32;

    public Playback(String device, long rate, int channels, int bits) throws AlsaAudioException {
        super(CALLS, device, rate, channels, bits, 0, 0);
    }

    /**
     * With a buffer near bufferUs and periods near periodUs microseconds (a
     * quarter of the buffer for 0): a longer buffer rides out a slow link to a
     * sound server, longer periods cost the server less.
     */
    public Playback(String device, long rate, int channels, int bits, long bufferUs, long periodUs)
            throws AlsaAudioException {
        super(CALLS, device, rate, channels, bits, bufferUs, periodUs);
    }

    /** The underruns reported since the stream was set up (gaps in the sound). */
    public long underruns() { return xruns(); }

    /**
     * The frames the listener has heard since the setup, and when (on the
     * clock of System.nanoTime, CLOCK_MONOTONIC). May be asked from any
     * thread, also while a write or drain runs.
     */
    public Position position() throws AlsaAudioException {
        checkOpen();
        LongByReference frames = new LongByReference(), at = new LongByReference();
        if (AlsaAudio.C.sound_getPlaybackPosition(frames, at) != 1)
            throw new AlsaAudioException("the position of a closed playback stream");
        return new Position(frames.getValue(), at.getValue());
    }

    private void play(byte[] data, long frames) throws AlsaAudioException {
        move(AlsaAudio.C::sound_outputData, data, frames, "the write to");
    }

    /** Plays bytes of whole frames as the device takes them (little-endian, 24 bits packed in 3). */
    public void write(byte[] data) throws AlsaAudioException {
        play(data, frames(data));
    }

    /** Plays 16-bit samples, interleaved. */
    public void write(short[] samples) throws AlsaAudioException {
        expectBits(16, "short");
        long frames = frames(samples.length);
        byte[] data = new byte[samples.length * 2];
        for (int i = 0; i < samples.length; ++i) {
            data[2 * i] = (byte) samples[i];
            data[2 * i + 1] = (byte) (samples[i] >> 8);
        }
        play(data, frames);
    }

    /** Plays the 16-bit samples that remain in the buffer, interleaved, and consumes them. */
    public void write(ShortBuffer samples) throws AlsaAudioException {
        short[] taken = new short[samples.remaining()];
        samples.duplicate().get(taken);
        write(taken);
        samples.position(samples.limit());
    }

    /** Plays 32-bit samples, interleaved. */
    public void write(int[] samples) throws AlsaAudioException {
        expectBits(32, "int");
        long frames = frames(samples.length);
        byte[] data = new byte[samples.length * 4];
        for (int i = 0; i < samples.length; ++i)
            for (int b = 0; b < 4; ++b)
                data[4 * i + b] = (byte) (samples[i] >> (8 * b));
        play(data, frames);
    }

    /** Plays float samples, interleaved, on a stream opened with FLOAT32. */
    public void write(float[] samples) throws AlsaAudioException {
        expectFloats(true, "float");
        play(bytesOf(samples), frames(samples.length));
    }

    /** Blocks until what was written has been played. */
    public void drain() throws AlsaAudioException {
        move((data, frames) -> AlsaAudio.C.sound_drainPlayback(), null, 0, "the drain of");
    }
}
