// SPDX-License-Identifier: MIT
// Uses the installed C++ header alone: a stream on ALSA's null device, and
// the exception a missing one throws.
#include <alsaaudio.hpp>

#include <cstdio>
#include <cstring>

int main() {
    try {
        alsaaudio::Playback out("null", 48000, 2, 16);
        const std::int16_t frames[4] = {};
        out.write(frames, 2);
    } catch (const alsaaudio::Error &e) {
        std::fprintf(stderr, "consumer_cxx: %s\n", e.what());
        return 1;
    }
    try {
        alsaaudio::Record in("alsaaudio_no_such_device", 48000, 2, 16);
    } catch (const alsaaudio::Error &e) {
        if (std::strstr(e.what(), "cannot open audio device 'alsaaudio_no_such_device' for record")) {
            std::printf("consumer_cxx: ok\n");
            return 0;
        }
    }
    std::fprintf(stderr, "consumer_cxx: the installed header does not behave\n");
    return 1;
}
