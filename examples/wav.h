/* SPDX-License-Identifier: MIT */
/* A minimal reader and writer of PCM WAV headers for the examples. */
#ifndef EXAMPLES_WAV_H
#define EXAMPLES_WAV_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

struct wav_format {
    unsigned long rate, bits, channels;
};

static inline uint32_t wav_u32(const unsigned char *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static inline uint16_t wav_u16(const unsigned char *p) {
    return (uint16_t)(p[0] | p[1] << 8);
}

/* Reads the header of an integer PCM WAV file and leaves `file` at its first
 * frame. Returns the size of the data in bytes, or -1 for anything else. */
static inline long wav_read_header(FILE *file, struct wav_format *format) {
    unsigned char riff[12], chunk[8], fmt[16];
    int have_format = 0;
    if (fread(riff, 1, 12, file) != 12 || memcmp(riff, "RIFF", 4) || memcmp(riff + 8, "WAVE", 4))
        return -1;
    while (fread(chunk, 1, 8, file) == 8) {
        uint32_t size = wav_u32(chunk + 4);
        if (!memcmp(chunk, "fmt ", 4)) {
            if (size < 16 || fread(fmt, 1, 16, file) != 16)
                return -1;
            if (wav_u16(fmt) != 1 || fseek(file, (long)(size - 16 + (size & 1)), SEEK_CUR))
                return -1;
            format->channels = wav_u16(fmt + 2);
            format->rate = wav_u32(fmt + 4);
            format->bits = wav_u16(fmt + 14);
            have_format = 1;
        } else if (!memcmp(chunk, "data", 4)) {
            return have_format ? (long)size : -1;
        } else if (fseek(file, (long)(size + (size & 1)), SEEK_CUR)) {
            return -1;
        }
    }
    return -1;
}

static inline void wav_put32(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

/* Writes a PCM WAV header for `data_bytes` bytes of frames. */
static inline int wav_write_header(FILE *file, const struct wav_format *format, uint32_t data_bytes) {
    unsigned char h[44];
    uint32_t frame = (uint32_t)(format->bits / 8 * format->channels);
    memcpy(h, "RIFF", 4);
    wav_put32(h + 4, 36 + data_bytes);
    memcpy(h + 8, "WAVEfmt ", 8);
    wav_put32(h + 16, 16);
    wav_put32(h + 20, 1 | (uint32_t)format->channels << 16);
    wav_put32(h + 24, (uint32_t)format->rate);
    wav_put32(h + 28, (uint32_t)format->rate * frame);
    wav_put32(h + 32, frame | (uint32_t)format->bits << 16);
    memcpy(h + 36, "data", 4);
    wav_put32(h + 40, data_bytes);
    return fwrite(h, 1, 44, file) == 44 ? 0 : -1;
}

#endif
