// SPDX-License-Identifier: MIT
package alsaaudio;

import com.sun.jna.NativeLibrary;
import com.sun.jna.NativeLong;

import java.util.function.BiConsumer;

/**
 * The library with Java types: booleans for its truth values, and transfers
 * that take a whole buffer of frames and count the frames from its length and
 * the frame size of the direction's last setup (bits * channels / 8 bytes, 1
 * before the first one), refusing a buffer that is not a whole number of
 * frames. Calls on one direction must not overlap, as in C.
 */
public final class Sound {
    private static final NativeLibrary LIBRARY = NativeLibrary.getInstance(AlsaAudio.NAME, Loader.OPTIONS);
    /** The most frames one device transfer moves: 512. */
    public static final int MAXFRAME = constant("MAXFRAME");
    /** The device buffer a setup asks for, in frames: 2048. */
    public static final int BUFFERSIZE = constant("BUFFERSIZE");
    /** The period a setup asks for, in frames: 64. */
    public static final int PERIODSIZE = constant("PERIODSIZE");

    private static int playbackFrame = 1;
    private static int recordFrame = 1;

    private Sound() {}

    /**
     * Sends the library's lines to {@code lines} (a level of
     * AlsaAudio.SOUND_MESSAGE_*, and the whole line, its newline included)
     * instead of the logger "alsaaudio" of java.util.logging, where they go
     * otherwise; null puts the logger back. It is called on the thread that
     * made the call, and must not call the library.
     */
    public static void setMessageHandler(BiConsumer<Integer, String> lines) {
        Lines.route(lines);
    }

    /** The failure and ALSA lines of the calling thread's last call of the library, one per line; "" after a success. */
    public static String lastMessages() {
        return Lines.failures("");
    }

    /** The library's id of the open playback stream, new at each open; 0 when closed. */
    public static long playbackStream() { return AlsaAudio.C.sound_getPlaybackStream().longValue(); }

    /** The same for capture. */
    public static long recordStream() { return AlsaAudio.C.sound_getRecordStream().longValue(); }

    private static int constant(String name) {
        return LIBRARY.getGlobalVariableAddress(name).getInt(0);
    }

    private static NativeLong unsigned(long value, String what) {
        if (value < 0 || (NativeLong.SIZE == 4 && value > 0xffffffffL))
            throw new IllegalArgumentException(what + " " + value + " does not fit in a C unsigned long");
        return new NativeLong(value);
    }

    private static long frames(byte[] data, int frame) {
        if (data == null)
            throw new IllegalArgumentException("no buffer of frames");
        if (frame <= 0 || data.length % frame != 0)
            throw new IllegalArgumentException(data.length + " bytes are not a whole number of "
                                               + frame + "-byte frames");
        return data.length / frame;
    }

    static {
        Lines.failures("");  // the binding's handler is set before any call
    }

    public static boolean openPlayback(String device) { return AlsaAudio.C.sound_initPlayback(device) == 1; }
    public static boolean openRecord(String device) { return AlsaAudio.C.sound_initRecord(device) == 1; }
    public static void closePlayback() { AlsaAudio.C.sound_exitPlayback(); }
    public static void closeRecord() { AlsaAudio.C.sound_exitRecord(); }

    private interface Setup {
        int call(NativeLong rate, NativeLong bits, NativeLong channels);
    }

    /** The frame size the setup leaves, or 0 when it fails. */
    private static int setup(Setup setup, long rate, long bits, long channels) {
        if (setup.call(unsigned(rate, "rate"), unsigned(bits, "bits"), unsigned(channels, "channels")) != 1)
            return 0;
        return (int) ((bits * channels & 0xffffffffL) / 8);
    }

    public static boolean setupPlayback(long rate, long bits, long channels) {
        int frame = setup(AlsaAudio.C::sound_setupPlaybackDevice, rate, bits, channels);
        if (frame != 0)
            playbackFrame = frame;
        return frame != 0;
    }

    public static boolean setupRecord(long rate, long bits, long channels) {
        int frame = setup(AlsaAudio.C::sound_setupRecordDevice, rate, bits, channels);
        if (frame != 0)
            recordFrame = frame;
        return frame != 0;
    }

    /** Sets playback up for 32-bit native float samples: frames of 4 * channels bytes. */
    public static boolean setupPlaybackFloat(long rate, long channels) {
        boolean ok = AlsaAudio.C.sound_setupPlaybackDeviceFloat(unsigned(rate, "rate"), unsigned(channels, "channels")) == 1;
        if (ok)
            playbackFrame = (int) ((4 * channels) & 0xffffffffL);
        return ok;
    }

    public static boolean setupRecordFloat(long rate, long channels) {
        boolean ok = AlsaAudio.C.sound_setupRecordDeviceFloat(unsigned(rate, "rate"), unsigned(channels, "channels")) == 1;
        if (ok)
            recordFrame = (int) ((4 * channels) & 0xffffffffL);
        return ok;
    }

    /** Plays every frame of data, blocking until the device has them all. */
    public static boolean play(byte[] data) {
        return AlsaAudio.C.sound_outputData(data, new NativeLong(frames(data, playbackFrame))) == 1;
    }

    /** Blocks until what was played has been played. */
    public static boolean drain() { return AlsaAudio.C.sound_drainPlayback() == 1; }

    /** The rate the last successful playback setup settled on; 0 when closed or not set up. */
    public static long playbackRate() { return AlsaAudio.C.sound_getPlaybackRate().longValue(); }

    /** The rate the last successful capture setup settled on; 0 when closed or not set up. */
    public static long recordRate() { return AlsaAudio.C.sound_getRecordRate().longValue(); }

    /** Fills data with captured frames, blocking until it is full. */
    public static boolean record(byte[] data) {
        return AlsaAudio.C.sound_inputData(data, new NativeLong(frames(data, recordFrame))) == 1;
    }

    /** A real device: the name to open it by, and a line that describes it. */
    public static final class Device {
        public final String name;
        public final String description;

        Device(String name, String description) {
            this.name = name;
            this.description = description;
        }

        @Override
        public String toString() { return name + ": " + description; }
    }

    private interface Count { NativeLong get(); }
    private interface Listed { NativeLong get(NativeLong index, byte[] buf, NativeLong size); }

    private static String listed(Listed get, long index) {
        NativeLong at = new NativeLong(index);
        int size = (int) get.get(at, null, new NativeLong(0)).longValue();
        byte[] buf = new byte[size + 1];
        get.get(at, buf, new NativeLong(buf.length));
        return new String(buf, 0, size, java.nio.charset.StandardCharsets.UTF_8);
    }

    private static java.util.List<Device> devices(Count count, Listed name, Listed description) {
        java.util.List<Device> list = new java.util.ArrayList<>();
        long n = count.get().longValue();
        for (long i = 0; i < n; ++i)
            list.add(new Device(listed(name, i), listed(description, i)));
        return list;
    }

    /** The real playback devices, "default" first; none is opened to make the list. */
    public static java.util.List<Device> playbackDevices() {
        return devices(AlsaAudio.C::sound_listPlaybackDevices, AlsaAudio.C::sound_getListedPlaybackDeviceName,
                       AlsaAudio.C::sound_getListedPlaybackDeviceDescription);
    }

    /** The real capture devices, "default" first. */
    public static java.util.List<Device> recordDevices() {
        return devices(AlsaAudio.C::sound_listRecordDevices, AlsaAudio.C::sound_getListedRecordDeviceName,
                       AlsaAudio.C::sound_getListedRecordDeviceDescription);
    }
}
