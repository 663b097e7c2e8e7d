// SPDX-License-Identifier: MIT
// A plugin that uses the C++ header, built twice with hidden visibility into
// two shared objects of one program: each has its own copy of everything
// inline, so whatever state the header kept would be split between them.
#include "alsaaudio.hpp"

#include <memory>
#include <string>

#define PLUGIN_API extern "C" __attribute__((visibility("default")))

namespace {
std::unique_ptr<alsaaudio::Playback> g_out;
std::string g_error;
}  // namespace

// 1 when a playback stream opened; else 0, and plugin_error() says why.
PLUGIN_API int plugin_open(const char *device) {
    try {
        g_out = std::make_unique<alsaaudio::Playback>(device, 48000, 1, 16);
        return 1;
    } catch (const alsaaudio::Error &e) {
        g_error = e.what();
        return 0;
    }
}

PLUGIN_API int plugin_write() {
    const std::int16_t frames[64] = {};
    try {
        g_out->write(frames, 64);
        return 1;
    } catch (const alsaaudio::Error &e) {
        g_error = e.what();
        return 0;
    }
}

PLUGIN_API void plugin_close() { g_out.reset(); }

PLUGIN_API const char *plugin_error() { return g_error.c_str(); }
