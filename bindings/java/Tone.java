// SPDX-License-Identifier: MIT
import alsaaudio.AlsaAudioException;
import alsaaudio.Playback;

/** Plays a one-second 440 Hz tone, 16-bit stereo at 48 kHz (or the rate the device settles on), on DEVICE ("default"). */
public final class Tone {
    public static void main(String[] args) {
        String device = args.length > 0 ? args[0] : "default";
        try (Playback out = new Playback(device, 48000, 2, 16)) {
            int rate = (int) out.rate();
            short[] tone = new short[rate * 2];
            for (int i = 0; i < rate; ++i)
                tone[2 * i] = tone[2 * i + 1] = (short) Math.round(8000 * Math.sin(2 * Math.PI * 440 * i / (double) rate));
            out.write(tone);
            out.drain();
        } catch (AlsaAudioException failed) {
            System.err.println("Tone: " + failed.getMessage());
            System.exit(1);
        }
    }
}
