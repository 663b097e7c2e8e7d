// SPDX-License-Identifier: MIT
package alsaaudio;

import com.sun.jna.NativeLong;

/**
 * Capture from an ALSA device, opened and set up: {@code new Record(device,
 * rate, channels, bits)}. Reads block until the buffer is full.
 * AutoCloseable; only one Record may be open at a time.
 */
public final class Record extends Stream {
    private static final Calls CALLS = new Calls() {
        public int open(String device) { return AlsaAudio.C.sound_initRecord(device); }
        public int setup(NativeLong r, NativeLong b, NativeLong c) { return AlsaAudio.C.sound_setupRecordDevice(r, b, c); }
        public void close() { AlsaAudio.C.sound_exitRecord(); }
        public NativeLong rate() { return AlsaAudio.C.sound_getRecordRate(); }
    };

    public Record(String device, long rate, int channels, int bits) throws AlsaAudioException {
        super(1, CALLS, device, rate, channels, bits);
    }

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
}
