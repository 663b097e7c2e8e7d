// SPDX-License-Identifier: MIT
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using AlsaAudio;

/// <summary>
/// The P/Invoke binding on the built library: frames played into the
/// project's file device arrive byte for byte, and the inputs the binding
/// refuses. Usage: BindingTest.exe WORK-DIR
/// </summary>
public static class BindingTest
{
    private static int failures = 0;

    private static void Check(bool condition, string what)
    {
        if (!condition)
        {
            Console.Error.WriteLine("FAIL: " + what);
            ++failures;
        }
    }

    private static void Refuses(string what, Action call)
    {
        try
        {
            call();
            Check(false, what + " was accepted");
        }
        catch (ArgumentException)
        {
        }
    }

    private static void ThrowsAlsa(string what, string message, Action call)
    {
        try
        {
            call();
            Check(false, what + " did not throw");
        }
        catch (AlsaAudioException expected)
        {
            Check(expected.Message.Contains(message), what + ": " + expected.Message);
        }
    }

    /// <summary>Playback and Record: bytes through the file devices, one of each at a time, exceptions with the library's lines.</summary>
    // A callback stream over a Playback: each block in order in the file, the
    // end after the last; the block's exception thrown again by Stop.
    private static void Callbacks(string dir)
    {
        string file = System.IO.Path.Combine(dir, "callback.raw");
        int calls = 0;
        using (var play = new Playback("alsaaudio_file:FILE=" + file, 48000, 2, 16))
        using (var stream = new CallbackStream(play, (input, output, frames, time, flags) =>
        {
            ++calls;
            for (int i = 0; i < output.Length; ++i)
                output[i] = (byte)calls;
            return calls == 4 ? Native.SOUND_CALLBACK_COMPLETE : Native.SOUND_CALLBACK_CONTINUE;
        }, 100))
        {
            for (int ms = 0; ms < 5000 && stream.IsActive; ++ms)
                System.Threading.Thread.Sleep(1);
            Check(!stream.IsActive && calls == 4, "the callback stream's end: " + calls + " calls");
            stream.Stop();
            // Its own direction's getters: all of it heard, nothing queued, no gap.
            Check(play.Position.Frames == 400 && play.Delay == 0 && play.Underruns == 0,
                  "the callback stream's playback getters");
        }
        byte[] bytes = System.IO.File.ReadAllBytes(file);
        bool inOrder = bytes.Length == 4 * 100 * 4;
        for (int i = 0; inOrder && i < bytes.Length; ++i)
            inOrder = bytes[i] == i / 400 + 1;
        Check(inOrder, "the callback's blocks in the file, " + bytes.Length + " bytes");
        using (var play = new Playback("alsaaudio_file:FILE=" + file, 48000, 2, 16))
        {
            var stream = new CallbackStream(play, (input, output, frames, time, flags) =>
            {
                throw new InvalidOperationException("in the block");
            });
            for (int ms = 0; ms < 5000 && stream.IsActive; ++ms)
                System.Threading.Thread.Sleep(1);
            try
            {
                stream.Stop();
                Check(false, "the block's exception was lost");
            }
            catch (InvalidOperationException e)
            {
                Check(e.Message == "in the block", "the block's exception");
            }
        }
    }

    private static void Objects(string dir)
    {
        string file = Path.Combine(dir, "objects.raw");
        using (var chosen = new Playback("null", 48000, 2, 16, 200000, 50000))
            Check(chosen.BufferSize == 9600 && chosen.PeriodSize == 2400 && Math.Abs(chosen.Latency - 0.2) < 1e-9,
                  "a chosen buffer");
        var outputs = Sound.PlaybackDevices();
        Check(outputs.Count > 0 && outputs[0].Name == "default"
              && outputs[0].Description == "The system's default device", "the device list");
        Check(Sound.RecordDevices()[0].Name == "default", "the capture device list");
        short[] samples = Enumerable.Range(0, 2000).Select(i => (short)(i * 37 - 30000)).ToArray();
        using (var play = new Playback("alsaaudio_file:FILE=" + file, 48000, 2, 16))
        {
            Check(play.Rate == 48000, "the settled rate");
            Check(play.BufferSize == 2048 && play.PeriodSize == 64 && play.Underruns == 0, "the library's shape");
            ThrowsAlsa("a second Playback", "a Playback is open already", () => new Playback("null", 48000, 2, 16));
            play.Write(samples);
            play.Drain();
            // Each stream reads its own direction: with no Record open, the
            // playback delay is known and the capture side's is not.
            Check(play.Position.Frames == 1000, "the position after the drain: " + play.Position.Frames);
            Check(play.Delay == 0, "the playback delay");
            Refuses("a partial frame", () => play.Write(new short[3]));
            Refuses("int samples into 16 bits", () => play.Write(new int[2]));
        }
        byte[] wanted = samples.SelectMany(s => new[] { (byte)s, (byte)(s >> 8) }).ToArray();
        Check(File.ReadAllBytes(file).SequenceEqual(wanted), "the Playback's bytes");
        using (var rec = new Record("alsaaudio_infile:INFILE=" + file, 48000, 2, 16))
        {
            short[] heard = new short[1000];
            rec.Read(heard);
            Check(heard.SequenceEqual(samples.Take(1000)), "the Record's samples");
            Check(rec.Delay.HasValue, "the capture delay, with no Playback open");
            byte[] raw = new byte[400];
            rec.Read(raw);
            Check(raw.SequenceEqual(wanted.Skip(2000).Take(400)), "the Record's bytes");
        }
        // Floats: made safe and converted for a device of 16-bit samples, read
        // back divided by 2^15; integers refused on a float stream.
        string floats = file + ".float16";
        using (var play = new Playback("alsaaudio_file16:FILE=" + floats, 48000, 1, Playback.Float32))
        {
            Check(play.IsFloat && play.Bits == 32, "a float Playback");
            play.Write(new float[] { 0.5f, 1.5f, float.NaN, -1.0f });
            Refuses("shorts on a float stream", () => play.Write(new short[] { 1 }));
        }
        Check(File.ReadAllBytes(floats).SequenceEqual(new byte[] { 0, 0x40, 0xff, 0x7f, 0, 0, 0, 0x80 }),
              "float samples at 16 bits");
        // Each direction's speakers, read through its own getter.
        using (var play = new Playback("alsaaudio_file:FILE=" + file + ".six", 48000, 6, 16))
            Check(play.ChannelPositions.SequenceEqual(new[] { Native.SOUND_CHANNEL_FL, Native.SOUND_CHANNEL_FR,
                      Native.SOUND_CHANNEL_RL, Native.SOUND_CHANNEL_RR, Native.SOUND_CHANNEL_FC,
                      Native.SOUND_CHANNEL_LFE }), "the Playback's speakers");
        using (var rec = new Record("null", 48000, 1, 16))
            Check(rec.ChannelPositions.SequenceEqual(new[] { Native.SOUND_CHANNEL_MONO }), "the Record's speakers");
        using (var rec = new Record("alsaaudio_infile16:INFILE=" + floats, 48000, 1, Record.Float32))
        {
            float[] heard = new float[4];
            rec.Read(heard);
            Check(heard.SequenceEqual(new float[] { 0.5f, 32767 / 32768f, 0f, -1f }), "float samples read");
        }
        ThrowsAlsa("a playback reconnect past ten minutes", "600000 at most", () => Playback.SetReconnect(600001));
        ThrowsAlsa("a record reconnect past ten minutes", "600000 at most", () => Record.SetReconnect(600001));
        Playback.SetReconnect(5000);
        Record.SetReconnect(0);
        using (var chosen = new Playback("null", 48000, 2, 16))
            Check(!chosen.IsClosed, "a stream opens with a reconnect time chosen");
        Playback.SetReconnect(0);
        ThrowsAlsa("an unknown device", "cannot open audio device 'alsaaudio_no_such_pcm' for playback(",
                   () => new Playback("alsaaudio_no_such_pcm", 48000, 2, 16));
        // Past 2^32 a rate reaches the library whole, which refuses it; a
        // 32-bit mapping of C's unsigned long would cut it to one that works.
        ThrowsAlsa("a rate past 2^32", "cannot set sample rate (Invalid argument)",
                   () => new Playback("null", (1L << 32) + 48000, 2, 16));
        byte[] name = new byte[16];
        Native.sound_getPlaybackDeviceName(name, new UIntPtr(1UL << 32));
        Check(System.Text.Encoding.ASCII.GetString(name, 0, 10) == "plughw:0,0", "an index past 2^32");
        using (var again = new Playback("null", 48000, 2, 16))
            Check(!again.IsClosed, "the failed ones left the slot free");
        // A stream that is never disposed frees its direction when collected.
        // Made on a thread of its own, so that Mono's conservative scan of
        // this thread's stack cannot keep it alive.
        var maker = new System.Threading.Thread(Abandon);
        maker.Start();
        maker.Join();
        GC.Collect();
        GC.WaitForPendingFinalizers();
        using (var after = new Playback("null", 48000, 2, 16))
            Check(!after.IsClosed, "an abandoned Playback left the slot taken");
    }

    [System.Runtime.CompilerServices.MethodImpl(System.Runtime.CompilerServices.MethodImplOptions.NoInlining)]
    private static void Abandon()
    {
        new Playback("null", 48000, 2, 16).Write(new short[2]);
    }

    [System.Runtime.CompilerServices.MethodImpl(System.Runtime.CompilerServices.MethodImplOptions.NoInlining)]
    private static void AbandonRecord()
    {
        new Record("null", 8000, 1, 16).Read(new short[2]);
    }

    /// <summary>Each direction's getters read its own side, and one close (a finaliser's too) leaves the other open.</summary>
    private static void Directions()
    {
        using (var play = new Playback("null", 44100, 2, 16, 200000, 50000))
        {
            using (var rec = new Record("null", 8000, 1, 16))
            {
                Check(play.Rate == 44100 && rec.Rate == 8000, "each direction's rate");
                Check(play.BufferSize == 8820 && rec.BufferSize == 2048, "each direction's buffer: "
                      + play.BufferSize + ", " + rec.BufferSize);
                Check(Sound.PlaybackStream() != 0 && Sound.RecordStream() != 0, "the stream ids");
            }
            long playing = Sound.PlaybackStream();
            Check(Sound.RecordStream() == 0 && playing != 0, "a Record's close left playback open");
            var maker = new System.Threading.Thread(AbandonRecord);
            maker.Start();
            maker.Join();
            GC.Collect();
            GC.WaitForPendingFinalizers();
            Check(Sound.RecordStream() == 0 && Sound.PlaybackStream() == playing, "a finalised Record left playback open");
            play.Write(new short[4]);
            // A stream that the C interface replaced says so, and its close leaves the new one open.
            Sound.ClosePlayback();  // the C interface closes the stream and opens another
            Check(Sound.OpenPlayback("null") && Sound.SetupPlayback(8000, 8, 1), "the C interface's open");
            ThrowsAlsa("a replaced Playback's write", "the Playback was replaced", () => play.Write(new short[4]));
            play.Dispose();
            Check(Sound.PlaybackStream() != 0 && Sound.PlaybackRate == 8000, "the replaced stream's close");
            Sound.ClosePlayback();
        }
        // Through the server: a Record that falls behind counts overruns, and
        // a read that a close ends throws.
        using (var rec = new Record("pulse", 48000, 2, 16))
        {
            rec.Read(new short[2 * 480]);  // capture starts at the first read
            System.Threading.Thread.Sleep(500);
            rec.Read(new short[2 * 480]);
            Check(rec.Overruns > 0 && Sound.PlaybackStream() == 0, "the Record's overruns: " + rec.Overruns);
            var closer = new System.Threading.Thread(() => { System.Threading.Thread.Sleep(200); rec.Dispose(); });
            closer.Start();
            ThrowsAlsa("a read that a close ended", "the Record was closed", () => rec.Read(new short[2 * 48000 * 30]));
            closer.Join();
        }
    }

    /// <summary>Names that are not ASCII, in a locale that has no letters beyond it (the test runs under LC_ALL=C).</summary>
    private static void Names()
    {
        const string kitchen = "alsaaudio_k\u00fcche";
        Check(Sound.PlaybackDevices().Exists(d => d.Name == kitchen && d.Description == "K\u00fcche: Lautsprecher"),
              "the device named with an umlaut in the list");
        using (var play = new Playback(kitchen, 48000, 2, 16))
            play.Write(new short[4]);
        var lines = new List<string>();
        Sound.SetMessageHandler((level, line) => lines.Add(line));
        ThrowsAlsa("an unknown name with an umlaut", "cannot open audio device 'alsaaudio_k\u00fcchenschrank'",
                   () => new Playback("alsaaudio_k\u00fcchenschrank", 48000, 2, 16));
        Sound.SetMessageHandler(null);
        Check(lines.Exists(l => l.Contains("k\u00fcchenschrank")), "the handler's lines: " + string.Join("|", lines));
    }

    /// <summary>Closes against opens in two threads: every close ends its own stream, never one opened meanwhile.</summary>
    private static void Race()
    {
        int[] opened = new int[2];
        var errors = new List<string>();
        var threads = new System.Threading.Thread[2];
        for (int t = 0; t < 2; ++t)
        {
            int me = t;
            threads[t] = new System.Threading.Thread(() =>
            {
                for (int round = 0; round < 500; ++round)
                {
                    try
                    {
                        using (var play = new Playback("null", 48000, 2, 16))
                        {
                            play.Write(new short[8]);
                            ++opened[me];
                        }
                    }
                    catch (AlsaAudioException e)
                    {
                        if (!e.Message.Contains("open already") && !e.Message.Contains("was replaced"))
                            lock (errors) errors.Add(e.Message);
                    }
                    catch (ObjectDisposedException)
                    {
                    }
                }
            });
            threads[t].Start();
        }
        foreach (var t in threads)
            t.Join();
        Check(errors.Count == 0, "the race's failures: " + string.Join("|", errors));
        Check(opened[0] + opened[1] > 0 && Sound.PlaybackStream() == 0, "the race left playback closed");
    }

    private sealed class Refusal
    {
        public readonly string What, Message;
        public readonly Action Call;

        public Refusal(string what, Action call, string message)
        {
            What = what;
            Call = call;
            Message = message;
        }
    }

    /// <summary>The refusals every binding words alike.</summary>
    private static void Refusals()
    {
        var cases = new[] {
            new Refusal("rate 0", () => new Playback("null", 0, 2, 16), "the rate is at least 1 Hz, not 0"),
            new Refusal("12 bits", () => new Playback("null", 48000, 2, 12), "the width is 8, 16, 24 or 32 bits, not 12"),
            new Refusal("no channels", () => new Record("null", 48000, 0, 16), "the channel count is at least 1, not 0"),
            new Refusal("no name", () => new Playback(null, 48000, 2, 16), "a device name is needed, not null"),
        };
        foreach (var c in cases)
        {
            try
            {
                c.Call();
                Check(false, c.What + " was accepted");
            }
            catch (ArgumentException e)
            {
                Check(e.Message.StartsWith(c.Message), c.What + ": " + e.Message);
            }
        }
        ThrowsAlsa("an unknown device", "cannot open audio device 'alsaaudio_no_such_pcm' for playback(No such file or directory)",
                   () => new Playback("alsaaudio_no_such_pcm", 48000, 2, 16));
        ThrowsAlsa("an empty name", "cannot open audio device '' for playback(No such file or directory)",
                   () => new Playback("", 48000, 2, 16));
    }

    public static int Main(string[] args)
    {
        Check(Sound.MAXFRAME == 512 && Sound.BUFFERSIZE == 2048 && Sound.PERIODSIZE == 64, "constants");
        Check(Native.sound_getRecordDeviceCount().ToUInt64() == 2, "device count");
        byte[] name = new byte[16];
        Native.sound_getPlaybackDeviceName(name, new UIntPtr(1));
        Check(System.Text.Encoding.ASCII.GetString(name, 0, 10) == "plughw:0,0", "device name");

        string file = Path.Combine(args[0], "pattern.raw");
        byte[] frames = Enumerable.Range(0, 3000 * 4).Select(i => (byte)(i * 7 + i / 251)).ToArray();
        Check(Sound.OpenPlayback("alsaaudio_file:FILE=" + file), "open");
        Check(Sound.SetupPlayback(44100, 16, 2), "setup");
        Check(Sound.PlaybackRate == 44100 && Sound.RecordRate == 0, "settled rates");
        Check(Sound.Play(frames), "play");
        Check(Sound.Drain(), "drain");
        Sound.ClosePlayback();
        Check(Sound.PlaybackRate == 0, "the rate of a closed direction");
        Check(File.ReadAllBytes(file).SequenceEqual(frames), "the file holds other bytes than were played");

        Check(Sound.OpenPlayback("alsaaudio_file:FILE=" + Path.Combine(args[0], "bad.raw")), "open again");
        Check(Sound.SetupPlayback(48000, 16, 2), "setup again");
        Refuses("three bytes of 4-byte frames", () => Sound.Play(new byte[3]));
        Refuses("no buffer", () => Sound.Play(null));
        Refuses("a negative rate", () => Sound.SetupPlayback(-1, 16, 2));
        Refuses("a negative width", () => Sound.SetupRecord(48000, -16, 2));
        Sound.ClosePlayback();
        Check(!Sound.Play(new byte[4]), "play on a closed direction");

        var lines = new List<string>();
        Sound.SetMessageHandler((level, line) => lines.Add(level + " " + line));
        // The native callback outlives a collection: nothing but the binding holds it.
        GC.Collect();
        GC.WaitForPendingFinalizers();
        Check(!Sound.OpenRecord("alsaaudio_no_such_pcm"), "open an unknown device");
        Sound.SetMessageHandler(null);
        Check(lines.Count >= 3 && lines[0] == "0 opening device 'alsaaudio_no_such_pcm' for record\n"
              && lines[lines.Count - 1].StartsWith("1 cannot open audio device 'alsaaudio_no_such_pcm'")
              && lines.Exists(l => l.StartsWith("2 ALSA lib ")), "the handler's lines: " + string.Join("|", lines));
        Objects(args[0]);
        Callbacks(args[0]);
        Directions();
        Names();
        Race();
        Refusals();
        if (failures > 0)
            return 1;
        Console.WriteLine("ok: the P/Invoke binding plays and refuses");
        return 0;
    }
}
