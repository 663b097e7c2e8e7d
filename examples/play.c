/* SPDX-License-Identifier: MIT */
/* Plays a WAV file (or standard input), or a two-second 440 Hz tone when none
 * is given, on an ALSA device ("default" unless -d names another).
 *   usage: alsaaudio-play [-d DEVICE] [-B BUFFER_US] [-F PERIOD_US] [FILE.wav | -] | -L */
#include "alsaaudio.h"
#include "cli.h"
#include "progress.h"
#include "wav.h"

#include <math.h>
#include <stdlib.h>

static const char kUsage[] =
    "usage: alsaaudio-play [-d DEVICE] [-B BUFFER_US] [-F PERIOD_US] [FILE.wav | -] | -L";

static int fail(int status, const char *message, const char *detail) {
    fprintf(stderr, "alsaaudio-play: %s%s\n", message, detail);
    return status;
}

/* Fills `block` with `frames` frames of the 16-bit stereo tone from `played` on. */
static void make_tone(unsigned char *block, long frames, long played, unsigned long rate) {
    for (long f = 0; f < frames; ++f) {
        double t = (double)(played + f) / (double)rate;
        short s = (short)(8000.0 * sin(2.0 * M_PI * 440.0 * t));
        block[4 * f] = block[4 * f + 2] = (unsigned char)(s & 0xff);
        block[4 * f + 1] = block[4 * f + 3] = (unsigned char)((s >> 8) & 0xff);
    }
}

int main(int argc, char **argv) {
    const char *device = "default", *path = NULL;
    unsigned long buffer_us = 0, period_us = 0;
    struct wav_format format = {48000, 16, 2};
    unsigned char block[4096 * 8];
    unsigned long frame;
    uint32_t data_bytes = 0;
    long remaining, frames, played = 0;
    int to_the_end = 0;
    FILE *file = NULL;
    struct wav_reader reader;
    struct progress shown;
    int i, status = 0;

    for (i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "-L") || !strcmp(argv[i], "--list-devices"))
            return cli_list_devices(1);
        if (!strcmp(argv[i], "-d") && i + 1 < argc)
            device = argv[++i];
        else if (!strcmp(argv[i], "-B") && i + 1 < argc && cli_number(argv[i + 1], 1, 10000000, &buffer_us))
            ++i;
        else if (!strcmp(argv[i], "-F") && i + 1 < argc && cli_number(argv[i + 1], 1, 10000000, &period_us))
            ++i;
        else if ((argv[i][0] == '-' && strcmp(argv[i], "-")) || path)
            return fail(EXIT_USAGE, kUsage, "");
        else
            path = argv[i];
    }
    cli_catch_signals();
    if (path) {
        const char *name = strcmp(path, "-") ? path : "standard input";
        file = strcmp(path, "-") ? fopen(path, "rb") : stdin;
        if (!file)
            return fail(1, "cannot open ", path);
        wav_open_reader(&reader, file);
        if (wav_read_header(&reader, &format, &data_bytes) < 0) {
            fprintf(stderr, "alsaaudio-play: %s is %s\n", name, reader.why);
            return 1;
        }
        if (format.channels < 1 || format.channels > 8 ||
            (format.bits != 8 && format.bits != 16 && format.bits != 24 && format.bits != 32)) {
            fprintf(stderr, "alsaaudio-play: %s has %lu-bit samples in %lu channels; 8, 16, 24 or "
                            "32 bits in 1 to 8 channels are played\n",
                    name, format.bits, format.channels);
            return 1;
        }
        frame = format.bits / 8 * format.channels;
        to_the_end = data_bytes == WAV_TO_THE_END;
        remaining = to_the_end ? -1 : (long)(data_bytes / frame);
    } else {
        frame = 4;
        remaining = (long)format.rate * 2;
    }

    if (!sound_setPlaybackBufferTime(buffer_us, period_us))
        return fail(EXIT_USAGE, kUsage, "");
    if (!sound_initPlayback(device))
        return fail(1, "cannot open device ", device);
    if (!sound_setupPlaybackDevice(format.rate, format.bits, format.channels)) {
        sound_exitPlayback();
        return fail(1, "cannot set up device ", device);
    }
    if (!file && sound_getPlaybackRate() != format.rate) {
        /* The tone is made at the rate the device settled on, so that it is 440 Hz. */
        format.rate = sound_getPlaybackRate();
        remaining = (long)format.rate * 2;
    }
    progress_start(&shown, "alsaaudio-play", format.rate, format.bits, format.channels,
                   to_the_end ? 0 : remaining);
    while ((remaining > 0 || to_the_end) && !cli_stop) {
        frames = (long)(sizeof block / frame);
        if (!to_the_end && frames > remaining)
            frames = remaining;
        if (file) {
            /* WAV's 8-bit samples are unsigned; the library plays signed ones. */
            long got = (long)fread(block, frame, (size_t)frames, file);
            if (cli_stop)
                break;
            if (format.bits == 8)
                for (long b = 0; b < got * (long)frame; ++b)
                    block[b] ^= 0x80;
            if (got < frames && !to_the_end)
                status = 1;  /* the data stop short of what the header says */
            if (got == 0)
                break;
            frames = got;
        } else {
            make_tone(block, frames, played, format.rate);
        }
        if (!sound_outputData(block, frames)) {
            if (cli_stop)
                break;
            sound_exitPlayback();
            return fail(1, "playback failed on ", device);
        }
        progress_update(&shown, block, frames);
        played += frames;
        remaining -= frames;
    }
    progress_end(&shown);
    if (cli_stop) {
        /* Stopped: what is queued is dropped, not played out. */
        sound_exitPlayback();
        fprintf(stderr, "alsaaudio-play: stopped by %s\n", cli_signal_name(cli_stop));
        return EXIT_SIGNALLED + cli_stop;
    }
    if (file && ferror(file)) {
        status = 1;
        fprintf(stderr, "alsaaudio-play: cannot read %s: %s\n", path, strerror(errno));
    } else if (status) {
        fprintf(stderr, "alsaaudio-play: %s is truncated: %ld of %lu data bytes were there\n",
                strcmp(path, "-") ? path : "standard input", played * (long)frame,
                (unsigned long)data_bytes);
    }
    /* The close does not drain: let the queued end of the sound play first. */
    if (!sound_drainPlayback())
        status = 1;
    sound_exitPlayback();
    if (file && file != stdin)
        fclose(file);
    return status;
}
