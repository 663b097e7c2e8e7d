/* SPDX-License-Identifier: MIT */
/* Uses the installed library through its header alone. */
#include <alsaaudio.h>

#include <stdio.h>
#include <string.h>

int main(void) {
    char name[16];
    sound_getPlaybackDeviceName(name, 0);
    if (MAXFRAME != 512 || sound_getPlaybackDeviceCount() != 2 || strcmp(name, "default") != 0 ||
        sound_play() != 0) {
        fprintf(stderr, "consumer: the installed library does not behave\n");
        return 1;
    }
    printf("consumer: ok\n");
    return 0;
}
