/* SPDX-License-Identifier: MIT */
/* Records sound from an ALSA device ("default" unless -D names another) into
 * a WAV file (or raw data, -t raw), or to standard output where no file is
 * named, for -d seconds or until SIGINT or SIGTERM, as arecord does.
 *   usage: alsaaudio-record [-D DEVICE] [-t wav|raw] [-d SECONDS] [-r RATE] [-c CHANNELS]
 *                           [-f FORMAT] [-B BUFFER_US] [-F PERIOD_US] [--reconnect SECS]
 *                           [-q] [-v] [FILE|-]
 *          alsaaudio-record -l | -L | --help | --version */
#include "alsaaudio.h"
#include "cli.h"
#include "progress.h"
#include "wav.h"

#include <fcntl.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

static const char kUsage[] =
    "usage: alsaaudio-record [-D DEVICE] [-t wav|raw] [-d SECONDS] [-r RATE] [-c CHANNELS]\n"
    "                        [-f FORMAT] [-B BUFFER_US] [-F PERIOD_US] [--reconnect SECS]\n"
    "                        [-q] [-v] [FILE|-]\n"
    "       alsaaudio-record -l | -L | --help | --version\n";

static const char kOptions[] =
    "Records from an ALSA device into a WAV file (standard output, -, where none\n"
    "is named), for SECONDS or until SIGINT or SIGTERM.\n"
    "  -D, --device=DEVICE      the ALSA PCM device; default unless given\n"
    "  -t, --file-type=TYPE     wav (the default) or raw: the samples alone\n"
    "  -d, --duration=SECONDS   how long to record; until a signal unless given\n"
    "  -r, --rate=RATE          the rate in Hz, 1..1000000; 48000 unless given\n"
    "  -c, --channels=CHANNELS  1..8; 2 unless given\n"
    "  -f, --format=FORMAT      U8, S16_LE (the default), S24_3LE, S32_LE, FLOAT_LE,\n"
    "                           cd (S16_LE, 44100 Hz, stereo) or dat (S16_LE, 48000 Hz,\n"
    "                           stereo)\n"
    "  -B, --buffer-time=US     the buffer in microseconds, 1..10000000\n"
    "  -F, --period-time=US     the period in microseconds, 1..10000000\n"
    "  -l, --list               list the sound cards and their PCM devices, as arecord -l\n"
    "  -L, --list-devices       list the devices to record from\n"
    "      --reconnect=SECS   wait up to SECS (600 at most) for a sound server that\n"
    "                         goes away, and go on: the recording goes on there\n"
    "  -q, --quiet              print nothing but failures\n"
    "  -v, --verbose            print the rate, buffer and period the device settled on\n"
    "      --help               print this and exit\n"
    "      --version            print the version and exit\n";

static const char kDurationIsD[] = "-d takes the duration in seconds; the device is -D";

/* arecord's names of the formats the library records, and its two presets. */
static const struct cli_format kFormats[] = {
    {"U8", 8, 0, 0, 0},      {"S16_LE", 16, 0, 0, 0}, {"S24_3LE", 24, 0, 0, 0},
    {"S32_LE", 32, 0, 0, 0}, {"FLOAT_LE", 32, 0, 0, 1}, {"cd", 16, 44100, 2, 0},
    {"dat", 16, 48000, 2, 0},
};

static int usage(const char *why) {
    return cli_usage(why, kUsage);
}

static int fail(int status, const char *message, const char *detail) {
    fprintf(stderr, "alsaaudio-record: %s%s\n", message, detail);
    return status;
}

/* Where the recording goes. A regular file (or a new one) is written under a
 * temporary name in its folder, which replaces it only once there is something
 * to keep, so that a recording that fails leaves the file as it was; standard
 * output, a pipe or a device is written as it is. */
struct output {
    const char *path;  /* as given */
    char *temporary;   /* the file being written, or NULL */
    FILE *file;
    int seekable;
};

/* Whether the recording goes to standard output ("-", or /dev/stdout). */
static int goes_to_stdout(const char *path) {
    struct stat a, b;
    return !strcmp(path, "-") || (stat(path, &a) == 0 && fstat(1, &b) == 0 &&
                                  a.st_dev == b.st_dev && a.st_ino == b.st_ino);
}

static int open_output(struct output *o, const char *path) {
    struct stat st;
    o->path = path;
    o->temporary = NULL;
    if (!strcmp(path, "-")) {
        o->file = stdout;
    } else if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        o->file = fopen(path, "wb");
    } else {
        const char *slash = strrchr(path, '/');
        size_t folder = slash ? (size_t)(slash - path) + 1 : 0;
        mode_t mask = umask(0);
        int fd;
        umask(mask);
        o->temporary = malloc(strlen(path) + 16);
        if (!o->temporary)
            return -1;
        sprintf(o->temporary, "%.*s.%s.XXXXXX", (int)folder, path, path + folder);
        fd = mkstemp(o->temporary);
        if (fd < 0 || fchmod(fd, 0666 & ~mask) < 0 || !(o->file = fdopen(fd, "wb"))) {
            if (fd >= 0) {
                close(fd);
                unlink(o->temporary);
            }
            free(o->temporary);
            o->temporary = NULL;
            return -1;
        }
    }
    if (!o->file)
        return -1;
    o->seekable = fseek(o->file, 0, SEEK_CUR) == 0;
    return 0;
}

/* Ends the output: with the header (where there is one: `format`) made true
 * where the file can seek, and the temporary file put in the place of FILE;
 * or, with nothing to keep, gone. */
static int close_output(struct output *o, const struct wav_format *format, uint64_t data_bytes,
                        int keep) {
    int ok = 1;
    if (keep && o->seekable && format != NULL)
        ok = fseek(o->file, 0, SEEK_SET) == 0 && wav_write_header(o->file, format, data_bytes) == 0;
    ok = fflush(o->file) == 0 && ok;
    if (o->temporary)
        ok = fsync(fileno(o->file)) == 0 && ok;
    if (o->file != stdout)
        ok = fclose(o->file) == 0 && ok;
    if (o->temporary) {
        if (keep && ok)
            ok = rename(o->temporary, o->path) == 0;
        if (!keep || !ok)
            unlink(o->temporary);
    }
    return ok;
}

int main(int argc, char **argv) {
    static const struct option kLong[] = {
        {"device", required_argument, NULL, 'D'},   {"duration", required_argument, NULL, 'd'},
        {"file-type", required_argument, NULL, 't'},
        {"rate", required_argument, NULL, 'r'},     {"channels", required_argument, NULL, 'c'},
        {"format", required_argument, NULL, 'f'},   {"buffer-time", required_argument, NULL, 'B'},
        {"period-time", required_argument, NULL, 'F'}, {"list-devices", no_argument, NULL, 'L'},
        {"list", no_argument, NULL, 'l'},
        {"reconnect", required_argument, NULL, CLI_RECONNECT},
        {"quiet", no_argument, NULL, 'q'},          {"verbose", no_argument, NULL, 'v'},
        {"help", no_argument, NULL, 'h'},           {"version", no_argument, NULL, 'V'},
        {NULL, 0, NULL, 0}};
    const char *device = "default", *path = NULL;
    unsigned long rate = 0, channels = 0;
    struct cli_common common = {0, 0, 0, 0, 0};
    const struct cli_format *named = &kFormats[1];
    struct wav_format format = {48000, 16, 2, 0, 0};
    unsigned char block[4096 * 4 * 8];
    long frame, frames;
    uint64_t remaining, recorded = 0, most;
    double seconds = 0;
    int until_signal = 1, option, failed = 0, raw = 0;
    struct output out;
    struct progress shown;

    cli_tool = "alsaaudio-record";
    opterr = 0;
    while ((option = getopt_long(argc, argv, ":D:t:d:r:c:f:B:F:Llqv", kLong, NULL)) != -1) {
        switch (option) {
        case 'D': device = optarg; break;
        case 't':
            if (!strcasecmp(optarg, "raw"))
                raw = 1;
            else if (strcasecmp(optarg, "wav")) {
                fprintf(stderr, "alsaaudio-record: file type %s is not wav or raw\n", optarg);
                return usage(NULL);
            }
            break;
        case 'd':
            if (!cli_seconds(optarg, 86400, &seconds))
                return usage(kDurationIsD);
            until_signal = 0;
            break;
        case 'r':
            if (!cli_option_number("rate", optarg, 1, 1000000, &rate))
                return usage(NULL);
            break;
        case 'c':
            if (!cli_option_number("channels", optarg, 1, 8, &channels))
                return usage(NULL);
            break;
        case 'f': {
            named = cli_find_format(kFormats, sizeof kFormats / sizeof kFormats[0], optarg);
            if (!named) {
                fprintf(stderr, "alsaaudio-record: format %s is not one of U8, S16_LE, S24_3LE, "
                                "S32_LE, FLOAT_LE, cd, dat\n", optarg);
                return usage(NULL);
            }
            break;
        }
        default: {
            const int exit_status = cli_common_option(option, argv, 0, kUsage, kOptions, &common);
            if (exit_status >= 0)
                return exit_status;
        }
        }
    }
    if (argc - optind > 1)  /* the old form, SECONDS FILE */
        return usage(kDurationIsD);
    /* Standard output where no file is named, as arecord writes it. */
    path = optind < argc ? argv[optind] : "-";
    format.bits = named->bits;
    format.floating = named->floating;
    format.rate = rate ? rate : named->rate ? named->rate : 48000;
    format.channels = channels ? channels : named->channels ? named->channels : 2;
    cli_buffer_for_period(&common);
    if (!cli_buffer_runs(&common))
        return usage(NULL);
    cli_catch_signals();
    /* The WAV goes to standard output: nothing else may. */
    if (common.quiet)
        cli_quiet();
    else if (goes_to_stdout(path))
        cli_lines_to_stderr();
    frame = (long)(format.bits / 8 * format.channels);

    /* The device first: a device that cannot record leaves FILE alone. */
    if (!sound_setRecordBufferTime(common.buffer_us, common.period_us))
        return usage(NULL);
    if (!sound_setRecordReconnect((unsigned long)(common.reconnect * 1000 + 0.5)))
        return usage(NULL);
    if (!sound_initRecord(device))
        return fail(1, "cannot open device ", device);
    if (!(format.floating ? sound_setupRecordDeviceFloat(format.rate, format.channels)
                          : sound_setupRecordDevice(format.rate, format.bits, format.channels))) {
        sound_exitRecord();
        return fail(1, "cannot set up device ", device);
    }
    if (sound_getRecordRate() != format.rate) {
        /* The file says the rate the sound was recorded at, for as long as asked. */
        fprintf(stderr, "alsaaudio-record: the device records at %lu Hz, not %lu Hz\n",
                sound_getRecordRate(), format.rate);
        format.rate = sound_getRecordRate();
    }
    if (common.verbose)
        cli_settled(format.rate, sound_getRecordBufferSize(), sound_getRecordPeriodSize());
    /* The file's channels in WAVE_FORMAT_EXTENSIBLE's order of speakers, and
     * its mask naming them, for 3 to 8 channels; where a speaker of the
     * device has no bit in the mask, the channels stay as they are and the
     * mask names none. */
    unsigned long from[8];
    int remap = 0;
    format.mask = format.channels <= 2 ? wav_channel_masks[format.channels] : 0;
    if (format.channels >= 3 && format.channels <= 8) {
        unsigned long speakers[8], ordered[8], n = 0;
        cli_device_speakers(0, format.channels, speakers);
        uint32_t mask = 0;
        for (int bit = 0; bit < 18; ++bit)
            for (unsigned long c = 0; c < format.channels; ++c)
                if (wav_speaker_bit(speakers[c]) == bit && !(mask & (1u << bit))) {
                    mask |= 1u << bit;
                    ordered[n++] = speakers[c];
                }
        if (n == format.channels && cli_match_speakers(ordered, speakers, format.channels, from)) {
            format.mask = mask;
            remap = 1;
        }
    }
    /* A WAV file holds 4 GiB of frames at most. */
    most = (WAV_TO_THE_END - (uint64_t)wav_header_bytes(&format)) / (uint64_t)frame;
    remaining = until_signal ? most : (uint64_t)(seconds * (double)format.rate);
    if (remaining < 1)
        remaining = 1;
    if (remaining > most)
        remaining = most;
    if (open_output(&out, path) < 0) {
        sound_exitRecord();
        fprintf(stderr, "alsaaudio-record: cannot create %s: %s\n", path, strerror(errno));
        return 1;
    }
    /* The size that -d makes, true unless stopped early; until a signal, the
     * size is left open (as arecord leaves it for a stream). Both are made
     * true where the file can seek. */
    if (!raw && wav_write_header(out.file, &format, until_signal ? WAV_TO_THE_END : remaining * (uint64_t)frame) < 0)
        failed = 1;
    progress_start(&shown, "alsaaudio-record", format.rate, format.bits, format.channels,
                   until_signal ? 0 : (long)remaining);
    shown.floating = format.floating;
    shown.quiet = common.quiet;
    for (; remaining > 0 && !failed && !cli_stop; remaining -= (uint64_t)frames) {
        frames = cli_chunk_frames(&common, format.rate, sound_getRecordPeriodSize(),
                                  (long)sizeof block / frame);
        if ((uint64_t)frames > remaining)
            frames = (long)remaining;
        if (!sound_inputData(block, frames)) {
            if (!cli_stop) {
                fprintf(stderr, "alsaaudio-record: recording failed on %s\n", device);
                failed = 1;
            }
            break;
        }
        progress_update(&shown, block, frames, shown.done + frames);
        /* WAV's 8-bit samples are unsigned; the library records signed ones. */
        if (format.bits == 8)
            for (long b = 0; b < frames * frame; ++b)
                block[b] ^= 0x80;
        if (remap)
            cli_reorder(block, frames, format.channels, format.floating ? 4 : format.bits / 8, from);
        if (fwrite(block, (size_t)frame, (size_t)frames, out.file) != (size_t)frames) {
            fprintf(stderr, "alsaaudio-record: cannot write %s: %s\n", path, strerror(errno));
            failed = 1;
            break;
        }
        recorded += (uint64_t)frames;
    }
    progress_end(&shown);
    sound_exitRecord();
    if (!close_output(&out, raw ? NULL : &format, recorded * (uint64_t)frame, recorded > 0)) {
        fprintf(stderr, "alsaaudio-record: cannot write %s: %s\n", path, strerror(errno));
        failed = 1;
    }
    if (cli_stop) {
        const char *note = "";
        if (recorded == 0 && out.temporary)
            note = "; nothing was recorded, so the file is as it was";
        else if (!out.seekable && !until_signal)
            note = "; the header, written first, gives the whole length";
        if (until_signal)
            fprintf(stderr, "alsaaudio-record: stopped by %s after %.1f s%s\n",
                    cli_signal_name(cli_stop), (double)recorded / (double)format.rate, note);
        else
            fprintf(stderr, "alsaaudio-record: stopped by %s after %.1f of %.1f s%s\n",
                    cli_signal_name(cli_stop), (double)recorded / (double)format.rate, seconds, note);
        free(out.temporary);
        return EXIT_SIGNALLED + cli_stop;
    }
    free(out.temporary);
    return failed ? 1 : 0;
}
