// SPDX-License-Identifier: MIT
package alsaaudio;

import com.sun.jna.DefaultTypeMapper;
import com.sun.jna.FromNativeContext;
import com.sun.jna.Library;
import com.sun.jna.Memory;
import com.sun.jna.NativeLibrary;
import com.sun.jna.Pointer;
import com.sun.jna.ToNativeContext;
import com.sun.jna.TypeConverter;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.util.Map;

/**
 * Finds the library once, so that a program without it gets one exception
 * that says what to do, rather than an error from class initialisation.
 */
final class Loader {
    /** The SONAME, or the file the property alsaaudio.library names (made absolute, as JNA wants). */
    static final String NAME = name();
    /**
     * Strings go to and from the library as UTF-8, whatever the locale's
     * charset: device names and lines are UTF-8 in ALSA's configuration. (JNA
     * would take the locale's, which under LC_ALL=C turns "K\u00fcche" into
     * "K?che"; its string-encoding option does not reach the arguments.)
     */
    static final Map<String, Object> OPTIONS = Map.of(Library.OPTION_TYPE_MAPPER, utf8());

    private static DefaultTypeMapper utf8() {
        DefaultTypeMapper mapper = new DefaultTypeMapper();
        mapper.addTypeConverter(String.class, new TypeConverter() {
            @Override
            public Object toNative(Object value, ToNativeContext context) {
                if (value == null)
                    return null;
                byte[] bytes = ((String) value).getBytes(StandardCharsets.UTF_8);
                Memory text = new Memory(bytes.length + 1);
                text.write(0, bytes, 0, bytes.length);
                text.setByte(bytes.length, (byte) 0);
                return text;
            }

            @Override
            public Object fromNative(Object value, FromNativeContext context) {
                return value == null ? null : ((Pointer) value).getString(0, "UTF-8");
            }

            @Override
            public Class<?> nativeType() {
                return Pointer.class;
            }
        });
        return mapper;
    }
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
            NativeLibrary.getInstance(NAME, OPTIONS);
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
