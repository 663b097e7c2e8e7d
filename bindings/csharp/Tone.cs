// SPDX-License-Identifier: MIT
using System;
using AlsaAudio;

/// <summary>Plays a one-second 440 Hz tone, 16-bit stereo at 48 kHz, on DEVICE ("default").</summary>
public static class Tone
{
    public static int Main(string[] args)
    {
        string device = args.Length > 0 ? args[0] : "default";
        byte[] tone = new byte[48000 * 4];
        for (int i = 0; i < 48000; ++i)
        {
            short s = (short)Math.Round(8000 * Math.Sin(2 * Math.PI * 440 * i / 48000.0));
            for (int c = 0; c < 2; ++c)
            {
                tone[4 * i + 2 * c] = (byte)s;
                tone[4 * i + 2 * c + 1] = (byte)(s >> 8);
            }
        }
        bool ok = Sound.OpenPlayback(device) && Sound.SetupPlayback(48000, 16, 2) && Sound.Play(tone) && Sound.Drain();
        Sound.ClosePlayback();
        return ok ? 0 : 1;
    }
}
