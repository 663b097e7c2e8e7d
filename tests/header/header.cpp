// SPDX-License-Identifier: MIT
// The public header compiles as C++ without ALSA's header, and string literals
// pass as device names.
#include "alsaaudio.h"

static_assert(sizeof(sound_bool) == 4, "the truth value is four bytes");

int open_default() {
    return sound_initPlayback("default");
}

static short ring[ALSAAUDIO_BUFFERSIZE * 2];
static_assert(ALSAAUDIO_MAXFRAME == 512 && ALSAAUDIO_BUFFERSIZE == 2048 && ALSAAUDIO_PERIODSIZE == 64,
              "the compile-time constants");

int chunk_kind(int frames) {
    switch (frames) {
    case ALSAAUDIO_MAXFRAME: return 2;
    case ALSAAUDIO_PERIODSIZE: return 1;
    default: return ring[0];
    }
}
