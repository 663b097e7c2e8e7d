// SPDX-License-Identifier: MIT
import alsaaudio.AlsaAudio;
import com.sun.jna.NativeLong;
import com.sun.jna.Pointer;

import java.lang.reflect.Method;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * Every function of the C header against its JNA declaration, type for type,
 * so that a mapping that only works on amd64 (a C long as a Java int or long,
 * the truth value as a boolean) fails here too.
 *   usage: java SignatureTest alsaaudio.h
 */
public final class SignatureTest {
    /** The Java type each C type must be mapped to. */
    private static Map<String, Class<?>> mapping(String header) {
        Map<String, Class<?>> types = new TreeMap<>();
        types.put("void", void.class);
        types.put("int", int.class);
        // C's long is 4 bytes on 32-bit targets and 8 on 64-bit ones: only
        // NativeLong follows it.
        types.put("long", NativeLong.class);
        types.put("unsigned long", NativeLong.class);
        types.put("const char *", String.class);
        types.put("char *", byte[].class);
        types.put("const unsigned char *", byte[].class);
        types.put("unsigned char *", byte[].class);
        types.put("void *", Pointer.class);
        types.put("struct _snd_pcm *", Pointer.class);
        types.put("sound_message_handler", AlsaAudio.MessageHandler.class);
        Matcher bool = Pattern.compile("typedef\\s+(\\w+)\\s+sound_bool\\s*;").matcher(header);
        if (bool.find() && bool.group(1).equals("int32_t"))
            types.put("sound_bool", int.class);
        return types;
    }

    private static String norm(String type) {
        return type.replaceAll("\\s+", " ").replaceAll("\\s*\\*\\s*", " *").trim();
    }

    /** A parameter's type: the declaration less its name. */
    private static String paramType(String param) {
        String p = norm(param);
        return p.equals("void") ? null : norm(p.replaceAll("\\w+$", ""));
    }

    private static List<String> params(String list) {
        List<String> types = new ArrayList<>();
        for (String param : list.split(",")) {
            String type = paramType(param);
            if (type != null)
                types.add(type);
        }
        return types;
    }

    private static int failures = 0;

    private static void check(Class<?> got, String ctype, Map<String, Class<?>> types, String where) {
        Class<?> wanted = types.get(ctype);
        if (wanted == null || !wanted.equals(got)) {
            System.err.println("FAIL: " + where + ": C " + ctype + " is mapped to " + got.getName()
                               + (wanted == null ? ", and this test knows no mapping for it" : ", not " + wanted.getName()));
            ++failures;
        }
    }

    private static void compare(String where, String ret, List<String> cparams, Method m, Map<String, Class<?>> types) {
        check(m.getReturnType(), ret, types, where + " result");
        Class<?>[] got = m.getParameterTypes();
        if (got.length != cparams.size()) {
            System.err.println("FAIL: " + where + " takes " + got.length + " arguments in Java, " + cparams.size() + " in C");
            ++failures;
            return;
        }
        for (int i = 0; i < got.length; ++i)
            check(got[i], cparams.get(i), types, where + " argument " + (i + 1));
    }

    public static void main(String[] args) throws Exception {
        String header = Files.readString(Path.of(args[0])).replaceAll("(?s)/\\*.*?\\*/", "");
        Map<String, Class<?>> types = mapping(header);
        Map<String, Method> declared = new TreeMap<>();
        for (Method m : AlsaAudio.class.getDeclaredMethods())
            declared.put(m.getName(), m);

        Matcher fn = Pattern.compile("ALSAAUDIO_API\\s+([^;()]*?)\\s*\\b(sound_\\w+)\\s*\\(([^)]*)\\)\\s*;").matcher(header);
        int seen = 0;
        while (fn.find()) {
            ++seen;
            String name = fn.group(2);
            Method m = declared.remove(name);
            if (m == null) {
                System.err.println("FAIL: " + name + " is not declared in AlsaAudio");
                ++failures;
                continue;
            }
            compare(name, norm(fn.group(1)), params(fn.group(3)), m, types);
        }
        for (String extra : declared.keySet()) {
            System.err.println("FAIL: AlsaAudio declares " + extra + ", which the header does not");
            ++failures;
        }

        Matcher cb = Pattern.compile("typedef\\s+(\\w+)\\s*\\(\\s*\\*\\s*sound_message_handler\\s*\\)\\s*\\(([^)]*)\\)").matcher(header);
        if (!cb.find()) {
            System.err.println("FAIL: the header's handler type was not found");
            ++failures;
        } else {
            compare("the message handler", cb.group(1), params(cb.group(2)),
                    AlsaAudio.MessageHandler.class.getDeclaredMethods()[0], types);
        }
        if (seen < 30) {
            System.err.println("FAIL: only " + seen + " functions found in the header");
            ++failures;
        }
        if (failures > 0)
            System.exit(1);
        System.out.println("ok: " + seen + " functions and the handler match the header");
    }
}
