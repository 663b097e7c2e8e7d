// SPDX-License-Identifier: MIT
package alsaaudio;

import com.sun.jna.NativeLong;

import java.nio.charset.StandardCharsets;
import java.util.function.BiConsumer;
import java.util.logging.Level;
import java.util.logging.Logger;

/**
 * Where the library's lines go: the binding's handler, set once, passes every
 * line on to the client's handler, or else to java.util.logging (logger
 * "alsaaudio"). A failure line of a Playback's or Record's call goes at FINE,
 * since the exception it becomes carries it; one of a call through Sound,
 * which only returns false, at WARNING; progress and ALSA's own at FINE, so
 * that a run that works prints nothing under the default logging
 * configuration. The exceptions' text is the library's own record of the
 * call's lines, so it is there whoever handles the lines.
 */
final class Lines {
    private static final Logger LOG = Logger.getLogger("alsaaudio");
    /** The calling thread is inside a call whose failure becomes an exception. */
    private static final ThreadLocal<Boolean> THROWING = ThreadLocal.withInitial(() -> false);
    private static volatile BiConsumer<Integer, String> client;
    // Held here, so that the garbage collector leaves the callback alone.
    private static final AlsaAudio.MessageHandler HANDLER = (user, level, line) -> {
        BiConsumer<Integer, String> to = client;
        if (to != null) {
            to.accept(level, line);
            return;
        }
        String text = line.endsWith("\n") ? line.substring(0, line.length() - 1) : line;
        boolean warn = level == AlsaAudio.SOUND_MESSAGE_ERROR && !THROWING.get();
        LOG.log(warn ? Level.WARNING : Level.FINE, text);
    };

    static {
        AlsaAudio.C.sound_setMessageHandler(HANDLER, null);
    }

    private Lines() {}

    /** Sends every line to `to` instead of the logger; null puts the logger back. */
    static void route(BiConsumer<Integer, String> to) {
        client = to;
    }

    interface Call {
        int run();
    }

    /** Makes a call whose failure the caller throws: its failure lines are not logged as warnings. */
    static int throwing(Call call) {
        boolean was = THROWING.get();
        THROWING.set(true);
        try {
            return call.run();
        } finally {
            THROWING.set(was);
        }
    }

    /** The failure lines of the calling thread's last call of the library, or `otherwise`. */
    static String failures(String otherwise) {
        int size = (int) AlsaAudio.C.sound_getLastMessages(null, new NativeLong(0)).longValue();
        if (size == 0)
            return otherwise;
        byte[] buf = new byte[size + 1];
        AlsaAudio.C.sound_getLastMessages(buf, new NativeLong(buf.length));
        String text = new String(buf, 0, size, StandardCharsets.UTF_8);
        return text.endsWith("\n") ? text.substring(0, text.length() - 1) : text;
    }
}
