// SPDX-License-Identifier: MIT
import alsaaudio.Sound;

/** Plays a one-second 440 Hz tone, 16-bit stereo at 48 kHz, on DEVICE ("default"). */
public final class Tone {
    public static void main(String[] args) {
        String device = args.length > 0 ? args[0] : "default";
        byte[] tone = new byte[48000 * 4];
        for (int i = 0; i < 48000; ++i) {
            short s = (short) Math.round(8000 * Math.sin(2 * Math.PI * 440 * i / 48000.0));
            for (int c = 0; c < 2; ++c) {
                tone[4 * i + 2 * c] = (byte) s;
                tone[4 * i + 2 * c + 1] = (byte) (s >> 8);
            }
        }
        boolean ok = Sound.openPlayback(device) && Sound.setupPlayback(48000, 16, 2) && Sound.play(tone)
                     && Sound.drain();
        Sound.closePlayback();
        System.exit(ok ? 0 : 1);
    }
}
