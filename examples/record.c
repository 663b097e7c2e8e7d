/* SPDX-License-Identifier: MIT */
/* Records a number of seconds of 16-bit sound from an ALSA device ("default"
 * unless -d names another) into a WAV file, or to standard output.
 *   usage: alsaaudio-record [-d DEVICE] [-r RATE] [-c CHANNELS] [-B BUFFER_US] [-F PERIOD_US]
 *                           SECONDS FILE.wav|- | -L */
#include "alsaaudio.h"
#include "cli.h"
#include "progress.h"
#include "wav.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static const char kUsage[] =
    "usage: alsaaudio-record [-d DEVICE] [-r RATE] [-c CHANNELS] [-B BUFFER_US] [-F PERIOD_US] "
    "SECONDS FILE.wav|- | -L";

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

/* Ends the output: with the header made true where the file can seek, and the
 * temporary file put in the place of FILE; or, with nothing to keep, gone. */
static int close_output(struct output *o, const struct wav_format *format, uint32_t data_bytes,
                        int keep) {
    int ok = 1;
    if (keep && o->seekable)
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
    const char *device = "default", *seconds_arg = NULL, *path = NULL;
    unsigned long buffer_us = 0, period_us = 0;
    struct wav_format format = {48000, 16, 2};
    unsigned char block[4096 * 4 * 8];
    long frame, remaining, frames, recorded = 0;
    double seconds;
    struct output out;
    struct progress shown;
    int i, failed = 0;

    for (i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "-L") || !strcmp(argv[i], "--list-devices")) {
            return cli_list_devices(0);
        } else if (!strcmp(argv[i], "-d") && i + 1 < argc) {
            device = argv[++i];
        } else if (!strcmp(argv[i], "-B") && i + 1 < argc) {
            if (!cli_number(argv[++i], 1, 10000000, &buffer_us))
                return fail(EXIT_USAGE, kUsage, "");
        } else if (!strcmp(argv[i], "-F") && i + 1 < argc) {
            if (!cli_number(argv[++i], 1, 10000000, &period_us))
                return fail(EXIT_USAGE, kUsage, "");
        } else if (!strcmp(argv[i], "-r") && i + 1 < argc) {
            if (!cli_number(argv[++i], 1, 1000000, &format.rate))
                return fail(EXIT_USAGE, kUsage, "");
        } else if (!strcmp(argv[i], "-c") && i + 1 < argc) {
            if (!cli_number(argv[++i], 1, 8, &format.channels))
                return fail(EXIT_USAGE, kUsage, "");
        } else if (argv[i][0] == '-' && strcmp(argv[i], "-")) {
            return fail(EXIT_USAGE, kUsage, "");
        } else if (!seconds_arg) {
            seconds_arg = argv[i];
        } else if (!path) {
            path = argv[i];
        } else {
            return fail(EXIT_USAGE, kUsage, "");
        }
    }
    if (!seconds_arg || !path || !cli_seconds(seconds_arg, 3600, &seconds))
        return fail(EXIT_USAGE, kUsage, "");
    cli_catch_signals();
    /* The WAV goes to standard output: nothing else may. */
    if (goes_to_stdout(path))
        cli_lines_to_stderr();
    frame = (long)(format.bits / 8 * format.channels);

    /* The device first: a device that cannot record leaves FILE alone. */
    if (!sound_setRecordBufferTime(buffer_us, period_us))
        return fail(EXIT_USAGE, kUsage, "");
    if (!sound_initRecord(device))
        return fail(1, "cannot open device ", device);
    if (!sound_setupRecordDevice(format.rate, format.bits, format.channels)) {
        sound_exitRecord();
        return fail(1, "cannot set up device ", device);
    }
    if (sound_getRecordRate() != format.rate) {
        /* The file says the rate the sound was recorded at, for as long as asked. */
        fprintf(stderr, "alsaaudio-record: the device records at %lu Hz, not %lu Hz\n",
                sound_getRecordRate(), format.rate);
        format.rate = sound_getRecordRate();
    }
    remaining = (long)(seconds * (double)format.rate);
    if (remaining < 1)
        remaining = 1;
    if (open_output(&out, path) < 0) {
        sound_exitRecord();
        fprintf(stderr, "alsaaudio-record: cannot create %s: %s\n", path, strerror(errno));
        return 1;
    }
    /* The sizes that SECONDS makes: true unless stopped early, and then made
     * true where the file can seek. */
    if (wav_write_header(out.file, &format, (uint32_t)(remaining * frame)) < 0)
        failed = 1;
    progress_start(&shown, "alsaaudio-record", format.rate, format.bits, format.channels, remaining);
    for (; remaining > 0 && !failed && !cli_stop; remaining -= frames) {
        frames = (long)sizeof block / frame;
        if (frames > remaining)
            frames = remaining;
        if (!sound_inputData(block, frames)) {
            if (!cli_stop) {
                fprintf(stderr, "alsaaudio-record: recording failed on %s\n", device);
                failed = 1;
            }
            break;
        }
        if (fwrite(block, (size_t)frame, (size_t)frames, out.file) != (size_t)frames) {
            fprintf(stderr, "alsaaudio-record: cannot write %s: %s\n", path, strerror(errno));
            failed = 1;
            break;
        }
        recorded += frames;
        progress_update(&shown, block, frames);
    }
    progress_end(&shown);
    sound_exitRecord();
    if (!close_output(&out, &format, (uint32_t)(recorded * frame), recorded > 0)) {
        fprintf(stderr, "alsaaudio-record: cannot write %s: %s\n", path, strerror(errno));
        failed = 1;
    }
    if (cli_stop) {
        const char *note = "";
        if (recorded == 0 && out.temporary)
            note = "; nothing was recorded, so the file is as it was";
        else if (!out.seekable)
            note = "; the header, written first, gives the whole length";
        fprintf(stderr, "alsaaudio-record: stopped by %s after %.1f of %.1f s%s\n",
                cli_signal_name(cli_stop), (double)recorded / (double)format.rate, seconds, note);
        free(out.temporary);
        return EXIT_SIGNALLED + cli_stop;
    }
    free(out.temporary);
    return failed ? 1 : 0;
}
