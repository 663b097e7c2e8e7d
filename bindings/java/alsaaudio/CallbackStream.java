// SPDX-License-Identifier: MIT
package alsaaudio;

import com.sun.jna.NativeLong;
import com.sun.jna.Pointer;

import java.nio.ByteBuffer;

/**
 * A callback stream (see sound_startCallback) over an open Playback, an open
 * Record, or both in step: the library's thread calls the {@link Block} for
 * each block of frames, with the block captured and the block to fill, as
 * direct ByteBuffers over the library's own (null where a direction is not in
 * use). It starts at construction; {@link #stop} lets what was given play out,
 * {@link #abort} drops it, and {@link #close} (try-with-resources) aborts a
 * stream still running. The stream object keeps its callbacks reachable while
 * the library may call them. An exception the block throws ends the stream
 * and is thrown again, wrapped, by the next stop, abort or close. From inside
 * the block only the getters may be called.
 */
public final class CallbackStream implements AutoCloseable {
    /** One block: returns SOUND_CALLBACK_CONTINUE, _COMPLETE or _ABORT. */
    public interface Block {
        int process(ByteBuffer input, ByteBuffer output, long frames, AlsaAudio.CallbackTime time, int flags);
    }

    private final int directions;
    private final AlsaAudio.StreamCallback callback;
    private volatile RuntimeException error;
    private boolean running;

    /** Playback alone, in blocks of `frames` (0: the period). */
    public CallbackStream(Playback out, Block block, long frames) throws AlsaAudioException {
        this(AlsaAudio.SOUND_CALLBACK_PLAYBACK, null, out, block, frames);
    }

    /** Capture alone. */
    public CallbackStream(Record in, Block block, long frames) throws AlsaAudioException {
        this(AlsaAudio.SOUND_CALLBACK_RECORD, in, null, block, frames);
    }

    /** Both in step. */
    public CallbackStream(Record in, Playback out, Block block, long frames) throws AlsaAudioException {
        this(AlsaAudio.SOUND_CALLBACK_PLAYBACK | AlsaAudio.SOUND_CALLBACK_RECORD, in, out, block, frames);
    }

    private CallbackStream(int directions, Record in, Playback out, Block block, long frames)
            throws AlsaAudioException {
        if (block == null)
            throw new IllegalArgumentException("a callback stream needs its block");
        if ((in != null && in.isClosed()) || (out != null && out.isClosed()))
            throw new AlsaAudioException("the stream is closed");
        this.directions = directions;
        final int inBytes = in != null ? in.frameBytes : 0, outBytes = out != null ? out.frameBytes : 0;
        this.callback = (user, input, output, count, time, flags) -> {
            try {
                long n = count.longValue();
                ByteBuffer i = input == null ? null : input.getByteBuffer(0, n * inBytes);
                ByteBuffer o = output == null ? null : output.getByteBuffer(0, n * outBytes);
                return block.process(i, o, n, time, flags);
            } catch (RuntimeException e) {
                error = e;
            } catch (Throwable e) {
                error = new RuntimeException(e);
            }
            return AlsaAudio.SOUND_CALLBACK_ABORT;
        };
        if (Lines.throwing(() -> AlsaAudio.C.sound_startCallback(directions, callback, null, Pointer.NULL,
                                                                 new NativeLong(frames))) != 1)
            throw new AlsaAudioException(Lines.failures("the callback stream cannot start"));
        running = true;
    }

    /** Whether the library still runs it. */
    public boolean isActive() {
        return running && AlsaAudio.C.sound_isCallbackActive(directions) == 1;
    }

    /** No more calls; returns once what was given has been heard. */
    public void stop() throws AlsaAudioException { end(false); }

    /** No more calls; what is queued is dropped. */
    public void abort() throws AlsaAudioException { end(true); }

    private void end(boolean abort) throws AlsaAudioException {
        boolean was = running;
        running = false;
        if (was && AlsaAudio.C.sound_isCallbackActive(directions) == 1) {
            int ended = Lines.throwing(() -> abort ? AlsaAudio.C.sound_abortCallback(directions)
                                                   : AlsaAudio.C.sound_stopCallback(directions));
            if (ended != 1)
                throw new AlsaAudioException(Lines.failures("the callback stream cannot end"));
        }
        RuntimeException thrown = error;
        error = null;
        if (thrown != null)
            throw thrown;
    }

    @Override
    public void close() throws AlsaAudioException { end(true); }
}
