// SPDX-License-Identifier: MIT
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text.RegularExpressions;
using AlsaAudio;

/// <summary>
/// Every function of the C header against its P/Invoke declarations, type for
/// type, and the handler's delegate with its calling convention, so that a
/// mapping that only works on amd64 (a C long as an int or a long, the truth
/// value as a bool) fails here too.
///   usage: mono SignatureTest.exe alsaaudio.h
/// </summary>
public static class SignatureTest
{
    private static int failures;

    private static void Fail(string what)
    {
        Console.Error.WriteLine("FAIL: " + what);
        ++failures;
    }

    private static string Norm(string type)
    {
        return Regex.Replace(Regex.Replace(type, @"\s+", " "), @"\s*\*\s*", " *").Trim();
    }

    private static List<string> Params(string list)
    {
        var types = new List<string>();
        foreach (string param in list.Split(','))
        {
            string p = Norm(param);
            if (p != "void" && p != "")
                types.Add(Norm(Regex.Replace(p, @"\w+$", "")));
        }
        return types;
    }

    // The C# types each C type may be mapped to; an [Out] buffer is written "[Out]".
    private static Dictionary<string, string[]> Mapping(string header)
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
            { "const unsigned char *", new[] { "Byte[]", "Int16[]", "Int32[]" } },
            { "unsigned char *", new[] { "[Out] Byte[]", "[Out] Int16[]" } },
            { "void *", new[] { "IntPtr" } },
            { "struct _snd_pcm *", new[] { "IntPtr" } },
            { "sound_message_handler", new[] { "MessageHandler" } },
        };
        Match b = Regex.Match(header, @"typedef\s+(\w+)\s+sound_bool\s*;");
        if (b.Success && b.Groups[1].Value == "int32_t")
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
        string header = Regex.Replace(File.ReadAllText(args[0]), @"/\*.*?\*/", "", RegexOptions.Singleline);
        var types = Mapping(header);
        var declared = typeof(Native).GetMethods(BindingFlags.Public | BindingFlags.Static)
            .Where(m => m.Name.StartsWith("sound_")).ToList();
        var seen = new HashSet<string>();
        foreach (Match f in Regex.Matches(header, @"ALSAAUDIO_API\s+([^;()]*?)\s*\b(sound_\w+)\s*\(([^)]*)\)\s*;"))
        {
            string name = f.Groups[2].Value;
            seen.Add(name);
            var overloads = declared.Where(m => m.Name == name).ToList();
            if (overloads.Count == 0)
                Fail(name + " is not declared in Native");
            foreach (MethodInfo m in overloads)
                Compare(name, Norm(f.Groups[1].Value), Params(f.Groups[3].Value), m, types);
        }
        foreach (MethodInfo extra in declared.Where(m => !seen.Contains(m.Name)))
            Fail("Native declares " + extra.Name + ", which the header does not");

        Match cb = Regex.Match(header, @"typedef\s+(\w+)\s*\(\s*\*\s*sound_message_handler\s*\)\s*\(([^)]*)\)");
        if (!cb.Success)
            Fail("the header's handler type was not found");
        else
        {
            // The line comes as a pointer, which the binding reads as UTF-8
            // (a string parameter would be read in the platform's encoding).
            var handlerTypes = new Dictionary<string, string[]>(types);
            handlerTypes["const char *"] = new[] { "IntPtr" };
            Compare("the message handler", cb.Groups[1].Value, Params(cb.Groups[2].Value),
                    typeof(Native.MessageHandler).GetMethod("Invoke"), handlerTypes);
        }
        var convention = (UnmanagedFunctionPointerAttribute)Attribute.GetCustomAttribute(
            typeof(Native.MessageHandler), typeof(UnmanagedFunctionPointerAttribute));
        if (convention == null || convention.CallingConvention != CallingConvention.Cdecl)
            Fail("the message handler's delegate is not declared cdecl");
        if (seen.Count < 30)
            Fail("only " + seen.Count + " functions found in the header");
        if (failures > 0)
            return 1;
        Console.WriteLine("ok: " + seen.Count + " functions and the handler match the header");
        return 0;
    }
}
