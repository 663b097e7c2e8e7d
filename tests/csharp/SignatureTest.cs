// SPDX-License-Identifier: MIT
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using AlsaAudio;

/// <summary>
/// Every function of the C header against its P/Invoke declarations, type for
/// type, and the handler's delegate with its calling convention, so that a
/// mapping that only works on amd64 (a C long as an int or a long, the truth
/// value as a bool) fails here too. The header's signatures come as
/// tests/header_signatures.py writes them.
///   usage: mono SignatureTest.exe SIGNATURES-TABLE
/// </summary>
public static class SignatureTest
{
    private static int failures;

    private static void Fail(string what)
    {
        Console.Error.WriteLine("FAIL: " + what);
        ++failures;
    }

    private static List<string> Arguments(string field)
    {
        return field.Length == 0 ? new List<string>() : field.Split(new[] { ", " }, StringSplitOptions.None).ToList();
    }

    // The C# types each C type may be mapped to; an [Out] buffer is written "[Out]".
    private static Dictionary<string, string[]> Mapping(string boolType)
    {
        var types = new Dictionary<string, string[]>
        {
            { "void", new[] { "Void" } },
            { "int", new[] { "Int32" } },
            // C's longs are as wide as a pointer on Linux, 32- and 64-bit alike.
            { "long", new[] { "IntPtr" } },
            { "unsigned long", new[] { "UIntPtr" } },
            { "const char *", new[] { "String" } },
            { "char *", new[] { "[Out] Byte[]" } },
            { "const unsigned char *", new[] { "Byte[]", "Int16[]", "Int32[]", "Single[]" } },
            { "unsigned char *", new[] { "[Out] Byte[]", "[Out] Int16[]", "[Out] Single[]" } },
            { "void *", new[] { "IntPtr" } },
            { "uint64_t *", new[] { "[Out] UInt64&" } },
            { "struct _snd_pcm *", new[] { "IntPtr" } },
            { "sound_message_handler", new[] { "MessageHandler" } },
            { "unsigned int", new[] { "UInt32" } },
            { "sound_callback", new[] { "StreamCallback" } },
            { "sound_finished_callback", new[] { "FinishedCallback" } },
        };
        if (boolType == "int32_t")
            types["sound_bool"] = new[] { "Int32" };
        return types;
    }

    private static string Name(ParameterInfo p)
    {
        return (p.IsOut || p.GetCustomAttributes(typeof(OutAttribute), false).Length > 0 ? "[Out] " : "") + p.ParameterType.Name;
    }

    private static void Check(string got, string ctype, Dictionary<string, string[]> types, string where)
    {
        string[] wanted;
        if (!types.TryGetValue(ctype, out wanted))
            Fail(where + ": C " + ctype + " has no mapping this test knows (" + got + ")");
        else if (!wanted.Contains(got))
            Fail(where + ": C " + ctype + " is mapped to " + got + ", not " + string.Join(" or ", wanted));
    }

    private static void Compare(string where, string ret, List<string> cparams, MethodInfo m, Dictionary<string, string[]> types)
    {
        Check(m.ReturnType.Name, ret, types, where + " result");
        ParameterInfo[] got = m.GetParameters();
        if (got.Length != cparams.Count)
        {
            Fail(where + " takes " + got.Length + " arguments in C#, " + cparams.Count + " in C");
            return;
        }
        for (int i = 0; i < got.Length; ++i)
            Check(Name(got[i]), cparams[i], types, where + " argument " + (i + 1));
    }

    public static int Main(string[] args)
    {
        var table = File.ReadAllLines(args[0]).Select(line => line.Split('\t')).ToList();
        string boolType = table.Where(e => e[0] == "typedef" && e[1] == "sound_bool").Select(e => e[2]).FirstOrDefault() ?? "";
        var types = Mapping(boolType);
        var declared = typeof(Native).GetMethods(BindingFlags.Public | BindingFlags.Static)
            .Where(m => m.Name.StartsWith("sound_")).ToList();
        var seen = new HashSet<string>();
        foreach (string[] f in table.Where(e => e[0] == "function"))
        {
            string name = f[1];
            seen.Add(name);
            var overloads = declared.Where(m => m.Name == name).ToList();
            if (overloads.Count == 0)
                Fail(name + " is not declared in Native");
            foreach (MethodInfo m in overloads)
                Compare(name, f[2], Arguments(f[3]), m, types);
        }
        foreach (MethodInfo extra in declared.Where(m => !seen.Contains(m.Name)))
            Fail("Native declares " + extra.Name + ", which the header does not");

        string[] cb = table.FirstOrDefault(e => e[0] == "handler");
        if (cb == null)
            Fail("the table holds no handler type");
        else
        {
            // The line comes as a pointer, which the binding reads as UTF-8
            // (a string parameter would be read in the platform's encoding).
            var handlerTypes = new Dictionary<string, string[]>(types);
            handlerTypes["const char *"] = new[] { "IntPtr" };
            Compare("the message handler", cb[2], Arguments(cb[3]),
                    typeof(Native.MessageHandler).GetMethod("Invoke"), handlerTypes);
        }
        var convention = (UnmanagedFunctionPointerAttribute)Attribute.GetCustomAttribute(
            typeof(Native.MessageHandler), typeof(UnmanagedFunctionPointerAttribute));
        if (convention == null || convention.CallingConvention != CallingConvention.Cdecl)
            Fail("the message handler's delegate is not declared cdecl");
        if (seen.Count < 30)
            Fail("the table holds only " + seen.Count + " functions");
        if (failures > 0)
            return 1;
        Console.WriteLine("ok: " + seen.Count + " functions and the handler match the header");
        return 0;
    }
}
