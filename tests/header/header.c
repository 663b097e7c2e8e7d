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

/* A handler of the client's, as C99 declares one. */
static void on_line(void *user, int level, const char *line) {
    (void)user;
    (void)line;
    (void)(level == SOUND_MESSAGE_PROGRESS || level == SOUND_MESSAGE_ERROR ||
           level == SOUND_MESSAGE_ALSA);
}

void route_lines(void) {
    sound_setMessageHandler(on_line, 0);
}

/* The version macros are plain numbers, for a client's #if. */
#if !defined(ALSAAUDIO_VERSION_MAJOR) || ALSAAUDIO_VERSION_MAJOR < 1 || \
    ALSAAUDIO_VERSION_MINOR < 0 || ALSAAUDIO_VERSION_PATCH < 0
#error "the version macros"
#endif
