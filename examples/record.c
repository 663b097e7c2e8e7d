/* SPDX-License-Identifier: MIT */
/* Records a number of seconds of 16-bit sound from an ALSA device ("default"
 * unless -d names another) into a WAV file.
 *   usage: alsaaudio-record [-d DEVICE] [-r RATE] [-c CHANNELS] SECONDS FILE.wav */
#include "alsaaudio.h"
#include "progress.h"
#include "wav.h"

#include <stdlib.h>
#include <sys/stat.h>

/* The library's lines, on standard error. */
static void to_stderr(void *user, int level, const char *line) {
    (void)user;
    (void)level;
    fputs(line, stderr);
}

/* Whether `file` is the standard output (FILE.wav given as /dev/stdout). */
static int is_stdout(FILE *file) {
    struct stat a, b;
    return fstat(fileno(file), &a) == 0 && fstat(1, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

static int fail(const char *message, const char *detail) {
    fprintf(stderr, "alsaaudio-record: %s%s\n", message, detail);
    return 1;
}

int main(int argc, char **argv) {
    const char *device = "default", *seconds_arg = NULL, *path = NULL;
    struct wav_format format = {48000, 16, 2};
    unsigned char block[4096 * 4 * 8];
    long frame, remaining, frames;
    double seconds;
    char *end;
    FILE *file;
    struct progress shown;
    int i;

    for (i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "-d") && i + 1 < argc)
            device = argv[++i];
        else if (!strcmp(argv[i], "-r") && i + 1 < argc)
            format.rate = strtoul(argv[++i], NULL, 10);
        else if (!strcmp(argv[i], "-c") && i + 1 < argc)
            format.channels = strtoul(argv[++i], NULL, 10);
        else if (!seconds_arg)
            seconds_arg = argv[i];
        else if (!path)
            path = argv[i];
        else
            seconds_arg = NULL;
    }
    if (!seconds_arg || !path || format.rate == 0 || format.channels < 1 || format.channels > 8)
        return fail("usage: alsaaudio-record [-d DEVICE] [-r RATE] [-c CHANNELS] SECONDS FILE.wav",
                    "");
    seconds = strtod(seconds_arg, &end);
    if (*end || seconds <= 0 || seconds > 3600)
        return fail("not a number of seconds: ", seconds_arg);
    frame = (long)(format.bits / 8 * format.channels);
    remaining = (long)(seconds * (double)format.rate);

    file = fopen(path, "wb");
    if (!file)
        return fail("cannot create ", path);
    /* The WAV goes to standard output: nothing else may. */
    if (is_stdout(file))
        sound_setMessageHandler(to_stderr, NULL);
    if (!sound_initRecord(device)) {
        fclose(file);
        return fail("cannot open device ", device);
    }
    if (!sound_setupRecordDevice(format.rate, format.bits, format.channels)) {
        sound_exitRecord();
        fclose(file);
        return fail("cannot set up device ", device);
    }
    if (sound_getRecordRate() != format.rate) {
        /* The file says the rate the sound was recorded at, for as long as asked. */
        fprintf(stderr, "alsaaudio-record: the device records at %lu Hz, not %lu Hz\n",
                sound_getRecordRate(), format.rate);
        format.rate = sound_getRecordRate();
        remaining = (long)(seconds * (double)format.rate);
    }
    wav_write_header(file, &format, (uint32_t)(remaining * frame));
    progress_start(&shown, "alsaaudio-record", format.rate, format.bits, format.channels, remaining);
    for (; remaining > 0; remaining -= frames) {
        frames = (long)sizeof block / frame;
        if (frames > remaining)
            frames = remaining;
        if (!sound_inputData(block, frames)) {
            sound_exitRecord();
            fclose(file);
            return fail("recording failed on ", device);
        }
        if (fwrite(block, (size_t)frame, (size_t)frames, file) != (size_t)frames) {
            sound_exitRecord();
            fclose(file);
            return fail("cannot write ", path);
        }
        progress_update(&shown, block, frames);
    }
    progress_end(&shown);
    sound_exitRecord();
    if (fclose(file))
        return fail("cannot write ", path);
    return 0;
}
