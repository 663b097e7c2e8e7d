/* SPDX-License-Identifier: MIT */
/* Plays WAV files or raw data in a row, or standard input where no file is
 * named, on an ALSA device ("default" unless -D names another), as aplay
 * does.
 *   usage: alsaaudio-play [-D DEVICE] [-t raw|wav] [-f FORMAT] [-r RATE] [-c CHANNELS]
 *                         [-d SECONDS] [-B BUFFER_US] [-F PERIOD_US] [--reconnect SECS]
 *                         [-q] [-v] [FILE...|-]
 *          alsaaudio-play -l | -L | --help | --version */
#include "alsaaudio.h"
#include "cli.h"
#include "progress.h"
#include "wav.h"

#include <math.h>
#include <stdlib.h>

static const char kUsage[] =
    "usage: alsaaudio-play [-D DEVICE] [-t raw|wav] [-f FORMAT] [-r RATE] [-c CHANNELS]\n"
    "                      [-d SECONDS] [-B BUFFER_US] [-F PERIOD_US] [--reconnect SECS]\n"
    "                      [-q] [-v] [FILE...|-]\n"
    "       alsaaudio-play -l | -L | --help | --version\n";

static const char kOptions[] =
    "Plays WAV files or raw data in a row; standard input (-) where none is named.\n"
    "  -D, --device=DEVICE     the ALSA PCM device; default unless given\n"
    "  -t, --file-type=TYPE    raw or wav; a WAV header where there is one unless given\n"
    "  -f, --format=FORMAT     raw data's samples: U8 (the default), S16_LE, S24_3LE,\n"
    "                          S32_LE, FLOAT_LE, FLOAT64_LE, cd (S16_LE, 44100 Hz,\n"
    "                          stereo) or dat (S16_LE, 48000 Hz, stereo)\n"
    "  -r, --rate=RATE         raw data's rate in Hz, 1..1000000; 8000 unless given\n"
    "  -c, --channels=CHANNELS raw data's channels, 1..8; 1 unless given\n"
    "  -d, --duration=SECONDS  stop each file after that long\n"
    "  -B, --buffer-time=US    the buffer in microseconds, 1..10000000\n"
    "  -F, --period-time=US    the period in microseconds, 1..10000000\n"
    "  -l, --list              list the sound cards and their PCM devices, as aplay -l\n"
    "  -L, --list-devices      list the devices to play on\n"
    "      --reconnect=SECS  wait up to SECS (600 at most) for a sound server that\n"
    "                        goes away, and go on: the rest plays there\n"
    "  -q, --quiet             print nothing but failures\n"
    "  -v, --verbose           print the rate, buffer and period the device settled on\n"
    "      --help              print this and exit\n"
    "      --version           print the version and exit\n";

static int fail(int status, const char *message, const char *detail) {
    fprintf(stderr, "alsaaudio-play: %s%s\n", message, detail);
    return status;
}

/* The frames of a file the listener has heard: of the `played` frames written
 * for it, after the `before` frames that the same setup played first. */
static long heard_of(long played, long before) {
    uint64_t heard = 0;
    if (!sound_getPlaybackPosition(&heard, NULL) || heard <= (uint64_t)before)
        return 0;
    return heard - (uint64_t)before < (uint64_t)played ? (long)(heard - (uint64_t)before) : played;
}

/* aplay's names of the formats it plays as raw data. */
static const struct cli_format kFormats[] = {
    {"U8", 8, 0, 0, 0},        {"S16_LE", 16, 0, 0, 0},      {"S24_3LE", 24, 0, 0, 0},
    {"S32_LE", 32, 0, 0, 0},   {"FLOAT_LE", 32, 0, 0, 1},    {"FLOAT64_LE", 64, 0, 0, 1},
    {"cd", 16, 44100, 2, 0},   {"dat", 16, 48000, 2, 0},
};

/* Reads up to `frames` frames into `block`: first the bytes read ahead to
 * tell raw data from a WAV header, then the file. A partial frame at the
 * end is no frame. */
static long read_frames(FILE *file, unsigned char *lead, size_t *lead_bytes, unsigned char *block,
                        unsigned long frame, long frames) {
    const size_t wanted = (size_t)frames * frame;
    size_t have = *lead_bytes < wanted ? *lead_bytes : wanted;
    memcpy(block, lead, have);
    memmove(lead, lead + have, *lead_bytes - have);
    *lead_bytes -= have;
    have += fread(block + have, 1, wanted - have, file);
    return (long)(have / frame);
}

static int usage(const char *why) {
    return cli_usage(why, kUsage);
}

/* The little-endian IEEE float sample at `p`, of 4 or 8 bytes. */
static double float_sample(const unsigned char *p, unsigned long bytes) {
    uint64_t raw = 0;
    for (unsigned long b = 0; b < bytes; ++b)
        raw |= (uint64_t)p[b] << (8 * b);
    if (bytes == 4) {
        uint32_t bits32 = (uint32_t)raw;
        float f;
        memcpy(&f, &bits32, sizeof f);
        return f;
    }
    double d;
    memcpy(&d, &raw, sizeof d);
    return d;
}

/* Float samples, 32 or 64 bits little-endian as a WAV holds them, as the
 * native 32-bit floats of the library's float setup. In place: they are no
 * wider. */
static void to_native_floats(unsigned char *block, long samples, unsigned long from_bytes) {
    for (long i = 0; i < samples; ++i) {
        const float f = (float)float_sample(block + (unsigned long)i * from_bytes, from_bytes);
        memcpy(block + (unsigned long)i * sizeof f, &f, sizeof f);
    }
}

/* Sets the device up for `format`; float sound goes through the float
 * setup, which makes every sample safe (NaN is silence, beyond full scale
 * clipped) and converts for a device that takes no floats. `*bits` is what
 * was set up. */
static int set_up(const struct wav_format *format, unsigned long *bits) {
    if (format->floating) {
        *bits = 32;
        return sound_setupPlaybackDeviceFloat(format->rate, format->channels);
    }
    *bits = format->bits;
    return sound_setupPlaybackDevice(format->rate, format->bits, format->channels);
}

int main(int argc, char **argv) {
    static const struct option kLong[] = {
        {"device", required_argument, NULL, 'D'},  {"buffer-time", required_argument, NULL, 'B'},
        {"period-time", required_argument, NULL, 'F'}, {"list-devices", no_argument, NULL, 'L'},
        {"list", no_argument, NULL, 'l'},
        {"reconnect", required_argument, NULL, CLI_RECONNECT},
        {"file-type", required_argument, NULL, 't'}, {"format", required_argument, NULL, 'f'},
        {"rate", required_argument, NULL, 'r'},    {"channels", required_argument, NULL, 'c'},
        {"duration", required_argument, NULL, 'd'},
        {"quiet", no_argument, NULL, 'q'},         {"verbose", no_argument, NULL, 'v'},
        {"help", no_argument, NULL, 'h'},          {"version", no_argument, NULL, 'V'},
        {NULL, 0, NULL, 0}};
    const char *device = "default";
    unsigned long bits = 0, raw_rate = 0, raw_channels = 0;
    const struct cli_format *raw_format = NULL;
    enum { AS_FOUND, RAW, WAV } type = AS_FOUND;
    double seconds = 0;
    struct cli_common common = {0, 0, 0, 0, 0};
    struct wav_format format = {48000, 16, 2, 0, 0}, set = {0, 0, 0, 0, 0};
    unsigned char block[4096 * 8 * 2];
    int option, status = 0, files, f, drained = 0;
    long written_before = 0;  /* frames the files before this one wrote since the setup */

    cli_tool = "alsaaudio-play";
    opterr = 0;
    while ((option = getopt_long(argc, argv, ":D:t:f:r:c:d:B:F:Llqv", kLong, NULL)) != -1) {
        switch (option) {
        case 'D': device = optarg; break;
        case 't':
            if (!strcasecmp(optarg, "raw"))
                type = RAW;
            else if (!strcasecmp(optarg, "wav"))
                type = WAV;
            else {
                fprintf(stderr, "alsaaudio-play: file type %s is not raw or wav\n", optarg);
                return usage(NULL);
            }
            break;
        case 'f':
            raw_format = cli_find_format(kFormats, sizeof kFormats / sizeof kFormats[0], optarg);
            if (!raw_format) {
                fprintf(stderr, "alsaaudio-play: format %s is not one of U8, S16_LE, S24_3LE, "
                                "S32_LE, FLOAT_LE, FLOAT64_LE, cd, dat\n", optarg);
                return usage(NULL);
            }
            break;
        case 'r':
            if (!cli_option_number("rate", optarg, 1, 1000000, &raw_rate))
                return usage(NULL);
            break;
        case 'c':
            if (!cli_option_number("channel count", optarg, 1, 8, &raw_channels))
                return usage(NULL);
            break;
        case 'd':
            if (!cli_seconds(optarg, 86400, &seconds))
                return usage("-d takes the duration in seconds, more than 0; the device is -D");
            break;
        default: {
            const int exit_status = cli_common_option(option, argv, 1, kUsage, kOptions, &common);
            if (exit_status >= 0)
                return exit_status;
        }
        }
    }
    const int raw_given = raw_format || raw_rate || raw_channels;
    cli_buffer_for_period(&common);
    if (!cli_buffer_runs(&common))
        return usage(NULL);
    /* Standard input where no file is named, as aplay reads it. */
    static char *const kStandardInput[] = {"-"};
    files = argc - optind;
    char *const *paths = files ? argv + optind : kStandardInput;
    if (!files)
        files = 1;
    cli_catch_signals();
    if (common.quiet)
        cli_quiet();
    if (!sound_setPlaybackBufferTime(common.buffer_us, common.period_us))
        return usage(NULL);
    if (!sound_setPlaybackReconnect((unsigned long)(common.reconnect * 1000 + 0.5)))
        return usage(NULL);
    if (!sound_initPlayback(device))
        return fail(1, "cannot open device ", device);

    /* Each file in turn: a new setup where the format changes, after the
     * last one has played out. */
    for (f = 0; f < files && !cli_stop && status == 0; ++f) {
        const char *path = paths[f];
        const char *name = strcmp(path, "-") ? path : "standard input";
        FILE *file = NULL;
        struct wav_reader reader;
        struct progress shown;
        uint32_t data_bytes = 0;
        unsigned long frame;
        unsigned char lead[12];
        size_t lead_bytes = 0;
        long remaining, frames, played = 0;
        int to_the_end = 0, short_data = 0, is_wav = 0;

        format = (struct wav_format){48000, 16, 2, 0, 0};
        {
            file = strcmp(path, "-") ? fopen(path, "rb") : stdin;
            if (!file) {
                fprintf(stderr, "alsaaudio-play: cannot open %s: %s\n", path, strerror(errno));
                status = 1;
                break;
            }
            wav_open_reader(&reader, file);
            /* Read ahead, not sought: a pipe gives its bytes once. */
            if (type != RAW)
                lead_bytes = fread(lead, 1, sizeof lead, file);
            is_wav = type == WAV || (type == AS_FOUND && wav_is_riff(lead, lead_bytes));
            if (is_wav && wav_read_header_after(&reader, lead, &format, &data_bytes) < 0) {
                fprintf(stderr, "alsaaudio-play: %s is %s\n", name,
                        lead_bytes < sizeof lead ? "not a WAV file" : reader.why);
                status = 1;
            } else if (!is_wav) {
                /* Raw data, as aplay takes it: U8, 8000 Hz, mono unless told. */
                const struct cli_format *raw = raw_format ? raw_format : &kFormats[0];
                format.bits = raw->bits;
                format.floating = raw->floating;
                format.rate = raw_rate ? raw_rate : raw->rate ? raw->rate : 8000;
                format.channels = raw_channels ? raw_channels : raw->channels ? raw->channels : 1;
                data_bytes = WAV_TO_THE_END;
            } else if (format.channels < 1 || format.channels > 8 ||
                       (format.floating ? format.bits != 32 && format.bits != 64
                                        : format.bits != 8 && format.bits != 16 &&
                                              format.bits != 24 && format.bits != 32)) {
                fprintf(stderr, "alsaaudio-play: %s has %lu-bit %s samples in %lu channels; 8, 16, "
                                "24 or 32-bit integer or 32 or 64-bit float samples in 1 to 8 "
                                "channels are played\n",
                        name, format.bits, format.floating ? "float" : "integer", format.channels);
                status = 1;
            }
            if (status) {
                if (file != stdin)
                    fclose(file);
                break;
            }
            if (is_wav)
                lead_bytes = 0;  /* the header's, not sound */
            /* As aplay: a WAV file plays by its header, whatever the flags for
             * raw data say, with a word where they say otherwise. */
            if (is_wav && raw_given &&
                ((raw_format && (raw_format->bits != format.bits || raw_format->floating != format.floating ||
                                 (raw_format->rate && raw_format->rate != format.rate) ||
                                 (raw_format->channels && raw_format->channels != format.channels))) ||
                 (raw_rate && raw_rate != format.rate) || (raw_channels && raw_channels != format.channels)))
                fprintf(stderr, "alsaaudio-play: Warning: %s is a WAV file: it plays as its header says "
                                "(%s, %lu Hz, %lu channels), not as -f, -r and -c say\n",
                        name, cli_format_description(format.bits, format.floating), format.rate,
                        format.channels);
        }
        frame = format.bits / 8 * format.channels;
        to_the_end = data_bytes == WAV_TO_THE_END;
        remaining = to_the_end ? -1 : (long)(data_bytes / frame);
        if (seconds > 0) {
            const long most = (long)(seconds * (double)format.rate);
            if (to_the_end || remaining > most)
                remaining = most > 0 ? most : 1;
            to_the_end = 0;
        }
        if (!common.quiet) {
            char channels_text[32];
            cli_channels_description(format.channels, channels_text, sizeof channels_text);
            fprintf(stderr, "Playing %s '%s' : %s, Rate %lu Hz, %s\n", is_wav ? "WAVE" : "raw data",
                    strcmp(path, "-") ? path : "stdin",
                    cli_format_description(format.bits, format.floating), format.rate, channels_text);
        }

        if (format.rate != set.rate || format.bits != set.bits || format.channels != set.channels ||
            format.floating != set.floating) {
            if (set.rate && !sound_drainPlayback())
                status = 1;
            if (!set_up(&format, &bits)) {
                sound_exitPlayback();
                if (file != stdin)
                    fclose(file);
                return fail(1, "cannot set up device ", device);
            }
            set = format;
            written_before = 0;
            if (common.verbose)
                cli_settled(sound_getPlaybackRate(), sound_getPlaybackBufferSize(),
                            sound_getPlaybackPeriodSize());
        }
        if (sound_getPlaybackRate() != format.rate) {
            /* As aplay warns, also under -q: the sound plays at another speed. */
            fprintf(stderr, "alsaaudio-play: Warning: rate is not accurate (requested = %luHz, "
                            "got = %luHz)\n", format.rate, sound_getPlaybackRate());
        }
        /* A WAV file's speakers in the device's order (3 to 8 channels), where
         * every one of the device's is in the file. */
        unsigned long from[8];
        int remap = 0;
        if (is_wav && format.channels >= 3 && format.channels <= 8) {
            unsigned long file_speakers[8], device_speakers[8];
            cli_device_speakers(1, format.channels, device_speakers);
            remap = wav_mask_speakers(format.mask, format.channels, file_speakers) &&
                    cli_match_speakers(device_speakers, file_speakers, format.channels, from);
        }
        progress_start(&shown, "alsaaudio-play", format.rate, bits, format.channels,
                       to_the_end ? 0 : remaining);
        shown.quiet = common.quiet;
        shown.floating = format.floating;
        while ((remaining > 0 || to_the_end) && !cli_stop) {
            frames = cli_chunk_frames(&common, format.rate, sound_getPlaybackPeriodSize(),
                                      (long)(sizeof block / 2 / frame));
            if (!to_the_end && frames > remaining)
                frames = remaining;
            {
                long got = read_frames(file, lead, &lead_bytes, block, frame, frames);
                if (cli_stop)
                    break;
                /* WAV's 8-bit samples are unsigned; the library plays signed ones. */
                if (format.bits == 8)
                    for (long b = 0; b < got * (long)frame; ++b)
                        block[b] ^= 0x80;
                if (format.floating)
                    to_native_floats(block, got * (long)format.channels, format.bits / 8);
                if (remap)
                    cli_reorder(block, got, format.channels, format.floating ? 4 : format.bits / 8, from);
                if (got < frames && !to_the_end && data_bytes != WAV_TO_THE_END)
                    short_data = 1;  /* the data stop short of what the header says */
                if (got == 0)
                    break;
                frames = got;
            }
            if (!sound_outputData(block, frames)) {
                if (cli_stop)
                    break;
                sound_exitPlayback();
                return fail(1, "playback failed on ", device);
            }
            played += frames;
            remaining -= frames;
            progress_update(&shown, block, frames, heard_of(played, written_before));
        }
        written_before += played;
        /* The last file ends when it has been heard, which the drain waits
         * for: its last line says so. */
        if (!cli_stop && status == 0 && f + 1 == files) {
            drained = 1;
            if (!sound_drainPlayback())
                status = 1;
            shown.done = heard_of(played, written_before - played);
        }
        progress_end(&shown);
        if (ferror(file)) {
            status = 1;
            fprintf(stderr, "alsaaudio-play: cannot read %s: %s\n", name, strerror(errno));
        } else if (short_data) {
            status = 1;
            fprintf(stderr, "alsaaudio-play: %s is truncated: %ld of %lu data bytes were there\n",
                    name, played * (long)frame, (unsigned long)data_bytes);
        }
        if (file != stdin)
            fclose(file);
    }
    if (cli_stop) {
        /* Stopped: what is queued is dropped, not played out. */
        sound_exitPlayback();
        fprintf(stderr, "alsaaudio-play: stopped by %s\n", cli_signal_name(cli_stop));
        return EXIT_SIGNALLED + cli_stop;
    }
    /* The close does not drain: let the queued end of the sound play first. */
    if (set.rate && !drained && !sound_drainPlayback())
        status = 1;
    sound_exitPlayback();
    return status;
}
