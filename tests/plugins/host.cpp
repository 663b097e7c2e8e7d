// SPDX-License-Identifier: MIT
// Two plugins of one program, each with the C++ header inside it: they share
// the library's one state (its lines and its one stream per direction), and
// one that is unloaded leaves nothing of its own behind in the library.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int failures = 0;

void check(bool ok, const std::string &what) {
    if (!ok) {
        std::printf("FAIL: %s\n", what.c_str());
        ++failures;
    }
}

struct Plugin {
    void *handle;
    int (*open)(const char *);
    int (*write)();
    void (*close)();
    const char *(*error)();

    explicit Plugin(const char *path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (!handle) {
            std::printf("FAIL: cannot load %s: %s\n", path, dlerror());
            std::exit(1);
        }
        open = reinterpret_cast<int (*)(const char *)>(dlsym(handle, "plugin_open"));
        write = reinterpret_cast<int (*)()>(dlsym(handle, "plugin_write"));
        close = reinterpret_cast<void (*)()>(dlsym(handle, "plugin_close"));
        error = reinterpret_cast<const char *(*)()>(dlsym(handle, "plugin_error"));
    }
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::printf("usage: %s PLUGIN-A PLUGIN-B\n", argv[0]);
        return 2;
    }
    Plugin a(argv[1]), b(argv[2]);
    const std::string unknown = "cannot open audio device 'alsaaudio_no_such_pcm' for playback";

    // Each plugin's failures carry the library's lines, whichever called last.
    for (Plugin *p : {&a, &b, &a}) {
        const std::string who = p == &a ? "A" : "B";
        check(!p->open("alsaaudio_no_such_pcm"), who + " opened a device that is not there");
        check(std::string(p->error()).find(unknown) != std::string::npos, who + "'s failure: " + p->error());
    }

    // One playback stream in the process: B cannot open under A's.
    check(a.open("null") == 1, std::string("A's open: ") + a.error());
    check(!b.open("null"), "B opened a second playback stream");
    check(std::string(b.error()).find("open already") != std::string::npos, std::string("B's refusal: ") + b.error());
    b.close();
    check(a.write() == 1, std::string("A's write after B's try: ") + a.error());

    // B unloaded: A's calls, and the lines they write, go on.
    dlclose(b.handle);
    a.close();
    check(!a.open("alsaaudio_no_such_pcm"), "A opened a device that is not there");
    check(std::string(a.error()).find(unknown) != std::string::npos, std::string("A's failure after B left: ") + a.error());
    check(a.open("null") == 1 && a.write() == 1, std::string("A after B left: ") + a.error());
    a.close();
    if (failures == 0)
        std::printf("ok: two plugins share the library's state\n");
    return failures == 0 ? 0 : 1;
}
