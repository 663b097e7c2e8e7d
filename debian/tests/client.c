/* SPDX-License-Identifier: MIT */
/* A client of the installed packages: a tenth of a second of a tone played
 * to ALSA's null device, drained and closed. */
#include <alsaaudio.h>

#include <stdio.h>

int main(void) {
    static short tone[4800 * 2];
    for (int i = 0; i < 4800; ++i)
        tone[2 * i] = tone[2 * i + 1] = (short)((i % 100) * 100 - 5000);
    if (!sound_initPlayback("null"))
        return 1;
    int ok = sound_setupPlaybackDevice(48000, 16, 2) &&
             sound_outputData((const unsigned char *)tone, 4800) && sound_drainPlayback();
    sound_exitPlayback();
    if (!ok) {
        fprintf(stderr, "client: playing to the null device failed\n");
        return 1;
    }
    printf("client: ok\n");
    return 0;
}
