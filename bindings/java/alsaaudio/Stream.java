// SPDX-License-Identifier: MIT
package alsaaudio;

import com.sun.jna.NativeLong;
import com.sun.jna.ptr.LongByReference;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.OptionalLong;

/** What Playback and Record share: one direction of the library, open and set up until close(). */
abstract class Stream implements AutoCloseable {
    /**
     * Opens and closes are made one at a time, so that a close and another
     * thread's open never cross; which stream is open is the library's to
     * say (its stream ids), so that it holds across class loaders and beside
     * C code in the same process.
     */
    private static final Object OPENING = new Object();

    final String device;
    final int channels, bits, frameBytes;
    /** Opened for 32-bit float samples (bits FLOAT32). */
    final boolean floats;
    final long rate;
    /** The library's id of the stream this object opened. */
    private final long id;
    private volatile boolean open;

    interface Calls {
        int open(String device);
        int chooseBuffer(NativeLong bufferUs, NativeLong periodUs);
        int setup(NativeLong rate, NativeLong bits, NativeLong channels);
        int setupFloat(NativeLong rate, NativeLong channels);
        void close();
        NativeLong stream();
        NativeLong rate();
        NativeLong bufferSize();
        NativeLong periodSize();
        NativeLong xruns();
        int delay(LongByReference frames);
        NativeLong channelPosition(NativeLong channel);
    }

    private final Calls calls;

    Stream(Calls calls, String device, long rate, int channels, int bits, long bufferUs, long periodUs)
            throws AlsaAudioException {
        Loader.require();
        if (device == null)
            throw new IllegalArgumentException("a device name is needed, not null");
        if (bufferUs < 0 || periodUs < 0)
            throw new IllegalArgumentException("buffer and period times are not negative");
        if (rate < 1)
            throw new IllegalArgumentException("the rate is at least 1 Hz, not " + rate);
        if (NativeLong.SIZE == 4 && rate > 0xffffffffL)
            throw new IllegalArgumentException("the rate " + rate + " does not fit in a C unsigned long");
        if (channels < 1)
            throw new IllegalArgumentException("the channel count is at least 1, not " + channels);
        if (bits != 8 && bits != 16 && bits != 24 && bits != 32 && bits != FLOAT32)
            throw new IllegalArgumentException("the width is 8, 16, 24 or 32 bits, not " + bits);
        this.calls = calls;
        this.device = device;
        this.channels = channels;
        this.floats = bits == FLOAT32;
        if (floats)
            bits = 32;
        this.bits = bits;
        this.frameBytes = bits / 8 * channels;
        String name = this instanceof Playback ? "playback" : "record";
        synchronized (OPENING) {
            if (calls.stream().longValue() != 0)
                throw new AlsaAudioException("a " + getClass().getSimpleName() + " is open already: the "
                                             + "library has one " + name + " stream; close it first");
            if (Lines.throwing(() -> calls.chooseBuffer(new NativeLong(bufferUs), new NativeLong(periodUs))) != 1)
                throw new AlsaAudioException(Lines.failures("cannot choose that buffer"));
            if (Lines.throwing(() -> calls.open(device)) != 1)
                throw new AlsaAudioException(Lines.failures("cannot open " + device + " for " + name));
            int width = bits;
            int set = Lines.throwing(() -> floats ? calls.setupFloat(new NativeLong(rate), new NativeLong(channels))
                                                  : calls.setup(new NativeLong(rate), new NativeLong(width),
                                                                new NativeLong(channels)));
            if (set != 1) {
                String why = Lines.failures("cannot set up " + device + " for " + name);
                calls.close();
                throw new AlsaAudioException(why);
            }
            id = calls.stream().longValue();
            long settled = calls.rate().longValue();
            this.rate = settled != 0 ? settled : rate;
            open = true;
        }
    }

    /** The library's reconnect time for one direction, checked here and there. */
    static void chooseReconnect(java.util.function.LongToIntFunction choose, long ms) throws AlsaAudioException {
        Loader.require();
        if (ms < 0)
            throw new IllegalArgumentException("a reconnect time is not negative, not " + ms);
        if (Lines.throwing(() -> choose.applyAsInt(ms)) != 1)
            throw new AlsaAudioException(Lines.failures("cannot wait " + ms + " ms for a sound server"));
    }

    /** The rate in Hz the device settled on, which may differ from the one asked for. */
    public long rate() { return rate; }
    /** The buffer and period sizes in frames the device settled on. */
    public long bufferSize() { return calls.bufferSize().longValue(); }
    public long periodSize() { return calls.periodSize().longValue(); }
    /** The buffer time in seconds the device settled on. */
    public double latency() { return (double) bufferSize() / rate; }
    long xruns() { return calls.xruns().longValue(); }
    /**
     * Frames queued ahead of the listener (Playback) or captured and not read
     * yet (Record); empty where the device cannot tell or the stream is
     * closed. May be asked from any thread, also while a transfer runs.
     */
    public OptionalLong delay() {
        LongByReference frames = new LongByReference();
        return calls.delay(frames) == 1 ? OptionalLong.of(frames.getValue()) : OptionalLong.empty();
    }
    public int channels() { return channels; }
    /** The speaker of each channel, AlsaAudio.SOUND_CHANNEL_* values in channel order. */
    public int[] channelPositions() {
        int[] positions = new int[channels];
        for (int i = 0; i < channels; ++i)
            positions[i] = calls.channelPosition(new NativeLong(i)).intValue();
        return positions;
    }
    public int bits() { return bits; }
    /** Whether the stream takes and gives float samples (opened with FLOAT32). */
    public boolean isFloat() { return floats; }
    public boolean isClosed() { return !open; }

    /**
     * Closes the device at once; nothing when closed. May come from another
     * thread, ending a waiting call. A stream that another part of the
     * program replaced leaves the one in its place open.
     */
    @Override
    public void close() {
        synchronized (OPENING) {
            if (!open)
                return;
            open = false;
            // Under the lock: until the library's close has returned, no
            // other stream of the direction opens.
            if (calls.stream().longValue() == id)
                calls.close();
        }
    }

    void checkOpen() throws AlsaAudioException {
        if (!open)
            throw new AlsaAudioException("the " + getClass().getSimpleName() + " is closed");
        if (calls.stream().longValue() != id)
            throw new AlsaAudioException("the " + getClass().getSimpleName() + " was replaced");
    }

    /** The exception for a transfer that failed: the library's lines, or the close that ended it. */
    AlsaAudioException failed(String what) {
        return new AlsaAudioException(open ? Lines.failures(what + " " + device + " failed")
                                           : "the " + getClass().getSimpleName() + " was closed");
    }

    interface Transfer {
        int call(byte[] data, NativeLong frames);
    }

    /** Moves `frames` frames through the library, or throws with its lines. */
    void move(Transfer transfer, byte[] data, long frames, String what) throws AlsaAudioException {
        checkOpen();
        if (Lines.throwing(() -> transfer.call(data, new NativeLong(frames))) != 1)
            throw failed(what);
    }

    /** The frames that `data` holds, whole. */
    long frames(byte[] data) {
        if (data.length % frameBytes != 0)
            throw new IllegalArgumentException(data.length + " bytes are not a whole number of "
                                               + frameBytes + "-byte frames");
        return data.length / frameBytes;
    }

    long frames(int samples) {
        if (samples % channels != 0)
            throw new IllegalArgumentException(samples + " samples are not a whole number of "
                                               + channels + "-channel frames");
        return samples / channels;
    }

    /** The bits argument that opens a stream of 32-bit float samples in [-1, 1]. */
    static final int FLOAT32 = -32;

    void expectFloats(boolean wanted, String type) {
        if (floats != wanted)
            throw new IllegalArgumentException(type + " samples are for " + (wanted ? "float" : "integer")
                                               + " streams; this one takes " + (floats ? "floats" : "integers"));
    }

    /** The bytes of float samples as the library takes them: native order. */
    static byte[] bytesOf(float[] samples) {
        ByteBuffer bytes = ByteBuffer.allocate(samples.length * 4).order(ByteOrder.nativeOrder());
        bytes.asFloatBuffer().put(samples);
        return bytes.array();
    }

    static void floatsOf(byte[] data, float[] samples) {
        ByteBuffer.wrap(data).order(ByteOrder.nativeOrder()).asFloatBuffer().get(samples);
    }

    void expectBits(int wanted, String type) {
        expectFloats(false, type);
        if (bits != wanted)
            throw new IllegalArgumentException(type + " samples are for " + wanted + "-bit streams; this one has "
                                               + bits + " bits (use byte[] for packed samples)");
    }
}
