// SPDX-License-Identifier: MIT
package alsaaudio;

import java.util.ArrayList;
import java.util.List;
import java.util.function.BiConsumer;
import java.util.logging.Level;
import java.util.logging.Logger;

/**
 * Where the library's lines go: the binding's own handler, set once, keeps
 * each thread's failure lines for the exceptions, and passes every line on to
 * the client's handler, or else to java.util.logging (logger "alsaaudio":
 * failures at WARNING; progress and ALSA's own at FINE, so that a run that
 * works prints nothing under the default logging configuration).
 */
final class Lines {
    private static final Logger LOG = Logger.getLogger("alsaaudio");
    private static final ThreadLocal<List<String>> FAILURES = ThreadLocal.withInitial(ArrayList::new);
    private static volatile BiConsumer<Integer, String> client;
    // Held here, so that the garbage collector leaves the callback alone.
    private static final AlsaAudio.MessageHandler HANDLER = (user, level, line) -> {
        if (level == AlsaAudio.SOUND_MESSAGE_ERROR)
            FAILURES.get().add(line.endsWith("\n") ? line.substring(0, line.length() - 1) : line);
        BiConsumer<Integer, String> to = client;
        if (to != null) {
            to.accept(level, line);
            return;
        }
        String text = line.endsWith("\n") ? line.substring(0, line.length() - 1) : line;
        LOG.log(level == AlsaAudio.SOUND_MESSAGE_ERROR ? Level.WARNING : Level.FINE, text);
    };

    static {
        AlsaAudio.C.sound_setMessageHandler(HANDLER, null);
    }

    private Lines() {}

    /** Sends every line to `to` instead of the logger; null puts the logger back. */
    static void route(BiConsumer<Integer, String> to) {
        client = to;
    }

    /** Forgets the calling thread's failure lines, before a call. */
    static void clear() {
        FAILURES.get().clear();
    }

    /** The calling thread's failure lines since clear(), or `otherwise`. */
    static String failures(String otherwise) {
        List<String> lines = FAILURES.get();
        return lines.isEmpty() ? otherwise : String.join("\n", lines);
    }
}
