// SPDX-License-Identifier: MIT
using System;
using AlsaAudio;

/// <summary>Plays a one-second 440 Hz tone, 16-bit stereo at 48 kHz (or the rate the device settles on), on DEVICE ("default").</summary>
public static class Tone
{
    public static int Main(string[] args)
    {
        string device = args.Length > 0 ? args[0] : "default";
        try
        {
            using (var output = new Playback(device, 48000, 2, 16))
            {
                int rate = (int)output.Rate;
                short[] tone = new short[rate * 2];
                for (int i = 0; i < rate; ++i)
                    tone[2 * i] = tone[2 * i + 1] = (short)Math.Round(8000 * Math.Sin(2 * Math.PI * 440 * i / (double)rate));
                output.Write(tone);
                output.Drain();
            }
            return 0;
        }
        catch (AlsaAudioException failed)
        {
            Console.Error.WriteLine("Tone: " + failed.Message);
            return 1;
        }
    }
}
