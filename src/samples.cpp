// SPDX-License-Identifier: MIT
// Samples between the client's format and the device's: the sign of 8-bit
// samples on a device that runs as U8, and a float stream's samples, made
// safe and converted where the device takes no floats.
#include "internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace alsaaudio_detail {
namespace {

// Beyond full scale is clipped, NaN is silence, and infinity full scale, so
// that no converter after this one (the library's, or a chain's own that
// truncates or wraps) ever sees a value it would turn into a click.
inline float made_safe(float x) {
    return std::isnan(x) ? 0.0f : std::clamp(x, -1.0f, 1.0f);
}

// A safe sample scaled by 2^(bits-1), rounded to the nearest step and held
// within the integer range: -1.0 is the most negative value, 1.0 the most
// positive, never a wrapped one.
inline int32_t to_integer(float x, int bits) {
    const double scale = std::ldexp(1.0, bits - 1);
    const double most = scale - 1;
    return static_cast<int32_t>(std::clamp(std::nearbyint(double(made_safe(x)) * scale), -scale, most));
}

int integer_bits(snd_pcm_format_t format) {
    switch (format) {
    case SND_PCM_FORMAT_S32_LE: return 32;
    case SND_PCM_FORMAT_S24_3LE: return 24;
    case SND_PCM_FORMAT_S16_LE: return 16;
    default: return 8;  // S8 and U8
    }
}

}  // namespace

size_t Samples::device_bytes() const {
    if (kind != Kind::floats)
        return 0;
    switch (device) {
    case SND_PCM_FORMAT_FLOAT:
    case SND_PCM_FORMAT_S32_LE: return 4;
    case SND_PCM_FORMAT_S24_3LE: return 3;
    case SND_PCM_FORMAT_S16_LE: return 2;
    default: return 1;
    }
}

unsigned char Samples::silence() const {
    const bool unsigned_8 = kind == Kind::flip_sign ||
                            (kind == Kind::floats && device == SND_PCM_FORMAT_U8);
    return unsigned_8 ? 0x80 : 0;
}

void Samples::to_device(const unsigned char *from, unsigned char *to, size_t frames,
                        size_t client_frame) const {
    if (kind == Kind::flip_sign) {
        for (size_t i = 0; i < frames * client_frame; ++i)
            to[i] = static_cast<unsigned char>(from[i] ^ 0x80u);
        return;
    }
    const size_t n = frames * (client_frame / sizeof(float));
    const int bits = integer_bits(device);
    for (size_t i = 0; i < n; ++i) {
        float x;
        std::memcpy(&x, from + i * sizeof x, sizeof x);
        switch (device) {
        case SND_PCM_FORMAT_FLOAT: {
            const float safe = made_safe(x);
            std::memcpy(to + i * sizeof safe, &safe, sizeof safe);
            break;
        }
        case SND_PCM_FORMAT_U8:
            to[i] = static_cast<unsigned char>(to_integer(x, 8) + 128);
            break;
        default: {
            // Little-endian, as many bytes as the format holds.
            const auto v = static_cast<uint32_t>(to_integer(x, bits));
            const size_t bytes = static_cast<size_t>(bits / 8);
            for (size_t b = 0; b < bytes; ++b)
                to[i * bytes + b] = static_cast<unsigned char>(v >> (8 * b));
        }
        }
    }
}

void Samples::from_device(unsigned char *data, size_t frames, size_t client_frame) const {
    if (kind == Kind::flip_sign) {
        for (size_t i = 0; i < frames * client_frame; ++i)
            data[i] = static_cast<unsigned char>(data[i] ^ 0x80u);
        return;
    }
    if (device == SND_PCM_FORMAT_FLOAT)
        return;
    // Each float is at least as wide as the sample it comes from, so the
    // samples are widened in place from the last one back.
    const size_t n = frames * (client_frame / sizeof(float));
    const int bits = integer_bits(device);
    const size_t bytes = static_cast<size_t>(bits / 8);
    const double scale = std::ldexp(1.0, bits - 1);
    for (size_t i = n; i-- > 0;) {
        int32_t v;
        if (device == SND_PCM_FORMAT_U8) {
            v = int32_t{data[i]} - 128;
        } else {
            uint32_t u = 0;
            for (size_t b = 0; b < bytes; ++b)
                u |= uint32_t{data[i * bytes + b]} << (8 * b);
            // Sign-extended from the sample's top bit.
            const uint32_t sign = uint32_t{1} << (bits - 1);
            v = static_cast<int32_t>(bits == 32 ? u : (u ^ sign) - sign);
        }
        const float x = static_cast<float>(v / scale);
        std::memcpy(data + i * sizeof x, &x, sizeof x);
    }
}

}  // namespace alsaaudio_detail
