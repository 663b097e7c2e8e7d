/* SPDX-License-Identifier: MIT */
/* The public header compiles as C99 on its own and beside ALSA's own header. */
#include "alsaaudio.h"
#include <alsa/asoundlib.h>

sound_bool (*const setup)(snd_pcm_t *, unsigned long, unsigned long, unsigned long) =
    sound_setupDevice;
