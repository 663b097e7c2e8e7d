/* SPDX-License-Identifier: MIT */
/* Plays a WAV file, or a two-second 440 Hz tone when none is given, on an
 * ALSA device ("default" unless -d names another).
 *   usage: alsaaudio-play [-d DEVICE] [FILE.wav] */
#include "alsaaudio.h"
#include "progress.h"
#include "wav.h"

#include <math.h>
#include <stdlib.h>

static int fail(const char *message, const char *detail) {
    fprintf(stderr, "alsaaudio-play: %s%s\n", message, detail);
    return 1;
}

int main(int argc, char **argv) {
    const char *device = "default", *path = NULL;
    struct wav_format format = {48000, 16, 2};
    unsigned char block[4096 * 8];
    unsigned long frame;
    long remaining, frames;
    FILE *file = NULL;
    struct progress shown;
    int i;

    for (i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "-d") && i + 1 < argc)
            device = argv[++i];
        else if (argv[i][0] == '-' || path)
            return fail("usage: alsaaudio-play [-d DEVICE] [FILE.wav]", "");
        else
            path = argv[i];
    }
    if (path) {
        long bytes;
        file = fopen(path, "rb");
        if (!file)
            return fail("cannot open ", path);
        bytes = wav_read_header(file, &format);
        if (bytes < 0 || format.channels < 1 || format.channels > 8 ||
            (format.bits != 8 && format.bits != 16 && format.bits != 24 && format.bits != 32))
            return fail("not an integer PCM WAV file: ", path);
        remaining = bytes / (long)(format.bits / 8 * format.channels);
    } else {
        remaining = (long)format.rate * 2;
    }
    frame = format.bits / 8 * format.channels;

    if (!sound_initPlayback(device))
        return fail("cannot open device ", device);
    if (!sound_setupPlaybackDevice(format.rate, format.bits, format.channels)) {
        sound_exitPlayback();
        return fail("cannot set up device ", device);
    }
    if (!file && sound_getPlaybackRate() != format.rate) {
        /* The tone is made at the rate the device settled on, so that it is 440 Hz. */
        format.rate = sound_getPlaybackRate();
        remaining = (long)format.rate * 2;
    }
    progress_start(&shown, "alsaaudio-play", format.rate, format.bits, format.channels, remaining);
    for (long played = 0; remaining > 0; played += frames, remaining -= frames) {
        frames = (long)(sizeof block / frame);
        if (frames > remaining)
            frames = remaining;
        if (file) {
            /* WAV's 8-bit samples are unsigned; the library plays signed ones. */
            frames = (long)(fread(block, frame, (size_t)frames, file));
            if (frames == 0)
                break;
            if (format.bits == 8)
                for (long b = 0; b < frames * (long)frame; ++b)
                    block[b] ^= 0x80;
        } else {
            for (long f = 0; f < frames; ++f) {
                double t = (double)(played + f) / (double)format.rate;
                short s = (short)(8000.0 * sin(2.0 * M_PI * 440.0 * t));
                block[4 * f] = block[4 * f + 2] = (unsigned char)(s & 0xff);
                block[4 * f + 1] = block[4 * f + 3] = (unsigned char)((s >> 8) & 0xff);
            }
        }
        if (!sound_outputData(block, frames)) {
            sound_exitPlayback();
            return fail("playback failed on ", device);
        }
        progress_update(&shown, block, frames);
    }
    progress_end(&shown);
    /* The close does not drain: let the queued end of the sound play first. */
    int drained = sound_drainPlayback();
    sound_exitPlayback();
    if (file)
        fclose(file);
    return drained ? 0 : 1;
}
