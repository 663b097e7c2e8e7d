/* SPDX-License-Identifier: MIT */
/* What the two tools share: strict numbers, the signals that end them early,
 * and the library's lines kept off a standard output that carries sound. */
#ifndef EXAMPLES_CLI_H
#define EXAMPLES_CLI_H

#include "alsaaudio.h"
#include "cards.h"

#include <errno.h>
#include <getopt.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* The exit statuses the man pages give. */
enum { EXIT_USAGE = 2, EXIT_SIGNALLED = 128 };

/* A whole decimal number from lo to hi, and nothing else: no sign, no blank,
 * no trailing text, no wrap past the range. */
static inline int cli_number(const char *text, unsigned long lo, unsigned long hi,
                             unsigned long *value) {
    char *end;
    if (text[0] < '0' || text[0] > '9')
        return 0;
    errno = 0;
    *value = strtoul(text, &end, 10);
    return errno == 0 && *end == '\0' && *value >= lo && *value <= hi;
}

/* A finite number of seconds, more than 0 and at most `most`. */
static inline int cli_seconds(const char *text, double most, double *value) {
    char *end;
    if (text[0] == '\0' || text[0] == ' ' || text[0] == '-' || text[0] == '+')
        return 0;
    errno = 0;
    *value = strtod(text, &end);
    return errno == 0 && *end == '\0' && isfinite(*value) && *value > 0 && *value <= most;
}

/* The signal that asks the tool to stop, once one has come. */
static volatile sig_atomic_t cli_stop = 0;

static void cli_on_signal(int signo) {
    cli_stop = signo;
}

/* SIGINT and SIGTERM end the sound early, whatever the shell left them at (a
 * background job's SIGINT is ignored); a reader that goes away shows as a
 * failed write rather than ending the process. */
static inline void cli_catch_signals(void) {
    struct sigaction on;
    memset(&on, 0, sizeof on);
    on.sa_handler = cli_on_signal;
    sigemptyset(&on.sa_mask);
    sigaction(SIGINT, &on, NULL);
    sigaction(SIGTERM, &on, NULL);
    signal(SIGPIPE, SIG_IGN);
}

static inline const char *cli_signal_name(int signo) {
    return signo == SIGINT ? "SIGINT" : signo == SIGTERM ? "SIGTERM" : "a signal";
}

static void cli_to_stderr(void *user, int level, const char *line) {
    (void)user;
    (void)level;
    fputs(line, stderr);
}

/* Sends the library's lines to standard error, for a tool whose standard
 * output carries the sound. */
static inline void cli_lines_to_stderr(void) {
    sound_setMessageHandler(cli_to_stderr, NULL);
}

/* Lists the real devices of a direction as aplay -L does: each name on a
 * line of its own, its description indented below it; the library's lines
 * go to standard error. */
static inline int cli_list_devices(int playback) {
    unsigned long n = playback ? sound_listPlaybackDevices() : sound_listRecordDevices();
    unsigned long i;
    char text[1024];
    for (i = 0; i < n; ++i) {
        (playback ? sound_getListedPlaybackDeviceName : sound_getListedRecordDeviceName)(
            i, text, sizeof text);
        printf("%s\n", text);
        (playback ? sound_getListedPlaybackDeviceDescription : sound_getListedRecordDeviceDescription)(
            i, text, sizeof text);
        printf("    %s\n", text);
    }
    return fflush(stdout) == 0 ? 0 : 1;
}

/* The tool's name in its lines, set by main. */
static const char *cli_tool = "alsaaudio";

/* A number for an option, from lo to hi; otherwise a line that says what was
 * wrong and what is allowed ("rate 0 is out of range 1..1000000"), and 0. */
static inline int cli_option_number(const char *what, const char *text, unsigned long lo,
                                    unsigned long hi, unsigned long *value) {
    if (cli_number(text, lo, hi, value))
        return 1;
    fprintf(stderr, "%s: %s %s is out of range %lu..%lu\n", cli_tool, what, text, lo, hi);
    return 0;
}

static void cli_failures_only(void *user, int level, const char *line) {
    (void)user;
    if (level != SOUND_MESSAGE_PROGRESS)
        fputs(line, stderr);
}

/* For -q: nothing but failures, on standard error. */
static inline void cli_quiet(void) {
    sound_setMessageHandler(cli_failures_only, NULL);
}

static inline int cli_version(void) {
    printf("%s (alsaaudio) %d.%d.%d\n", cli_tool, ALSAAUDIO_VERSION_MAJOR, ALSAAUDIO_VERSION_MINOR,
           ALSAAUDIO_VERSION_PATCH);
    return fflush(stdout) == 0 ? 0 : 1;
}

/* What the device settled on, for -v. */
static inline void cli_settled(unsigned long rate, unsigned long buffer, unsigned long period) {
    fprintf(stderr, "%s: %lu Hz, a buffer of %lu frames, periods of %lu frames\n", cli_tool, rate,
            buffer, period);
}

/* A refusal: what was wrong (where `why` says it), then the usage; the
 * status for bad arguments. */
static inline int cli_usage(const char *why, const char *usage) {
    if (why)
        fprintf(stderr, "%s: %s\n", cli_tool, why);
    fputs(usage, stderr);
    return EXIT_USAGE;
}

/* What the options both tools take set. */
struct cli_common {
    unsigned long buffer_us, period_us;
    int quiet, verbose;
    double reconnect;  /* seconds to wait for a sound server that went away; 0: none */
};

/* --reconnect, a long option only (aplay has none). */
enum { CLI_RECONNECT = 256 };

/* Takes an option both tools share (-B, -F, -l, -L, -q, -v, --reconnect, --help, --version,
 * and getopt's complaints, ':' and '?'): -1 where the tool goes on, or the
 * status it exits with. */
static inline int cli_common_option(int option, char **argv, int playback, const char *usage,
                                    const char *options, struct cli_common *c) {
    char why[64];
    switch (option) {
    case 'B':
        return cli_option_number("buffer time", optarg, 1, 10000000, &c->buffer_us)
                   ? -1 : cli_usage(NULL, usage);
    case 'F':
        return cli_option_number("period time", optarg, 1, 10000000, &c->period_us)
                   ? -1 : cli_usage(NULL, usage);
    case CLI_RECONNECT:
        return cli_seconds(optarg, 600, &c->reconnect)
                   ? -1 : cli_usage("--reconnect takes seconds, more than 0 and 600 at most", usage);
    case 'L': return cli_list_devices(playback);
    case 'l':
        cli_list_cards(playback ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE, cli_tool,
                       stdout, stderr);
        return fflush(stdout) == 0 ? 0 : 1;
    case 'q': c->quiet = 1; return -1;
    case 'v': c->verbose = 1; return -1;
    case 'h':
        fputs(usage, stdout);
        fputs(options, stdout);
        return fflush(stdout) == 0 ? 0 : 1;
    case 'V': return cli_version();
    case ':':
        snprintf(why, sizeof why, "%s needs a value", argv[optind - 1]);
        return cli_usage(why, usage);
    default:
        snprintf(why, sizeof why, "unknown option %s", argv[optind - 1]);
        return cli_usage(why, usage);
    }
}

/* The buffer a tool asks for, as aplay and arecord ask for theirs: with
 * neither -B nor -F, 500 ms in periods of 125 ms; a period chosen alone (-F)
 * gets 500 ms, the longest most devices take (the device settles on its
 * nearest), and two periods at least. */
static inline void cli_buffer_for_period(struct cli_common *c) {
    if (!c->buffer_us && !c->period_us) {
        /* aplay's and arecord's own shape: the library's (43 ms in periods of
         * 1.3 ms) would wake the tool some eighteen times as often. */
        c->buffer_us = 500000;
        c->period_us = 125000;
    } else if (c->period_us && !c->buffer_us) {
        c->buffer_us = c->period_us * 2 > 500000 ? c->period_us * 2 : 500000;
    }
}

/* Frames a transfer moves at most: a period of the buffer the user chose
 * (-B, -F), which the library moves in one device transfer, so that the tool
 * wakes once a period; else 50 ms of sound. Either way a signal ends the tool
 * within about that long (the library's transfer goes on through a signal,
 * and its frames are kept). */
static inline long cli_chunk_frames(const struct cli_common *c, unsigned long rate,
                                    unsigned long period, long room) {
    long frames = (long)(rate / 20) > 0 ? (long)(rate / 20) : 1;
    if ((c->buffer_us || c->period_us) && period > 0)
        frames = (long)period;
    return frames < room ? frames : room;
}

/* arecord's and aplay's names of the sample formats, and their two presets. */
struct cli_format {
    const char *name;
    unsigned long bits, rate, channels;  /* rate and channels 0: as given */
    int floating;
};

static inline const struct cli_format *cli_find_format(const struct cli_format *formats, size_t n,
                                                       const char *name) {
    for (size_t i = 0; i < n; ++i)
        if (!strcasecmp(name, formats[i].name))
            return &formats[i];
    return NULL;
}

/* How aplay names a sample format and a channel count: "Signed 16 bit Little
 * Endian", "Stereo". */
static inline const char *cli_format_description(unsigned long bits, int floating) {
    if (floating)
        return bits == 64 ? "Float 64 bit Little Endian" : "Float 32 bit Little Endian";
    switch (bits) {
    case 8: return "Unsigned 8 bit";
    case 16: return "Signed 16 bit Little Endian";
    case 24: return "Signed 24 bit Little Endian in 3bytes";
    default: return "Signed 32 bit Little Endian";
    }
}

static inline void cli_channels_description(unsigned long channels, char *text, size_t size) {
    if (channels == 1)
        snprintf(text, size, "Mono");
    else if (channels == 2)
        snprintf(text, size, "Stereo");
    else
        snprintf(text, size, "Channels %lu", channels);
}

/* Reorders the channels of `frames` frames in place: channel c takes what
 * channel from[c] held (8 channels at most). */
static inline void cli_reorder(unsigned char *block, long frames, unsigned long channels,
                               unsigned long sample_bytes, const unsigned long *from) {
    unsigned char frame[8 * 8];
    const unsigned long bytes = channels * sample_bytes;
    for (long f = 0; f < frames; ++f) {
        unsigned char *at = block + (unsigned long)f * bytes;
        memcpy(frame, at, bytes);
        for (unsigned long c = 0; c < channels; ++c)
            memcpy(at + c * sample_bytes, frame + from[c] * sample_bytes, sample_bytes);
    }
}

/* The device's speakers of the set-up direction, for 1 to 8 channels. */
static inline void cli_device_speakers(int playback, unsigned long channels, unsigned long *speakers) {
    for (unsigned long c = 0; c < channels; ++c)
        speakers[c] = playback ? sound_getPlaybackChannelPosition(c) : sound_getRecordChannelPosition(c);
}

/* Where each of `channels` speakers is among `among`: 1 with `at` filled
 * where every one is there once, else 0. */
static inline int cli_match_speakers(const unsigned long *speakers, const unsigned long *among,
                                     unsigned long channels, unsigned long *at) {
    for (unsigned long c = 0; c < channels; ++c) {
        unsigned long found = channels;
        for (unsigned long j = 0; j < channels; ++j)
            if (among[j] == speakers[c] && speakers[c] != SOUND_CHANNEL_UNKNOWN)
                found = found == channels ? j : channels + 1;
        if (found >= channels)
            return 0;
        at[c] = found;
    }
    return 1;
}

/* A buffer the device cannot run, refused before it is opened. */
static inline int cli_buffer_runs(const struct cli_common *c) {
    if (c->period_us && c->buffer_us && c->buffer_us / 2 < c->period_us) {
        fprintf(stderr, "%s: a buffer of %lu us holds two periods of %lu us at least\n", cli_tool,
                c->buffer_us, c->period_us);
        return 0;
    }
    return 1;
}

#endif
