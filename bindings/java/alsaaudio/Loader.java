// SPDX-License-Identifier: MIT
package alsaaudio;

import com.sun.jna.NativeLibrary;

import java.io.File;

/**
 * Finds the library once, so that a program without it gets one exception
 * that says what to do, rather than an error from class initialisation.
 */
final class Loader {
    /** The SONAME, or the file the property alsaaudio.library names (made absolute, as JNA wants). */
    static final String NAME = name();
    private static final String FAILURE = probe();

    private Loader() {}

    private static String name() {
        String file = System.getProperty("alsaaudio.library");
        if (file == null || file.isEmpty())
            return "libalsaaudio.so.1";
        return file.contains("/") ? new File(file).getAbsolutePath() : file;
    }

    private static String probe() {
        try {
            NativeLibrary.getInstance(NAME);
            return null;
        } catch (UnsatisfiedLinkError e) {
            return "cannot load " + NAME + ": install libalsaaudio.so.1 (Debian: libalsaaudio1), or name its file "
                + "with the system property alsaaudio.library (java -Dalsaaudio.library=build/libalsaaudio.so.1)";
        }
    }

    /** Throws where the library cannot be loaded; before any call that would load it. */
    static void require() throws AlsaAudioException {
        if (FAILURE != null)
            throw new AlsaAudioException(FAILURE);
    }
}
