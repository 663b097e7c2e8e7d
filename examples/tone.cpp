// SPDX-License-Identifier: MIT
// A C++ client: plays a second of a 440 Hz tone on the device named by its
// first argument ("default" without one), and says why where it cannot.
#include "alsaaudio.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

int main(int argc, char **argv) {
    const char *device = argc > 1 ? argv[1] : "default";
    try {
        alsaaudio::Playback out(device, 48000, 2, 16);
        const unsigned long rate = out.rate();
        std::vector<std::int16_t> samples(rate * 2);
        for (unsigned long i = 0; i < rate; ++i) {
            const double phase = 2 * 3.141592653589793 * 440 * double(i) / double(rate);
            samples[2 * i] = samples[2 * i + 1] = std::int16_t(8000 * std::sin(phase));
        }
        out.write(samples);
        out.drain();
    } catch (const alsaaudio::Error &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
