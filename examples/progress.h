/* SPDX-License-Identifier: MIT */
/* The examples' progress on standard error: elapsed and total time and the
 * peak level of the sound just moved, so that a user sees it moving. On a
 * terminal it is one line updated in place; otherwise a plain line a second. */
#ifndef EXAMPLES_PROGRESS_H
#define EXAMPLES_PROGRESS_H

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

struct progress {
    const char *name;
    unsigned long rate, bits, channels;
    long done, total, next_line;  /* a total of 0: not known (until a signal) */
    double peak;
    int tty, quiet;
    int floating;  /* native 32-bit float samples, as the float setups take them */
};

static inline void progress_start(struct progress *p, const char *name, unsigned long rate,
                                  unsigned long bits, unsigned long channels, long total) {
    p->name = name;
    p->rate = rate;
    p->bits = bits;
    p->channels = channels;
    p->done = 0;
    p->total = total;
    p->next_line = 0;
    p->peak = 0;
    p->tty = isatty(2);
    p->quiet = 0;
    p->floating = 0;
}

/* One signed little-endian sample of `bytes` bytes, scaled to -1..1. */
static inline double progress_sample(const unsigned char *s, unsigned long bytes) {
    uint32_t raw = 0;
    for (unsigned long b = 0; b < bytes; ++b)
        raw |= (uint32_t)s[b] << (8 * b);
    raw <<= 32 - 8 * bytes;
    return (double)(int32_t)raw / 2147483648.0;
}

static inline void progress_print(const struct progress *p, const char *end) {
    double at = (double)p->done / (double)p->rate, of = (double)p->total / (double)p->rate;
    double db = p->peak > 0 ? 20 * log10(p->peak) : -INFINITY;
    if (p->quiet)
        return;
    if (p->total > 0)
        fprintf(stderr, "%s%s: %d:%04.1f / %d:%04.1f  peak %6.1f dBFS%s", p->tty ? "\r" : "",
                p->name, (int)(at / 60), fmod(at, 60), (int)(of / 60), fmod(of, 60), db, end);
    else
        fprintf(stderr, "%s%s: %d:%04.1f  peak %6.1f dBFS%s", p->tty ? "\r" : "", p->name,
                (int)(at / 60), fmod(at, 60), db, end);
    fflush(stderr);
}

/* Shows `frames` frames of `block` as just moved, and `done` frames in all:
 * what was read, or, for playback, what the listener has heard. */
static inline void progress_update(struct progress *p, const unsigned char *block, long frames,
                                   long done) {
    const unsigned long bytes = p->bits / 8;
    double peak = 0;
    for (long i = 0; i < frames * (long)p->channels; ++i) {
        double v;
        if (p->floating) {
            float f;
            memcpy(&f, block + (unsigned long)i * sizeof f, sizeof f);
            v = f != f ? 0 : fabs(f);
        } else {
            v = fabs(progress_sample(block + (unsigned long)i * bytes, bytes));
        }
        if (v > peak)
            peak = v;
    }
    p->peak = peak;
    p->done = done;
    if (p->tty) {
        progress_print(p, "");
    } else if (p->done >= p->next_line) {
        progress_print(p, "\n");
        p->next_line = p->done + (long)p->rate;
    }
}

/* Ends the line on a terminal, or writes the last plain line. */
static inline void progress_end(const struct progress *p) {
    progress_print(p, "\n");
}

#endif
