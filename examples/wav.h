/* SPDX-License-Identifier: MIT */
/* A minimal reader and writer of PCM WAV headers for the examples. */
#ifndef EXAMPLES_WAV_H
#define EXAMPLES_WAV_H

#include "alsaaudio.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

struct wav_format {
    unsigned long rate, bits, channels;
    int floating;   /* IEEE float samples (32 or 64 bits), as read */
    uint32_t mask;  /* WAVE_FORMAT_EXTENSIBLE's speakers, in the order of its bits */
};

static inline uint32_t wav_u32(const unsigned char *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static inline uint16_t wav_u16(const unsigned char *p) {
    return (uint16_t)(p[0] | p[1] << 8);
}

/* A WAV file being read: seekable, or a pipe that can only be read on. */
struct wav_reader {
    FILE *file;
    int seekable;
    char why[96];  /* what is wrong with a file that is refused */
};

static inline void wav_open_reader(struct wav_reader *r, FILE *file) {
    r->file = file;
    r->seekable = fseek(file, 0, SEEK_CUR) == 0;
    r->why[0] = '\0';
}

/* Skips `n` bytes: seeks where the file can, reads through where it cannot. */
static inline int wav_skip(struct wav_reader *r, uint32_t n) {
    unsigned char sink[4096];
    if (r->seekable)
        return fseek(r->file, (long)n, SEEK_CUR);
    while (n > 0) {
        size_t want = n < sizeof sink ? n : sizeof sink;
        if (fread(sink, 1, want, r->file) != want)
            return -1;
        n -= (uint32_t)want;
    }
    return 0;
}

/* The tail that WAVE_FORMAT_EXTENSIBLE's sub-format GUIDs share after their
 * first two bytes, which hold the format tag. */
static const unsigned char wav_guid_tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

/* The speakers of WAVE_FORMAT_EXTENSIBLE's channel mask, by channel count. */
static const uint32_t wav_channel_masks[9] = {0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3f, 0x13f, 0x63f};

/* The speaker of each bit of WAVE_FORMAT_EXTENSIBLE's mask, as the library
 * names them: front left, right, centre, LFE, back left, right, front left
 * and right of centre, back centre, side left, right, and the top ones. */
static const unsigned long wav_speakers[18] = {
    SOUND_CHANNEL_FL,  SOUND_CHANNEL_FR,  SOUND_CHANNEL_FC,  SOUND_CHANNEL_LFE, SOUND_CHANNEL_RL,
    SOUND_CHANNEL_RR,  SOUND_CHANNEL_FLC, SOUND_CHANNEL_FRC, SOUND_CHANNEL_RC,  SOUND_CHANNEL_SL,
    SOUND_CHANNEL_SR,  SOUND_CHANNEL_TC,  SOUND_CHANNEL_TFL, SOUND_CHANNEL_TFC, SOUND_CHANNEL_TFR,
    SOUND_CHANNEL_TRL, SOUND_CHANNEL_TRC, SOUND_CHANNEL_TRR};

/* The speakers of a mask's channels, in channel order; 0 where the mask
 * names fewer speakers than there are channels. */
static inline int wav_mask_speakers(uint32_t mask, unsigned long channels, unsigned long *speakers) {
    unsigned long n = 0;
    for (unsigned bit = 0; bit < 18 && n < channels; ++bit)
        if (mask & (1u << bit))
            speakers[n++] = wav_speakers[bit];
    return n == channels;
}

/* The bit of a speaker in WAVE_FORMAT_EXTENSIBLE's mask; -1 for none. */
static inline int wav_speaker_bit(unsigned long speaker) {
    for (int bit = 0; bit < 18; ++bit)
        if (wav_speakers[bit] == speaker)
            return bit;
    return -1;
}

/* Where a streaming writer left the data's size open: read to the end. */
#define WAV_TO_THE_END 0xffffffffu

static inline int wav_refuse(struct wav_reader *r, unsigned tag) {
    snprintf(r->why, sizeof r->why, "a compressed WAV file (format 0x%04x), not PCM", tag);
    return -1;
}

/* Whether the first 12 bytes of a file are a WAV file's. */
static inline int wav_is_riff(const unsigned char *lead, size_t n) {
    return n == 12 && !memcmp(lead, "RIFF", 4) && !memcmp(lead + 8, "WAVE", 4);
}

/* Reads the header of a PCM WAV file, integer or IEEE float, plain or
 * WAVE_FORMAT_EXTENSIBLE (as editors write for 24 bits or more than two
 * channels), reading on rather than seeking where the file cannot seek, and
 * leaves it at the first frame, where its first 12 bytes were read already.
 * 0 with the data's size in bytes (or WAV_TO_THE_END), or -1 with `why` set. */
static inline int wav_read_header_after(struct wav_reader *r, const unsigned char *riff,
                                        struct wav_format *format, uint32_t *data_bytes) {
    unsigned char chunk[8], fmt[40];
    int have_format = 0;
    snprintf(r->why, sizeof r->why, "not a WAV file");
    if (!wav_is_riff(riff, 12))
        return -1;
    while (fread(chunk, 1, 8, r->file) == 8) {
        uint32_t size = wav_u32(chunk + 4);
        if (!memcmp(chunk, "fmt ", 4)) {
            uint32_t have = size < sizeof fmt ? size : (uint32_t)sizeof fmt;
            unsigned tag;
            if (size < 16 || fread(fmt, 1, have, r->file) != have ||
                wav_skip(r, size - have + (size & 1)))
                return -1;
            tag = wav_u16(fmt);
            if (tag == 0xfffe) {
                if (size < 40 || memcmp(fmt + 26, wav_guid_tail, sizeof wav_guid_tail)) {
                    snprintf(r->why, sizeof r->why, "a WAV file of an unknown extensible format");
                    return -1;
                }
                tag = wav_u16(fmt + 24);
            }
            if (tag != 1 && tag != 3)
                return wav_refuse(r, tag);
            format->channels = wav_u16(fmt + 2);
            format->rate = wav_u32(fmt + 4);
            format->bits = wav_u16(fmt + 14);
            format->floating = tag == 3;
            format->mask = wav_u16(fmt) == 0xfffe ? wav_u32(fmt + 20) : 0;
            if (!format->mask && format->channels <= 8)
                format->mask = wav_channel_masks[format->channels];
            have_format = 1;
        } else if (!memcmp(chunk, "data", 4)) {
            *data_bytes = size;
            if (!have_format)
                return -1;
            r->why[0] = '\0';
            return 0;
        } else if (wav_skip(r, size + (size & 1))) {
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

/* As wav_read_header_after, from the file's start. */
static inline int wav_read_header(struct wav_reader *r, struct wav_format *format,
                                  uint32_t *data_bytes) {
    unsigned char riff[12];
    if (fread(riff, 1, 12, r->file) != 12) {
        snprintf(r->why, sizeof r->why, "not a WAV file");
        return -1;
    }
    return wav_read_header_after(r, riff, format, data_bytes);
}

/* How long the header that wav_write_header writes for `format` is. */
static inline long wav_header_bytes(const struct wav_format *format) {
    return (format->bits > 16 && !format->floating) || format->channels > 2 ? 68 : 44;
}

/* Writes a WAV header for `data_bytes` bytes of frames, where the file is:
 * plain PCM, as arecord writes it, or WAVE_FORMAT_EXTENSIBLE with the PCM
 * sub-format where more than 16 bits or 2 channels call for it; for float
 * samples WAVE_FORMAT_IEEE_FLOAT, or the extensible form with its sub-format
 * for more than 2 channels. A size past what a WAV holds is written as
 * WAV_TO_THE_END. */
static inline int wav_write_header(FILE *file, const struct wav_format *format, uint64_t data_bytes) {
    unsigned char h[68];
    const long size = wav_header_bytes(format);
    const uint32_t frame = (uint32_t)(format->bits / 8 * format->channels);
    const uint32_t data = data_bytes > WAV_TO_THE_END - (uint64_t)size ? WAV_TO_THE_END : (uint32_t)data_bytes;
    const int extensible = size == 68;
    memcpy(h, "RIFF", 4);
    wav_put32(h + 4, data == WAV_TO_THE_END ? WAV_TO_THE_END : (uint32_t)size - 8 + data);
    memcpy(h + 8, "WAVEfmt ", 8);
    wav_put32(h + 16, extensible ? 40 : 16);
    const uint32_t tag = format->floating ? 3u : 1u;
    wav_put32(h + 20, (extensible ? 0xfffeu : tag) | (uint32_t)format->channels << 16);
    wav_put32(h + 24, (uint32_t)format->rate);
    wav_put32(h + 28, (uint32_t)format->rate * frame);
    wav_put32(h + 32, frame | (uint32_t)format->bits << 16);
    if (extensible) {
        wav_put32(h + 36, 22 | (uint32_t)format->bits << 16);  /* cbSize, valid bits */
        wav_put32(h + 40, format->mask);
        h[44] = (unsigned char)tag;  /* the PCM or IEEE float sub-format */
        h[45] = 0;
        memcpy(h + 46, wav_guid_tail, sizeof wav_guid_tail);
    }
    memcpy(h + size - 8, "data", 4);
    wav_put32(h + size - 4, data);
    return fwrite(h, 1, (size_t)size, file) == (size_t)size ? 0 : -1;
}

#endif
