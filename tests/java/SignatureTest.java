// SPDX-License-Identifier: MIT
import alsaaudio.AlsaAudio;
import com.sun.jna.NativeLong;
import com.sun.jna.Pointer;
import com.sun.jna.ptr.LongByReference;

import java.lang.reflect.Method;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;

/**
 * Every function of the C header against its JNA declaration, type for type,
 * so that a mapping that only works on amd64 (a C long as a Java int or long,
 * the truth value as a boolean) fails here too. The header's signatures come
 * as tests/header_signatures.py writes them.
 *   usage: java SignatureTest SIGNATURES-TABLE
 */
public final class SignatureTest {
    /** The Java type each C type must be mapped to; sound_bool only where it is int32_t. */
    private static Map<String, Class<?>> mapping(String boolType) {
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
        types.put("uint64_t *", LongByReference.class);
        types.put("struct _snd_pcm *", Pointer.class);
        types.put("sound_message_handler", AlsaAudio.MessageHandler.class);
        types.put("unsigned int", int.class);
        types.put("sound_callback", AlsaAudio.StreamCallback.class);
        types.put("sound_finished_callback", AlsaAudio.FinishedCallback.class);
        if (boolType.equals("int32_t"))
            types.put("sound_bool", int.class);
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

    private static List<String> arguments(String field) {
        return field.isEmpty() ? new ArrayList<>() : Arrays.asList(field.split(", "));
    }

    public static void main(String[] args) throws Exception {
        List<String[]> table = new ArrayList<>();
        String boolType = "";
        for (String line : Files.readAllLines(Path.of(args[0]))) {
            String[] fields = line.split("\t", -1);
            if (fields[0].equals("typedef") && fields[1].equals("sound_bool"))
                boolType = fields[2];
            else
                table.add(fields);
        }
        Map<String, Class<?>> types = mapping(boolType);
        Map<String, Method> declared = new TreeMap<>();
        for (Method m : AlsaAudio.class.getDeclaredMethods())
            declared.put(m.getName(), m);

        int seen = 0;
        boolean handler = false;
        for (String[] entry : table) {
            if (entry[0].equals("handler")) {
                handler = true;
                compare("the message handler", entry[2], arguments(entry[3]),
                        AlsaAudio.MessageHandler.class.getDeclaredMethods()[0], types);
                continue;
            }
            ++seen;
            Method m = declared.remove(entry[1]);
            if (m == null) {
                System.err.println("FAIL: " + entry[1] + " is not declared in AlsaAudio");
                ++failures;
                continue;
            }
            compare(entry[1], entry[2], arguments(entry[3]), m, types);
        }
        for (String extra : declared.keySet()) {
            System.err.println("FAIL: AlsaAudio declares " + extra + ", which the header does not");
            ++failures;
        }
        if (!handler || seen < 30) {
            System.err.println("FAIL: the table holds " + seen + " functions" + (handler ? "" : " and no handler"));
            ++failures;
        }
        if (failures > 0)
            System.exit(1);
        System.out.println("ok: " + seen + " functions and the handler match the header");
    }
}
