// SPDX-License-Identifier: MIT
// Opens, sets up, moves frames through and closes both directions over and
// over on the real libasound, for valgrind to watch for leaks; the count of
// open file descriptors must not grow from one cycle to the next.
//   usage: cycles N DIR
#include "alsaaudio.h"

#include <alsa/asoundlib.h>
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

static int open_descriptors() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (readdir(dir) != nullptr)
        ++count;
    closedir(dir);
    return count;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: cycles N DIR\n");
        return 2;
    }
    const int cycles = atoi(argv[1]);
    const std::string file = "alsaaudio_file:FILE=" + std::string(argv[2]) + "/cycles.raw";
    std::vector<unsigned char> sound(3000 * 4, 0x5a);
    int first = 0;
    int failures = 0;
    for (int i = 0; i < cycles; ++i) {
        failures += !sound_initPlayback(i % 2 ? "null" : file.c_str());
        failures += !sound_setupPlaybackDevice(48000, 16, 2);
        failures += !sound_play();
        failures += !sound_outputData(sound.data(), 3000);
        sound_exitPlayback();
        failures += !sound_initRecord("null");
        failures += !sound_setupRecordDevice(44100, 8, 2);
        failures += !sound_record();
        failures += !sound_inputData(sound.data(), 3000);
        sound_exitRecord();
        failures += sound_initRecord("alsaaudio_no_such_pcm");  // must fail
        if (i == 0)
            first = open_descriptors();
    }
    const int last = open_descriptors();
    snd_config_update_free_global();
    if (failures != 0 || last != first) {
        fprintf(stderr, "cycles: %d failed calls, descriptors %d after the first cycle, %d after the last\n",
                failures, first, last);
        return 1;
    }
    fprintf(stderr, "cycles: %d cycles, %d descriptors throughout\n", cycles, last);
    return 0;
}
