// SPDX-License-Identifier: MIT
package alsaaudio;

import com.sun.jna.NativeLong;
import com.sun.jna.ptr.LongByReference;

/**
 * Capture from an ALSA device, opened and set up: {@code new Record(device,
 * rate, channels, bits)}, or {@code Record.FLOAT32} as the bits for float
 * samples. Reads block until the buffer is full.
 * AutoCloseable; only one Record may be open at a time.
 */
public final class Record extends Stream {
    private static final Calls CALLS = new Calls() {
        public int open(String device) { return AlsaAudio.C.sound_initRecord(device); }
        public int setup(NativeLong r, NativeLong b, NativeLong c) { return AlsaAudio.C.sound_setupRecordDevice(r, b, c); }
        public int setupFloat(NativeLong r, NativeLong c) { return AlsaAudio.C.sound_setupRecordDeviceFloat(r, c); }
        public void close() { AlsaAudio.C.sound_exitRecord(); }
        public NativeLong stream() { return AlsaAudio.C.sound_getRecordStream(); }
        public NativeLong rate() { return AlsaAudio.C.sound_getRecordRate(); }
        public int chooseBuffer(NativeLong b, NativeLong p) { return AlsaAudio.C.sound_setRecordBufferTime(b, p); }
        public NativeLong bufferSize() { return AlsaAudio.C.sound_getRecordBufferSize(); }
        public NativeLong periodSize() { return AlsaAudio.C.sound_getRecordPeriodSize(); }
        public NativeLong xruns() { return AlsaAudio.C.sound_getRecordOverruns(); }
        public int delay(LongByReference frames) { return AlsaAudio.C.sound_getRecordDelay(frames); }
        public NativeLong channelPosition(NativeLong c) { return AlsaAudio.C.sound_getRecordChannelPosition(c); }
    };

    /**
     * How long, in milliseconds, the Record streams opened from now on wait for
     * their sound server to come back once it is gone (a restart, a crash), and
     * go on there, counting one overrun; 0, the default, fails the transfer as
     * before. More than 600000 (ten minutes) throws AlsaAudioException.
     */
    public static void setReconnect(long ms) throws AlsaAudioException {
        chooseReconnect(m -> AlsaAudio.C.sound_setRecordReconnect(new NativeLong(m)), ms);
    }

    /** The bits that open a stream of 32-bit float samples. */
    public static final int FLOAT32 = Stream.FLOAT32;

    public Record(String device, long rate, int channels, int bits) throws AlsaAudioException {
        super(CALLS, device, rate, channels, bits, 0, 0);
    }

    /** With a buffer near bufferUs and periods near periodUs microseconds (a quarter of the buffer for 0). */
    public Record(String device, long rate, int channels, int bits, long bufferUs, long periodUs)
            throws AlsaAudioException {
        super(CALLS, device, rate, channels, bits, bufferUs, periodUs);
    }

    /** The overruns reported since the stream was set up (frames lost). */
    public long overruns() { return xruns(); }

    private void capture(byte[] data, long frames) throws AlsaAudioException {
        move(AlsaAudio.C::sound_inputData, data, frames, "the read from");
    }

    /** Fills `data` with whole frames as the device gives them. */
    public void read(byte[] data) throws AlsaAudioException {
        capture(data, frames(data));
    }

    /** Fills `samples` with 16-bit samples, interleaved. */
    public void read(short[] samples) throws AlsaAudioException {
        expectBits(16, "short");
        long frames = frames(samples.length);
        byte[] data = new byte[samples.length * 2];
        capture(data, frames);
        for (int i = 0; i < samples.length; ++i)
            samples[i] = (short) ((data[2 * i] & 0xff) | data[2 * i + 1] << 8);
    }

    /** Fills `samples` with float samples, interleaved, on a stream opened with FLOAT32. */
    public void read(float[] samples) throws AlsaAudioException {
        expectFloats(true, "float");
        long frames = frames(samples.length);
        byte[] data = new byte[samples.length * 4];
        capture(data, frames);
        floatsOf(data, samples);
    }
}
