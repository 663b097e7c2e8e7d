// SPDX-License-Identifier: MIT
// Trace's calls are compiled in only where TRACE is defined: here, whatever
// the compiler is told.
#define TRACE
using System;
using System.Runtime.InteropServices;

namespace AlsaAudio
{
    /// <summary>
    /// The C interface of alsaaudio.h as P/Invoke maps it, name for name. C's
    /// long and unsigned long are as wide as a pointer on Linux, on 32- and
    /// 64-bit targets alike, so they are IntPtr and UIntPtr here; the truth
    /// value is an int holding 1 or 0. Transfer lengths count frames, not
    /// bytes: <see cref="Sound"/> counts them from a buffer's size.
    /// </summary>
    public static class Native
    {
        public const string Library = "libalsaaudio.so.1";

        internal const string Missing = "cannot load " + Library + ": install it (Debian: libalsaaudio1), "
            + "or put the folder that holds it on LD_LIBRARY_PATH (LD_LIBRARY_PATH=build mono Tone.exe)";

        /// <summary>Throws an AlsaAudioException that says what to do where the library cannot be loaded.</summary>
        internal static void Require()
        {
            try
            {
                sound_getPlaybackDeviceCount();
            }
            catch (DllNotFoundException)
            {
                throw new AlsaAudioException(Missing);
            }
            catch (EntryPointNotFoundException)
            {
                throw new AlsaAudioException(Missing);
            }
        }

        public const int SOUND_MESSAGE_PROGRESS = 0;
        public const int SOUND_MESSAGE_ERROR = 1;
        public const int SOUND_MESSAGE_ALSA = 2;
        /// <summary>The speaker of a channel, with ALSA's values (sound_getPlaybackChannelPosition).</summary>
        public const int SOUND_CHANNEL_UNKNOWN = 0;
        public const int SOUND_CHANNEL_NA = 1;
        public const int SOUND_CHANNEL_MONO = 2;
        public const int SOUND_CHANNEL_FL = 3;
        public const int SOUND_CHANNEL_FR = 4;
        public const int SOUND_CHANNEL_RL = 5;
        public const int SOUND_CHANNEL_RR = 6;
        public const int SOUND_CHANNEL_FC = 7;
        public const int SOUND_CHANNEL_LFE = 8;
        public const int SOUND_CHANNEL_SL = 9;
        public const int SOUND_CHANNEL_SR = 10;
        public const int SOUND_CHANNEL_RC = 11;
        public const int SOUND_CHANNEL_FLC = 12;
        public const int SOUND_CHANNEL_FRC = 13;
        public const int SOUND_CHANNEL_RLC = 14;
        public const int SOUND_CHANNEL_RRC = 15;
        public const int SOUND_CHANNEL_FLW = 16;
        public const int SOUND_CHANNEL_FRW = 17;
        public const int SOUND_CHANNEL_FLH = 18;
        public const int SOUND_CHANNEL_FCH = 19;
        public const int SOUND_CHANNEL_FRH = 20;
        public const int SOUND_CHANNEL_TC = 21;
        public const int SOUND_CHANNEL_TFL = 22;
        public const int SOUND_CHANNEL_TFR = 23;
        public const int SOUND_CHANNEL_TFC = 24;
        public const int SOUND_CHANNEL_TRL = 25;
        public const int SOUND_CHANNEL_TRR = 26;
        public const int SOUND_CHANNEL_TRC = 27;
        public const int SOUND_CHANNEL_TFLC = 28;
        public const int SOUND_CHANNEL_TFRC = 29;
        public const int SOUND_CHANNEL_TSL = 30;
        public const int SOUND_CHANNEL_TSR = 31;
        public const int SOUND_CHANNEL_LLFE = 32;
        public const int SOUND_CHANNEL_RLFE = 33;
        public const int SOUND_CHANNEL_BC = 34;
        public const int SOUND_CHANNEL_BLC = 35;
        public const int SOUND_CHANNEL_BRC = 36;

        /// <summary>Receives each line the library would write: line points at its UTF-8 bytes.</summary>
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void MessageHandler(IntPtr user, int level, IntPtr line);

        /// <summary>The delegate must stay reachable for as long as it is set.</summary>
        [DllImport(Library)] public static extern void sound_setMessageHandler(MessageHandler handler, IntPtr user);

        // Callback streams (since 1.4.0); see sound_startCallback and CallbackStream.
        public const int SOUND_CALLBACK_PLAYBACK = 1;
        public const int SOUND_CALLBACK_RECORD = 2;
        public const int SOUND_CALLBACK_OUTPUT_UNDERFLOW = 1;
        public const int SOUND_CALLBACK_INPUT_OVERFLOW = 2;
        public const int SOUND_CALLBACK_CONTINUE = 0;
        public const int SOUND_CALLBACK_COMPLETE = 1;
        public const int SOUND_CALLBACK_ABORT = 2;

        /// <summary>sound_callback_time: CLOCK_MONOTONIC nanoseconds, 0 where a direction is not in use.</summary>
        [StructLayout(LayoutKind.Sequential)]
        public struct CallbackTime
        {
            public ulong CurrentNs, OutputNs, InputNs;
        }

        /// <summary>sound_callback: input or output is IntPtr.Zero where that direction is not in use.</summary>
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate int StreamCallback(IntPtr user, IntPtr input, IntPtr output, UIntPtr frames,
                                           ref CallbackTime time, uint flags);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void FinishedCallback(IntPtr user);

        /// <summary>The delegates must stay reachable while the stream runs.</summary>
        [DllImport(Library)] public static extern Int32 sound_startCallback(uint directions, StreamCallback callback,
                                                                            FinishedCallback finished, IntPtr user,
                                                                            UIntPtr frames);
        [DllImport(Library)] public static extern Int32 sound_stopCallback(uint directions);
        [DllImport(Library)] public static extern Int32 sound_abortCallback(uint directions);
        [DllImport(Library)] public static extern Int32 sound_isCallbackActive(uint directions);
        /// <summary>What a write moves, or a read takes, now without waiting.</summary>
        [DllImport(Library)] public static extern Int32 sound_getPlaybackAvailable(out UInt64 frames);
        [DllImport(Library)] public static extern Int32 sound_getRecordAvailable(out UInt64 frames);
        /// <summary>The failure and ALSA lines of the calling thread's last call, UTF-8, copied as the listed names are.</summary>
        [DllImport(Library)] public static extern UIntPtr sound_getLastMessages([Out] byte[] buf, UIntPtr size);
        /// <summary>The id of the direction's open stream, new at each open; 0 when closed.</summary>
        [DllImport(Library)] public static extern UIntPtr sound_getPlaybackStream();
        [DllImport(Library)] public static extern UIntPtr sound_getRecordStream();
        [DllImport(Library)] public static extern int sound_initPlayback(string name);
        [DllImport(Library)] public static extern int sound_initRecord(string name);
        [DllImport(Library)] public static extern void sound_exitPlayback();
        [DllImport(Library)] public static extern void sound_exitRecord();
        [DllImport(Library)]
        public static extern int sound_setupDevice(IntPtr handle, UIntPtr freq, UIntPtr bits, UIntPtr channels);
        [DllImport(Library)]
        public static extern int sound_setupPlaybackDevice(UIntPtr freq, UIntPtr bits, UIntPtr channels);
        [DllImport(Library)]
        public static extern int sound_setupRecordDevice(UIntPtr freq, UIntPtr bits, UIntPtr channels);
        [DllImport(Library)]
        public static extern int sound_setupPlaybackDeviceFloat(UIntPtr freq, UIntPtr channels);
        [DllImport(Library)]
        public static extern int sound_setupRecordDeviceFloat(UIntPtr freq, UIntPtr channels);
        [DllImport(Library)] public static extern int sound_play();
        [DllImport(Library)] public static extern int sound_record();
        [DllImport(Library)] public static extern void sound_enumerateDevices();
        [DllImport(Library)] public static extern UIntPtr sound_getPlaybackDeviceCount();
        [DllImport(Library)] public static extern UIntPtr sound_getRecordDeviceCount();
        /// <summary>name holds at least 11 bytes.</summary>
        [DllImport(Library)] public static extern void sound_getPlaybackDeviceName([Out] byte[] name, UIntPtr index);
        [DllImport(Library)] public static extern void sound_getRecordDeviceName([Out] byte[] name, UIntPtr index);
        /// <summary>len counts frames; data holds len times the frame size of the last setup.</summary>
        [DllImport(Library)] public static extern int sound_outputData(byte[] data, IntPtr len);
        [DllImport(Library)] public static extern int sound_outputData(short[] data, IntPtr len);
        [DllImport(Library)] public static extern int sound_outputData(int[] data, IntPtr len);
        [DllImport(Library)] public static extern int sound_outputData(float[] data, IntPtr len);
        [DllImport(Library)] public static extern int sound_drainPlayback();
        [DllImport(Library)] public static extern UIntPtr sound_getPlayBufferlen();
        /// <summary>The rate the last successful setup settled on; 0 when closed or not set up.</summary>
        [DllImport(Library)] public static extern UIntPtr sound_getPlaybackRate();
        [DllImport(Library)] public static extern UIntPtr sound_getRecordRate();
        [DllImport(Library)] public static extern UIntPtr sound_getPlaybackChannelPosition(UIntPtr channel);
        [DllImport(Library)] public static extern UIntPtr sound_getRecordChannelPosition(UIntPtr channel);
        /// <summary>Sleeps units * 100 nanoseconds: the unit is 100 ns, not a millisecond.</summary>
        [DllImport(Library)] public static extern void sound_sleep(int units);
        [DllImport(Library)] public static extern int sound_inputData([Out] byte[] data, IntPtr len);
        [DllImport(Library)] public static extern int sound_inputData([Out] short[] data, IntPtr len);
        [DllImport(Library)] public static extern int sound_inputData([Out] float[] data, IntPtr len);
        [DllImport(Library)] public static extern UIntPtr sound_getRecordBufferlen();
        /// <summary>The buffer and period the next setups ask for, in microseconds; 0, 0 for the library's shape.</summary>
        [DllImport(Library)] public static extern int sound_setPlaybackBufferTime(UIntPtr bufferUs, UIntPtr periodUs);
        [DllImport(Library)] public static extern int sound_setRecordBufferTime(UIntPtr bufferUs, UIntPtr periodUs);
        [DllImport(Library)] public static extern int sound_setPlaybackReconnect(UIntPtr ms);
        [DllImport(Library)] public static extern int sound_setRecordReconnect(UIntPtr ms);
        /// <summary>Frames, as the last successful setup settled them; 0 when closed.</summary>
        [DllImport(Library)] public static extern UIntPtr sound_getPlaybackBufferSize();
        [DllImport(Library)] public static extern UIntPtr sound_getPlaybackPeriodSize();
        [DllImport(Library)] public static extern UIntPtr sound_getRecordBufferSize();
        [DllImport(Library)] public static extern UIntPtr sound_getRecordPeriodSize();
        /// <summary>Underruns and overruns reported since the last successful setup.</summary>
        [DllImport(Library)] public static extern UIntPtr sound_getPlaybackUnderruns();
        [DllImport(Library)] public static extern UIntPtr sound_getRecordOverruns();
        /// <summary>Where the sound is in time: frames queued, or captured and not read; frames heard and when (CLOCK_MONOTONIC ns).</summary>
        [DllImport(Library)] public static extern Int32 sound_getPlaybackDelay(out UInt64 frames);
        [DllImport(Library)] public static extern Int32 sound_getRecordDelay(out UInt64 frames);
        [DllImport(Library)] public static extern Int32 sound_getPlaybackPosition(out UInt64 frames, out UInt64 atNs);
        /// <summary>Takes a new list of the real devices of a direction; its number of entries.</summary>
        [DllImport(Library)] public static extern UIntPtr sound_listPlaybackDevices();
        [DllImport(Library)] public static extern UIntPtr sound_listRecordDevices();
        /// <summary>Copies at most size bytes, NUL-terminated; the whole length without the NUL.</summary>
        [DllImport(Library)] public static extern UIntPtr sound_getListedPlaybackDeviceName(UIntPtr index, [Out] byte[] buf, UIntPtr size);
        [DllImport(Library)] public static extern UIntPtr sound_getListedPlaybackDeviceDescription(UIntPtr index, [Out] byte[] buf, UIntPtr size);
        [DllImport(Library)] public static extern UIntPtr sound_getListedRecordDeviceName(UIntPtr index, [Out] byte[] buf, UIntPtr size);
        [DllImport(Library)] public static extern UIntPtr sound_getListedRecordDeviceDescription(UIntPtr index, [Out] byte[] buf, UIntPtr size);

        [DllImport("libc.so.6", EntryPoint = "dlopen")] private static extern IntPtr LibcDlopen(string file, int mode);
        [DllImport("libc.so.6", EntryPoint = "dlsym")] private static extern IntPtr LibcDlsym(IntPtr handle, string name);
        // Before glibc 2.34, dlopen and dlsym live in libdl.so.2 alone.
        [DllImport("libdl.so.2", EntryPoint = "dlopen")] private static extern IntPtr LibdlDlopen(string file, int mode);
        [DllImport("libdl.so.2", EntryPoint = "dlsym")] private static extern IntPtr LibdlDlsym(IntPtr handle, string name);

        private static IntPtr Symbol(string name)
        {
            const int RTLD_NOW = 2;
            IntPtr handle;
            try
            {
                handle = LibcDlopen(Library, RTLD_NOW);
                if (handle != IntPtr.Zero)
                    return LibcDlsym(handle, name);
            }
            catch (EntryPointNotFoundException)
            {
                handle = LibdlDlopen(Library, RTLD_NOW);
                if (handle != IntPtr.Zero)
                    return LibdlDlsym(handle, name);
            }
            throw new DllNotFoundException(Missing);
        }

        /// <summary>One of the library's exported int constants, read from the library.</summary>
        public static int Constant(string name)
        {
            IntPtr address = Symbol(name);
            if (address == IntPtr.Zero)
                throw new EntryPointNotFoundException(name);
            return Marshal.ReadInt32(address);
        }
    }

    /// <summary>
    /// The library with C# types: bools for its truth values, and transfers
    /// that take a whole buffer of frames and count the frames from its length
    /// and the frame size of the direction's last setup (bits * channels / 8
    /// bytes, 1 before the first one), refusing a buffer that is not a whole
    /// number of frames. Calls on one direction must not overlap, as in C.
    /// </summary>
    public static class Sound
    {
        public static readonly int MAXFRAME = Native.Constant("MAXFRAME");
        public static readonly int BUFFERSIZE = Native.Constant("BUFFERSIZE");
        public static readonly int PERIODSIZE = Native.Constant("PERIODSIZE");

        private static long playbackFrame = 1, recordFrame = 1;

        static Sound()
        {
            Lines.Install();
        }

        /// <summary>
        /// Sends the library's lines to <paramref name="lines"/> (a level of
        /// Native.SOUND_MESSAGE_*, and the whole line, its newline included)
        /// instead of standard error, where they go otherwise (progress lines
        /// to System.Diagnostics.Trace, category "alsaaudio"); null puts
        /// those back. It is called on the
        /// thread that made the call, and must not call the library.
        /// </summary>
        public static void SetMessageHandler(Action<int, string> lines)
        {
            Lines.Route(lines);
        }

        internal static UIntPtr Unsigned(long value, string what)
        {
            if (value < 0 || (UIntPtr.Size == 4 && value > uint.MaxValue))
                throw new ArgumentOutOfRangeException(what, value, "does not fit in a C unsigned long");
            return new UIntPtr((ulong)value);
        }

        private static IntPtr Frames(byte[] data, long frame)
        {
            if (data == null)
                throw new ArgumentNullException(nameof(data));
            if (frame <= 0 || data.Length % frame != 0)
                throw new ArgumentException(data.Length + " bytes are not a whole number of " + frame + "-byte frames",
                                            nameof(data));
            return new IntPtr(data.Length / frame);
        }

        public static bool OpenPlayback(string device) { return Native.sound_initPlayback(device) == 1; }
        public static bool OpenRecord(string device) { return Native.sound_initRecord(device) == 1; }
        public static void ClosePlayback() { Native.sound_exitPlayback(); }
        public static void CloseRecord() { Native.sound_exitRecord(); }

        /// <summary>The failure and ALSA lines of the calling thread's last call of the library; "" after a success.</summary>
        public static string LastMessages() { return Lines.FailuresOr(""); }
        /// <summary>The library's id of the open playback stream, new at each open; 0 when closed.</summary>
        public static long PlaybackStream() { return (long)(ulong)Native.sound_getPlaybackStream(); }
        /// <summary>The same for capture.</summary>
        public static long RecordStream() { return (long)(ulong)Native.sound_getRecordStream(); }

        /// <summary>The frame size the setup leaves, or 0 when it fails.</summary>
        private static long Setup(Func<UIntPtr, UIntPtr, UIntPtr, int> setup, long rate, long bits, long channels)
        {
            if (setup(Unsigned(rate, nameof(rate)), Unsigned(bits, nameof(bits)), Unsigned(channels, nameof(channels))) != 1)
                return 0;
            return (long)((ulong)(bits * channels) & 0xffffffff) / 8;
        }

        public static bool SetupPlayback(long rate, long bits, long channels)
        {
            long frame = Setup(Native.sound_setupPlaybackDevice, rate, bits, channels);
            if (frame != 0)
                playbackFrame = frame;
            return frame != 0;
        }

        public static bool SetupRecord(long rate, long bits, long channels)
        {
            long frame = Setup(Native.sound_setupRecordDevice, rate, bits, channels);
            if (frame != 0)
                recordFrame = frame;
            return frame != 0;
        }

        /// <summary>Sets playback up for 32-bit native float samples: frames of 4 * channels bytes.</summary>
        public static bool SetupPlaybackFloat(long rate, long channels)
        {
            bool ok = Native.sound_setupPlaybackDeviceFloat(Unsigned(rate, nameof(rate)), Unsigned(channels, nameof(channels))) == 1;
            if (ok)
                playbackFrame = (long)((ulong)(4 * channels) & 0xffffffff);
            return ok;
        }

        public static bool SetupRecordFloat(long rate, long channels)
        {
            bool ok = Native.sound_setupRecordDeviceFloat(Unsigned(rate, nameof(rate)), Unsigned(channels, nameof(channels))) == 1;
            if (ok)
                recordFrame = (long)((ulong)(4 * channels) & 0xffffffff);
            return ok;
        }

        /// <summary>Plays every frame of data, blocking until the device has them all.</summary>
        public static bool Play(byte[] data) { return Native.sound_outputData(data, Frames(data, playbackFrame)) == 1; }

        /// <summary>Blocks until what was played has been played.</summary>
        public static bool Drain() { return Native.sound_drainPlayback() == 1; }

        /// <summary>The rate the last successful playback setup settled on; 0 when closed or not set up.</summary>
        public static long PlaybackRate { get { return (long)(ulong)Native.sound_getPlaybackRate(); } }

        /// <summary>The rate the last successful capture setup settled on; 0 when closed or not set up.</summary>
        public static long RecordRate { get { return (long)(ulong)Native.sound_getRecordRate(); } }

        /// <summary>Fills data with captured frames, blocking until it is full.</summary>
        public static bool Record(byte[] data) { return Native.sound_inputData(data, Frames(data, recordFrame)) == 1; }

        private delegate UIntPtr Listed(UIntPtr index, byte[] buf, UIntPtr size);

        private static string ListedText(Listed get, ulong index)
        {
            UIntPtr at = new UIntPtr(index);
            int size = (int)(ulong)get(at, null, UIntPtr.Zero);
            byte[] buf = new byte[size + 1];
            get(at, buf, new UIntPtr((ulong)buf.Length));
            return System.Text.Encoding.UTF8.GetString(buf, 0, size);
        }

        private static System.Collections.Generic.List<Device> Devices(ulong count, Listed name, Listed description)
        {
            var list = new System.Collections.Generic.List<Device>();
            for (ulong i = 0; i < count; ++i)
                list.Add(new Device(ListedText(name, i), ListedText(description, i)));
            return list;
        }

        /// <summary>The real playback devices, "default" first; none is opened to make the list.</summary>
        public static System.Collections.Generic.List<Device> PlaybackDevices()
        {
            return Devices((ulong)Native.sound_listPlaybackDevices(), Native.sound_getListedPlaybackDeviceName,
                           Native.sound_getListedPlaybackDeviceDescription);
        }

        /// <summary>The real capture devices, "default" first.</summary>
        public static System.Collections.Generic.List<Device> RecordDevices()
        {
            return Devices((ulong)Native.sound_listRecordDevices(), Native.sound_getListedRecordDeviceName,
                           Native.sound_getListedRecordDeviceDescription);
        }
    }

    /// <summary>A real device: the name to open it by, and a line that describes it.</summary>
    public sealed class Device
    {
        public readonly string Name;
        public readonly string Description;
        public Device(string name, string description) { Name = name; Description = description; }
        public override string ToString() { return Name + ": " + Description; }
    }

    /// <summary>
    /// Where the library's lines go: the binding's own handler, set once,
    /// passes every line on to the client's handler, or else to
    /// System.Diagnostics.Trace (progress, and ALSA's and failure lines of a
    /// stream's call, whose exception carries them) and Console.Error (the
    /// failure lines of Sound's calls, which only return false). The
    /// exceptions' text is the library's own record of the call's lines, so
    /// it is there whoever handles the lines.
    /// </summary>
    internal static class Lines
    {
        /// <summary>The calling thread is inside a call whose failure becomes an exception.</summary>
        [ThreadStatic] private static bool throwing;
        private static Action<int, string> client;
        // Held here, so that the garbage collector leaves the callback alone.
        private static readonly Native.MessageHandler Handler = Take;
        private static readonly object Once = new object();
        private static bool installed;

        internal static void Install()
        {
            lock (Once)
            {
                if (!installed)
                    Native.sound_setMessageHandler(Handler, IntPtr.Zero);
                installed = true;
            }
        }

        private static void Take(IntPtr user, int level, IntPtr text)
        {
            string line = Utf8(text);
            Action<int, string> to = client;
            if (to != null)
                to(level, line);
            else if (level == Native.SOUND_MESSAGE_ERROR && !throwing)
                Console.Error.Write(line);
            else
                System.Diagnostics.Trace.Write(line, "alsaaudio");
        }

        internal static void Route(Action<int, string> to)
        {
            Install();
            client = to;
        }

        /// <summary>Makes a call whose failure the caller throws: its failure lines are not printed.</summary>
        internal static int Throwing(Func<int> call)
        {
            Install();
            bool was = throwing;
            throwing = true;
            try
            {
                return call();
            }
            finally
            {
                throwing = was;
            }
        }

        /// <summary>The failure lines of the calling thread's last call of the library, or otherwise.</summary>
        internal static string FailuresOr(string otherwise)
        {
            int size = (int)(ulong)Native.sound_getLastMessages(null, UIntPtr.Zero);
            if (size == 0)
                return otherwise;
            byte[] buf = new byte[size + 1];
            Native.sound_getLastMessages(buf, new UIntPtr((uint)buf.Length));
            return System.Text.Encoding.UTF8.GetString(buf, 0, size).TrimEnd('\n');
        }

        private static string Utf8(IntPtr text)
        {
            int length = 0;
            while (Marshal.ReadByte(text, length) != 0)
                ++length;
            byte[] bytes = new byte[length];
            Marshal.Copy(text, bytes, 0, length);
            return System.Text.Encoding.UTF8.GetString(bytes);
        }
    }

    /// <summary>A failed open, setup, transfer or drain, with the library's failure line(s) as its message.</summary>
    /// <summary>
    /// A callback stream (see sound_startCallback) over an open Playback, an
    /// open Record, or both in step: the library's thread calls the block for
    /// each block of frames with the block captured and the block to fill, as
    /// byte arrays copied in and out (null where a direction is not in use).
    /// It starts at construction; Stop lets what was given play out, Abort
    /// drops it, Dispose aborts one still running. The stream keeps its
    /// delegates reachable while the library may call them. An exception the
    /// block throws ends the stream and is thrown again by the next Stop,
    /// Abort or Dispose. From inside the block only the getters may be called.
    /// </summary>
    public sealed class CallbackStream : IDisposable
    {
        /// <summary>One block: returns SOUND_CALLBACK_CONTINUE, _COMPLETE or _ABORT.</summary>
        public delegate int Block(byte[] input, byte[] output, long frames, Native.CallbackTime time, uint flags);

        private readonly uint directions;
        private readonly Native.StreamCallback callback;  // reachable while the library may call it
        private volatile Exception error;
        private bool running;

        public CallbackStream(Playback output, Block block, long frames = 0)
            : this(Native.SOUND_CALLBACK_PLAYBACK, null, output, block, frames) { }
        public CallbackStream(Record input, Block block, long frames = 0)
            : this(Native.SOUND_CALLBACK_RECORD, input, null, block, frames) { }
        public CallbackStream(Record input, Playback output, Block block, long frames = 0)
            : this(Native.SOUND_CALLBACK_PLAYBACK | Native.SOUND_CALLBACK_RECORD, input, output, block, frames) { }

        private CallbackStream(uint directions, Record input, Playback output, Block block, long frames)
        {
            if (block == null)
                throw new ArgumentNullException("block");
            if ((input != null && input.IsClosed) || (output != null && output.IsClosed))
                throw new AlsaAudioException("the stream is closed");
            this.directions = directions;
            int inBytes = input != null ? input.Bits / 8 * input.Channels : 0;
            int outBytes = output != null ? output.Bits / 8 * output.Channels : 0;
            callback = (IntPtr user, IntPtr inPtr, IntPtr outPtr, UIntPtr count, ref Native.CallbackTime time, uint flags) =>
            {
                try
                {
                    long n = (long)count.ToUInt64();
                    byte[] i = null, o = null;
                    if (inPtr != IntPtr.Zero)
                    {
                        i = new byte[n * inBytes];
                        Marshal.Copy(inPtr, i, 0, i.Length);
                    }
                    if (outPtr != IntPtr.Zero)
                        o = new byte[n * outBytes];
                    int said = block(i, o, n, time, flags);
                    if (o != null)
                        Marshal.Copy(o, 0, outPtr, o.Length);
                    return said;
                }
                catch (Exception e)
                {
                    error = e;
                    return Native.SOUND_CALLBACK_ABORT;
                }
            };
            if (Lines.Throwing(() => Native.sound_startCallback(directions, callback, null, IntPtr.Zero,
                                                                Sound.Unsigned(frames, "the block size"))) != 1)
                throw new AlsaAudioException(Lines.FailuresOr("the callback stream cannot start"));
            running = true;
        }

        /// <summary>Whether the library still runs it.</summary>
        public bool IsActive { get { return running && Native.sound_isCallbackActive(directions) == 1; } }

        /// <summary>No more calls; returns once what was given has been heard.</summary>
        public void Stop() { End(false); }

        /// <summary>No more calls; what is queued is dropped.</summary>
        public void Abort() { End(true); }

        public void Dispose() { End(true); }

        private void End(bool abort)
        {
            bool was = running;
            running = false;
            if (was && Native.sound_isCallbackActive(directions) == 1)
            {
                int ended = Lines.Throwing(() => abort ? Native.sound_abortCallback(directions)
                                                       : Native.sound_stopCallback(directions));
                if (ended != 1)
                    throw new AlsaAudioException(Lines.FailuresOr("the callback stream cannot end"));
            }
            Exception thrown = error;
            error = null;
            if (thrown != null)
                throw thrown;
        }
    }

    public class AlsaAudioException : System.IO.IOException
    {
        public AlsaAudioException(string message) : base(message) { }
    }

    /// <summary>
    /// What Playback and Record share: one direction, open and set up until
    /// Dispose, or until the collector finalises a stream that was never
    /// disposed, which frees its direction for the next one.
    /// </summary>
    public abstract class Stream : IDisposable
    {
        // Opens and closes are made one at a time, so that a close and another
        // thread's open never cross. Which stream is open is the library's to
        // say (its stream ids), so that it holds beside C code in the process.
        private static readonly object Opening = new object();
        private readonly ulong id;
        private volatile bool open;
        public string Device { get; private set; }
        /// <summary>The rate the device settled on, which may differ from the one asked for.</summary>
        public long Rate { get; private set; }
        public int Channels { get; private set; }
        public int Bits { get; private set; }
        /// <summary>Whether the stream takes and gives float samples (opened with Float32 as its bits).</summary>
        public bool IsFloat { get; private set; }
        /// <summary>The bits that open a stream of 32-bit float samples in [-1, 1].</summary>
        public const int Float32 = -32;
        protected int FrameBytes { get { return Bits / 8 * Channels; } }
        public bool IsClosed { get { return !open; } }

        /// <summary>The library's reconnect time for one direction, checked here and there.</summary>
        internal static void ChooseReconnect(Func<UIntPtr, int> choose, long ms)
        {
            Native.Require();
            UIntPtr m = Sound.Unsigned(ms, "ms");
            if (Lines.Throwing(() => choose(m)) != 1)
                throw new AlsaAudioException(Lines.FailuresOr("cannot wait " + ms + " ms for a sound server"));
        }

        protected Stream(string device, long rate, int channels, int bits, long bufferUs, long periodUs)
        {
            if (device == null)
                throw new ArgumentNullException("device", "a device name is needed, not null");
            if (rate < 1)
                throw new ArgumentOutOfRangeException("rate", rate, "the rate is at least 1 Hz, not " + rate);
            if (channels < 1)
                throw new ArgumentOutOfRangeException("channels", channels,
                                                      "the channel count is at least 1, not " + channels);
            if (bits != 8 && bits != 16 && bits != 24 && bits != 32 && bits != Float32)
                throw new ArgumentOutOfRangeException("bits", bits, "the width is 8, 16, 24 or 32 bits, not " + bits);
            IsFloat = bits == Float32;
            if (IsFloat)
                bits = 32;
            Native.Require();
            UIntPtr r = Sound.Unsigned(rate, "rate");
            Device = device;
            Channels = channels;
            Bits = bits;
            string name = this is Playback ? "playback" : "record";
            lock (Opening)
            {
                if ((ulong)StreamId() != 0)
                    throw new AlsaAudioException("a " + GetType().Name + " is open already: the library has one "
                                                 + name + " stream; dispose of it first");
                UIntPtr b = Sound.Unsigned(bufferUs, "bufferUs"), p = Sound.Unsigned(periodUs, "periodUs");
                if (Lines.Throwing(() => ChooseBuffer(b, p)) != 1)
                    throw new AlsaAudioException(Lines.FailuresOr("cannot choose that buffer"));
                if (Lines.Throwing(() => OpenDevice(device)) != 1)
                    throw new AlsaAudioException(Lines.FailuresOr("cannot open " + device + " for " + name));
                if (Lines.Throwing(() => IsFloat ? SetupFloat(r, new UIntPtr((uint)channels))
                                                 : SetupDevice(r, new UIntPtr((uint)Bits), new UIntPtr((uint)channels))) != 1)
                {
                    string why = Lines.FailuresOr("cannot set up " + device + " for " + name);
                    CloseDevice();
                    throw new AlsaAudioException(why);
                }
                id = (ulong)StreamId();
                long settled = (long)(ulong)SettledRate();
                Rate = settled != 0 ? settled : rate;
                open = true;
            }
        }

        protected abstract UIntPtr StreamId();
        protected abstract int OpenDevice(string device);
        protected abstract int SetupDevice(UIntPtr rate, UIntPtr bits, UIntPtr channels);
        protected abstract int SetupFloat(UIntPtr rate, UIntPtr channels);
        protected abstract void CloseDevice();
        protected abstract UIntPtr SettledRate();
        protected abstract int ChooseBuffer(UIntPtr bufferUs, UIntPtr periodUs);
        protected abstract UIntPtr SettledBuffer();
        protected abstract UIntPtr SettledPeriod();
        protected abstract UIntPtr Xruns();
        protected abstract int QueuedFrames(out ulong frames);
        protected abstract UIntPtr ChannelPosition(UIntPtr channel);

        /// <summary>The speaker of each channel, Native.SOUND_CHANNEL_* values in channel order.</summary>
        public int[] ChannelPositions
        {
            get
            {
                var positions = new int[Channels];
                for (int i = 0; i < Channels; ++i)
                    positions[i] = (int)(ulong)ChannelPosition(new UIntPtr((uint)i));
                return positions;
            }
        }

        /// <summary>
        /// Frames queued ahead of the listener (Playback) or captured and not
        /// read yet (Record); null where the device cannot tell or the stream is
        /// closed. May be asked from any thread, also while a transfer runs.
        /// </summary>
        public long? Delay
        {
            get
            {
                ulong frames;
                return QueuedFrames(out frames) == 1 ? (long?)(long)frames : null;
            }
        }

        /// <summary>The buffer and period sizes in frames the device settled on.</summary>
        public long BufferSize { get { return (long)(ulong)SettledBuffer(); } }
        public long PeriodSize { get { return (long)(ulong)SettledPeriod(); } }
        /// <summary>The buffer time in seconds the device settled on.</summary>
        public double Latency { get { return (double)BufferSize / Rate; } }

        /// <summary>Closes the device at once; nothing when closed. May come from another thread, ending a waiting call.</summary>
        public void Dispose()
        {
            Close();
            GC.SuppressFinalize(this);
        }

        ~Stream()
        {
            Close();
        }

        private void Close()
        {
            lock (Opening)
            {
                if (!open)
                    return;
                open = false;
                // Under the lock: until the library's close has returned, no
                // other stream of the direction opens. A stream that another
                // part of the program replaced leaves the one in its place.
                if ((ulong)StreamId() == id)
                    CloseDevice();
            }
        }

        protected void CheckOpen()
        {
            if (!open)
                throw new ObjectDisposedException(GetType().Name);
            if ((ulong)StreamId() != id)
                throw new AlsaAudioException("the " + GetType().Name + " was replaced");
        }

        /// <summary>Runs a transfer of the library's, or throws with its lines.</summary>
        protected void Move(Func<int> transfer, string what)
        {
            CheckOpen();
            if (Lines.Throwing(transfer) != 1)
                throw Failed(what);
            // Not finalised, and so closed, while the library has its buffer.
            GC.KeepAlive(this);
        }

        protected AlsaAudioException Failed(string what)
        {
            return new AlsaAudioException(open ? Lines.FailuresOr(what + " " + Device + " failed")
                                               : "the " + GetType().Name + " was closed");
        }

        protected IntPtr Frames(Array samples, int bits, bool floats = false)
        {
            if (samples == null)
                throw new ArgumentNullException("samples");
            if (floats != IsFloat)
                throw new ArgumentException((floats ? "float" : "integer") + " samples for a stream of "
                                            + (IsFloat ? "floats" : "integers"));
            if (bits != Bits)
                throw new ArgumentException(bits + "-bit samples for a " + Bits + "-bit stream (use byte[] for packed samples)");
            if (samples.Length % Channels != 0)
                throw new ArgumentException(samples.Length + " samples are not a whole number of " + Channels + "-channel frames");
            return new IntPtr(samples.Length / Channels);
        }

        protected IntPtr Frames(byte[] data)
        {
            if (data == null)
                throw new ArgumentNullException("data");
            if (data.Length % FrameBytes != 0)
                throw new ArgumentException(data.Length + " bytes are not a whole number of " + FrameBytes + "-byte frames");
            return new IntPtr(data.Length / FrameBytes);
        }
    }

    /// <summary>
    /// Playback on an ALSA device, opened and set up. Writes block until the
    /// device has every frame. Dispose (a using block) closes at once,
    /// dropping what is queued: Drain first to hear the end.
    /// </summary>
    public sealed class Playback : Stream
    {
        public Playback(string device, long rate, int channels, int bits) : base(device, rate, channels, bits, 0, 0) { }
        /// <summary>
        /// How long, in milliseconds, the Playback streams opened from now on wait
        /// for their sound server to come back once it is gone (a restart, a
        /// crash), and go on there, counting one underrun; 0, the default, fails
        /// the transfer as before. More than 600000 (ten minutes) throws.
        /// </summary>
        public static void SetReconnect(long ms) { ChooseReconnect(Native.sound_setPlaybackReconnect, ms); }
        /// <summary>With a buffer near bufferUs and periods near periodUs microseconds (a quarter of the buffer for 0).</summary>
        public Playback(string device, long rate, int channels, int bits, long bufferUs, long periodUs)
            : base(device, rate, channels, bits, bufferUs, periodUs) { }
        /// <summary>The underruns reported since the stream was set up (gaps in the sound).</summary>
        public long Underruns { get { return (long)(ulong)Xruns(); } }
        protected override int ChooseBuffer(UIntPtr b, UIntPtr p) { return Native.sound_setPlaybackBufferTime(b, p); }
        protected override UIntPtr SettledBuffer() { return Native.sound_getPlaybackBufferSize(); }
        protected override UIntPtr SettledPeriod() { return Native.sound_getPlaybackPeriodSize(); }
        protected override UIntPtr Xruns() { return Native.sound_getPlaybackUnderruns(); }
        protected override int QueuedFrames(out ulong frames) { return Native.sound_getPlaybackDelay(out frames); }
        protected override UIntPtr ChannelPosition(UIntPtr c) { return Native.sound_getPlaybackChannelPosition(c); }

        /// <summary>
        /// The frames the listener has heard since the setup, and when, in
        /// nanoseconds of CLOCK_MONOTONIC (the clock of Stopwatch on Linux).
        /// May be asked from any thread, also while a write or drain runs.
        /// </summary>
        public (long Frames, long AtNanoseconds) Position
        {
            get
            {
                CheckOpen();
                ulong frames, at;
                if (Native.sound_getPlaybackPosition(out frames, out at) != 1)
                    throw new AlsaAudioException("the position of a closed playback stream");
                return ((long)frames, (long)at);
            }
        }
        protected override int OpenDevice(string device) { return Native.sound_initPlayback(device); }
        protected override int SetupDevice(UIntPtr r, UIntPtr b, UIntPtr c) { return Native.sound_setupPlaybackDevice(r, b, c); }
        protected override int SetupFloat(UIntPtr r, UIntPtr c) { return Native.sound_setupPlaybackDeviceFloat(r, c); }
        protected override void CloseDevice() { Native.sound_exitPlayback(); }
        protected override UIntPtr StreamId() { return Native.sound_getPlaybackStream(); }
        protected override UIntPtr SettledRate() { return Native.sound_getPlaybackRate(); }

        /// <summary>Plays bytes of whole frames as the device takes them (little-endian, 24 bits packed in 3).</summary>
        public void Write(byte[] data)
        {
            IntPtr frames = Frames(data);
            Move(() => Native.sound_outputData(data, frames), "the write to");
        }

        /// <summary>Plays 16-bit samples, interleaved.</summary>
        public void Write(short[] samples)
        {
            IntPtr frames = Frames(samples, 16);
            Move(() => Native.sound_outputData(samples, frames), "the write to");
        }

        /// <summary>Plays 32-bit samples, interleaved.</summary>
        public void Write(int[] samples)
        {
            IntPtr frames = Frames(samples, 32);
            Move(() => Native.sound_outputData(samples, frames), "the write to");
        }

        /// <summary>Plays float samples in [-1, 1], interleaved, on a stream opened with Float32.</summary>
        public void Write(float[] samples)
        {
            IntPtr frames = Frames(samples, 32, true);
            Move(() => Native.sound_outputData(samples, frames), "the write to");
        }

        /// <summary>Blocks until what was written has been played.</summary>
        public void Drain()
        {
            Move(Native.sound_drainPlayback, "the drain of");
        }
    }

    /// <summary>Capture from an ALSA device, opened and set up. Reads block until the buffer is full.</summary>
    public sealed class Record : Stream
    {
        public Record(string device, long rate, int channels, int bits) : base(device, rate, channels, bits, 0, 0) { }
        /// <summary>
        /// How long, in milliseconds, the Record streams opened from now on wait
        /// for their sound server to come back once it is gone (a restart, a
        /// crash), and go on there, counting one overrun; 0, the default, fails
        /// the transfer as before. More than 600000 (ten minutes) throws.
        /// </summary>
        public static void SetReconnect(long ms) { ChooseReconnect(Native.sound_setRecordReconnect, ms); }
        /// <summary>With a buffer near bufferUs and periods near periodUs microseconds (a quarter of the buffer for 0).</summary>
        public Record(string device, long rate, int channels, int bits, long bufferUs, long periodUs)
            : base(device, rate, channels, bits, bufferUs, periodUs) { }
        /// <summary>The overruns reported since the stream was set up (frames lost).</summary>
        public long Overruns { get { return (long)(ulong)Xruns(); } }
        protected override int ChooseBuffer(UIntPtr b, UIntPtr p) { return Native.sound_setRecordBufferTime(b, p); }
        protected override UIntPtr SettledBuffer() { return Native.sound_getRecordBufferSize(); }
        protected override UIntPtr SettledPeriod() { return Native.sound_getRecordPeriodSize(); }
        protected override UIntPtr Xruns() { return Native.sound_getRecordOverruns(); }
        protected override int QueuedFrames(out ulong frames) { return Native.sound_getRecordDelay(out frames); }
        protected override UIntPtr ChannelPosition(UIntPtr c) { return Native.sound_getRecordChannelPosition(c); }
        protected override int OpenDevice(string device) { return Native.sound_initRecord(device); }
        protected override int SetupDevice(UIntPtr r, UIntPtr b, UIntPtr c) { return Native.sound_setupRecordDevice(r, b, c); }
        protected override int SetupFloat(UIntPtr r, UIntPtr c) { return Native.sound_setupRecordDeviceFloat(r, c); }
        protected override void CloseDevice() { Native.sound_exitRecord(); }
        protected override UIntPtr StreamId() { return Native.sound_getRecordStream(); }
        protected override UIntPtr SettledRate() { return Native.sound_getRecordRate(); }

        /// <summary>Fills data with whole frames as the device gives them.</summary>
        public void Read(byte[] data)
        {
            IntPtr frames = Frames(data);
            Move(() => Native.sound_inputData(data, frames), "the read from");
        }

        /// <summary>Fills samples with 16-bit samples, interleaved.</summary>
        public void Read(short[] samples)
        {
            IntPtr frames = Frames(samples, 16);
            Move(() => Native.sound_inputData(samples, frames), "the read from");
        }

        /// <summary>Fills samples with float samples, interleaved, on a stream opened with Float32.</summary>
        public void Read(float[] samples)
        {
            IntPtr frames = Frames(samples, 32, true);
            Move(() => Native.sound_inputData(samples, frames), "the read from");
        }
    }
}
