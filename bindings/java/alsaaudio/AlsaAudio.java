// SPDX-License-Identifier: MIT
package alsaaudio;

import com.sun.jna.Callback;
import com.sun.jna.Library;
import com.sun.jna.Native;
import com.sun.jna.NativeLong;
import com.sun.jna.Pointer;
import com.sun.jna.Structure;
import com.sun.jna.ptr.LongByReference;

/**
 * The C interface of alsaaudio.h as JNA maps it, name for name. C's long and
 * unsigned long change width between 32- and 64-bit targets, so they are
 * NativeLong here (an unsigned count beyond Long.MAX_VALUE, as a negative ALSA
 * code passed on by the buffer-level queries, comes out negative); the truth
 * value is an int holding 1 or 0. Transfer lengths count frames, not bytes:
 * {@link Sound} counts them from a buffer's size. The library is loaded by its
 * SONAME, or from the file that the system property alsaaudio.library names;
 * where it cannot be, touching C throws UnsatisfiedLinkError, while Playback
 * and Record throw an AlsaAudioException that says so. Names, descriptions
 * and lines go to and from it as UTF-8, whatever the locale.
 */
public interface AlsaAudio extends Library {
    String NAME = Loader.NAME;
    AlsaAudio C = Native.load(NAME, AlsaAudio.class, Loader.OPTIONS);

    int SOUND_MESSAGE_PROGRESS = 0;
    int SOUND_MESSAGE_ERROR = 1;
    int SOUND_MESSAGE_ALSA = 2;
    /** The speaker of a channel, with ALSA's values (sound_getPlaybackChannelPosition). */
    int SOUND_CHANNEL_UNKNOWN = 0;
    int SOUND_CHANNEL_NA = 1;
    int SOUND_CHANNEL_MONO = 2;
    int SOUND_CHANNEL_FL = 3;
    int SOUND_CHANNEL_FR = 4;
    int SOUND_CHANNEL_RL = 5;
    int SOUND_CHANNEL_RR = 6;
    int SOUND_CHANNEL_FC = 7;
    int SOUND_CHANNEL_LFE = 8;
    int SOUND_CHANNEL_SL = 9;
    int SOUND_CHANNEL_SR = 10;
    int SOUND_CHANNEL_RC = 11;
    int SOUND_CHANNEL_FLC = 12;
    int SOUND_CHANNEL_FRC = 13;
    int SOUND_CHANNEL_RLC = 14;
    int SOUND_CHANNEL_RRC = 15;
    int SOUND_CHANNEL_FLW = 16;
    int SOUND_CHANNEL_FRW = 17;
    int SOUND_CHANNEL_FLH = 18;
    int SOUND_CHANNEL_FCH = 19;
    int SOUND_CHANNEL_FRH = 20;
    int SOUND_CHANNEL_TC = 21;
    int SOUND_CHANNEL_TFL = 22;
    int SOUND_CHANNEL_TFR = 23;
    int SOUND_CHANNEL_TFC = 24;
    int SOUND_CHANNEL_TRL = 25;
    int SOUND_CHANNEL_TRR = 26;
    int SOUND_CHANNEL_TRC = 27;
    int SOUND_CHANNEL_TFLC = 28;
    int SOUND_CHANNEL_TFRC = 29;
    int SOUND_CHANNEL_TSL = 30;
    int SOUND_CHANNEL_TSR = 31;
    int SOUND_CHANNEL_LLFE = 32;
    int SOUND_CHANNEL_RLFE = 33;
    int SOUND_CHANNEL_BC = 34;
    int SOUND_CHANNEL_BLC = 35;
    int SOUND_CHANNEL_BRC = 36;

    /** Receives each line the library would write; see sound_setMessageHandler. */
    interface MessageHandler extends Callback {
        void invoke(Pointer user, int level, String line);
    }

    /** The handler must stay reachable for as long as it is set. */
    void sound_setMessageHandler(MessageHandler handler, Pointer user);

    /** Callback streams (since 1.4.0); see sound_startCallback and {@link CallbackStream}. */
    int SOUND_CALLBACK_PLAYBACK = 1;
    int SOUND_CALLBACK_RECORD = 2;
    int SOUND_CALLBACK_OUTPUT_UNDERFLOW = 1;
    int SOUND_CALLBACK_INPUT_OVERFLOW = 2;
    int SOUND_CALLBACK_CONTINUE = 0;
    int SOUND_CALLBACK_COMPLETE = 1;
    int SOUND_CALLBACK_ABORT = 2;

    /** sound_callback_time: CLOCK_MONOTONIC nanoseconds, 0 where a direction is not in use. */
    @Structure.FieldOrder({"current_ns", "output_ns", "input_ns"})
    class CallbackTime extends Structure {
        public long current_ns, output_ns, input_ns;
    }

    /** sound_callback: input or output is null where that direction is not in use. */
    interface StreamCallback extends Callback {
        int invoke(Pointer user, Pointer input, Pointer output, NativeLong frames, CallbackTime time, int flags);
    }

    /** sound_finished_callback. */
    interface FinishedCallback extends Callback {
        void invoke(Pointer user);
    }

    /** The callbacks must stay reachable while the stream runs. */
    int sound_startCallback(int directions, StreamCallback callback, FinishedCallback finished, Pointer user,
                            NativeLong frames);
    int sound_stopCallback(int directions);
    int sound_abortCallback(int directions);
    int sound_isCallbackActive(int directions);
    /** What a write moves, or a read takes, now without waiting. */
    int sound_getPlaybackAvailable(LongByReference frames);
    int sound_getRecordAvailable(LongByReference frames);
    /** The failure and ALSA lines of the calling thread's last call; copied as the listed names are. */
    NativeLong sound_getLastMessages(byte[] buf, NativeLong size);
    /** The id of the direction's open stream, new at each open; 0 when closed. */
    NativeLong sound_getPlaybackStream();
    NativeLong sound_getRecordStream();
    int sound_initPlayback(String name);
    int sound_initRecord(String name);
    void sound_exitPlayback();
    void sound_exitRecord();
    int sound_setupDevice(Pointer handle, NativeLong freq, NativeLong bits, NativeLong channels);
    int sound_setupPlaybackDevice(NativeLong freq, NativeLong bits, NativeLong channels);
    int sound_setupRecordDevice(NativeLong freq, NativeLong bits, NativeLong channels);
    int sound_setupPlaybackDeviceFloat(NativeLong freq, NativeLong channels);
    int sound_setupRecordDeviceFloat(NativeLong freq, NativeLong channels);
    int sound_play();
    int sound_record();
    void sound_enumerateDevices();
    NativeLong sound_getPlaybackDeviceCount();
    NativeLong sound_getRecordDeviceCount();
    /** name holds at least 11 bytes. */
    void sound_getPlaybackDeviceName(byte[] name, NativeLong index);
    void sound_getRecordDeviceName(byte[] name, NativeLong index);
    /** len counts frames; data holds len times the frame size of the last setup. */
    int sound_outputData(byte[] data, NativeLong len);
    int sound_drainPlayback();
    NativeLong sound_getPlayBufferlen();
    /** The rate the last successful setup settled on; 0 when closed or not set up. */
    NativeLong sound_getPlaybackRate();
    NativeLong sound_getRecordRate();
    NativeLong sound_getPlaybackChannelPosition(NativeLong channel);
    NativeLong sound_getRecordChannelPosition(NativeLong channel);
    /** Sleeps units * 100 nanoseconds: the unit is 100 ns, not a millisecond. */
    void sound_sleep(int units);
    int sound_inputData(byte[] data, NativeLong len);
    NativeLong sound_getRecordBufferlen();
    /** The buffer and period the next setups ask for, in microseconds; 0, 0 for the library's shape. */
    int sound_setPlaybackBufferTime(NativeLong bufferUs, NativeLong periodUs);
    int sound_setRecordBufferTime(NativeLong bufferUs, NativeLong periodUs);
    int sound_setPlaybackReconnect(NativeLong ms);
    int sound_setRecordReconnect(NativeLong ms);
    /** Frames, as the last successful setup settled them; 0 when closed. */
    NativeLong sound_getPlaybackBufferSize();
    NativeLong sound_getPlaybackPeriodSize();
    NativeLong sound_getRecordBufferSize();
    NativeLong sound_getRecordPeriodSize();
    /** Underruns and overruns reported since the last successful setup. */
    NativeLong sound_getPlaybackUnderruns();
    NativeLong sound_getRecordOverruns();
    /** Where the sound is in time: frames queued, or captured and not read; frames heard and when. */
    int sound_getPlaybackDelay(LongByReference frames);
    int sound_getRecordDelay(LongByReference frames);
    int sound_getPlaybackPosition(LongByReference frames, LongByReference atNs);
    /** Takes a new list of the real devices of a direction; its number of entries. */
    NativeLong sound_listPlaybackDevices();
    NativeLong sound_listRecordDevices();
    /** Copies at most size bytes, NUL-terminated; the whole length without the NUL. */
    NativeLong sound_getListedPlaybackDeviceName(NativeLong index, byte[] buf, NativeLong size);
    NativeLong sound_getListedPlaybackDeviceDescription(NativeLong index, byte[] buf, NativeLong size);
    NativeLong sound_getListedRecordDeviceName(NativeLong index, byte[] buf, NativeLong size);
    NativeLong sound_getListedRecordDeviceDescription(NativeLong index, byte[] buf, NativeLong size);
}
