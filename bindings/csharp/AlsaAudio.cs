// SPDX-License-Identifier: MIT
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

        public const int SOUND_MESSAGE_PROGRESS = 0;
        public const int SOUND_MESSAGE_ERROR = 1;
        public const int SOUND_MESSAGE_ALSA = 2;

        /// <summary>Receives each line the library would write: line points at its UTF-8 bytes.</summary>
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void MessageHandler(IntPtr user, int level, IntPtr line);

        /// <summary>The delegate must stay reachable for as long as it is set.</summary>
        [DllImport(Library)] public static extern void sound_setMessageHandler(MessageHandler handler, IntPtr user);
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
        [DllImport(Library)] public static extern int sound_play();
        [DllImport(Library)] public static extern int sound_record();
        [DllImport(Library)] public static extern void sound_enumerateDevices();
        [DllImport(Library)] public static extern UIntPtr sound_getPlaybackDeviceCount();
        [DllImport(Library)] public static extern UIntPtr sound_getRecordDeviceCount();
        /// <summary>name holds at least 11 bytes.</summary>
        [DllImport(Library)] public static extern void sound_getPlaybackDeviceName(byte[] name, UIntPtr index);
        [DllImport(Library)] public static extern void sound_getRecordDeviceName(byte[] name, UIntPtr index);
        /// <summary>len counts frames; data holds len times the frame size of the last setup.</summary>
        [DllImport(Library)] public static extern int sound_outputData(byte[] data, IntPtr len);
        [DllImport(Library)] public static extern int sound_drainPlayback();
        [DllImport(Library)] public static extern UIntPtr sound_getPlayBufferlen();
        /// <summary>The rate the last successful setup settled on; 0 when closed or not set up.</summary>
        [DllImport(Library)] public static extern UIntPtr sound_getPlaybackRate();
        [DllImport(Library)] public static extern UIntPtr sound_getRecordRate();
        /// <summary>Sleeps units * 100 nanoseconds: the unit is 100 ns, not a millisecond.</summary>
        [DllImport(Library)] public static extern void sound_sleep(int units);
        [DllImport(Library)] public static extern int sound_inputData(byte[] data, IntPtr len);
        [DllImport(Library)] public static extern UIntPtr sound_getRecordBufferlen();

        [DllImport("libc.so.6")] private static extern IntPtr dlopen(string file, int mode);
        [DllImport("libc.so.6")] private static extern IntPtr dlsym(IntPtr handle, string name);

        /// <summary>One of the library's exported int constants, read from the library.</summary>
        public static int Constant(string name)
        {
            const int RTLD_NOW = 2;
            IntPtr address = dlsym(dlopen(Library, RTLD_NOW), name);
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
        // Held here, so that the garbage collector leaves the callback alone.
        private static Native.MessageHandler handler;

        /// <summary>
        /// Sends the library's lines to <paramref name="lines"/> (a level of
        /// Native.SOUND_MESSAGE_*, and the whole line, its newline included)
        /// instead of the standard streams; null puts those back. Set it before
        /// any other call; it is called on the thread that made the call.
        /// </summary>
        public static void SetMessageHandler(Action<int, string> lines)
        {
            lock (typeof(Sound))
            {
                handler = lines == null ? null
                    : new Native.MessageHandler((user, level, line) => lines(level, Utf8(line)));
                Native.sound_setMessageHandler(handler, IntPtr.Zero);
            }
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

        private static UIntPtr Unsigned(long value, string what)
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
    }
}
