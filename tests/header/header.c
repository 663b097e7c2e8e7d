/* SPDX-License-Identifier: MIT */
/* The public header compiles as C99 on its own and beside ALSA's own header. */
#include "alsaaudio.h"
#include <alsa/asoundlib.h>

sound_bool (*const setup)(snd_pcm_t *, unsigned long, unsigned long, unsigned long) =
    sound_setupDevice;

/* The compile-time constants size arrays and label cases, as C99 needs. */
static short ring[ALSAAUDIO_BUFFERSIZE * 2];

int chunk_kind(int frames) {
    switch (frames) {
    case ALSAAUDIO_MAXFRAME: return 2;
    case ALSAAUDIO_PERIODSIZE: return 1;
    default: return ring[0];
    }
}
