// SPDX-License-Identifier: MIT
// The public header compiles as C++ without ALSA's header, and string literals
// pass as device names.
#include "alsaaudio.h"

static_assert(sizeof(sound_bool) == 4, "the truth value is four bytes");

int open_default() {
    return sound_initPlayback("default");
}
