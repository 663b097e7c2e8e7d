// SPDX-License-Identifier: MIT
// The library's lines: how each is formatted, and where it goes (the client's
// handler or a standard stream), alsa-lib's own lines among them.
#include "internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace alsaaudio_detail {

std::atomic<sound_message_handler> g_handler{nullptr};

namespace {

std::atomic<void *> g_handler_user{nullptr};

// The lines of the call this thread is making, or made last: its failure
// and ALSA lines, kept where it wrote a failure line.
struct ThreadLines {
    std::string lines;
    int depth = 0;
    bool failed = false;
};
thread_local ThreadLines t_lines;
thread_local int t_hushed = 0;

// Formats a line whole, however long (a device name has no limit).
std::string format_line(const char *format, va_list args) {
    char stack[512];
    va_list again;
    va_copy(again, args);
    const int n = vsnprintf(stack, sizeof stack, format, args);
    std::string line;
    if (n >= static_cast<int>(sizeof stack)) {
        line.resize(static_cast<size_t>(n));
        vsnprintf(&line[0], static_cast<size_t>(n) + 1, format, again);
    } else if (n > 0) {
        line.assign(stack, static_cast<size_t>(n));
    }
    va_end(again);
    return line;
}

__attribute__((format(printf, 1, 2))) std::string printf_line(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string line = format_line(format, args);
    va_end(args);
    return line;
}

// Every line goes to the client's handler, or else to its standard stream.
// Progress lines are flushed as they go: a client whose runtime never flushes
// C's stdio at exit (Free Pascal) or that writes through buffers of its own
// (Python) would otherwise lose them or see them out of order. The stream's
// buffering mode is the client's and stays as it is.
void emit(int level, const std::string &line) {
    if (t_hushed > 0)
        return;
    if (level != SOUND_MESSAGE_PROGRESS)
        t_lines.lines += line;
    if (level == SOUND_MESSAGE_ERROR)
        t_lines.failed = true;
    if (sound_message_handler handler = g_handler.load()) {
        handler(g_handler_user.load(), level, line.c_str());
        return;
    }
    FILE *to = level == SOUND_MESSAGE_PROGRESS ? stdout : stderr;
    fwrite(line.data(), 1, line.size(), to);
    if (to == stdout)
        fflush(stdout);
}

}  // namespace

__attribute__((format(printf, 1, 2))) void progress(const char *format, ...) {
    va_list args;
    va_start(args, format);
    emit(SOUND_MESSAGE_PROGRESS, format_line(format, args));
    va_end(args);
}

__attribute__((format(printf, 1, 2))) void failure(const char *format, ...) {
    va_list args;
    va_start(args, format);
    emit(SOUND_MESSAGE_ERROR, format_line(format, args));
    va_end(args);
}

// A line of alsa-lib's, formatted as alsa-lib's own handler formats it.
void forward_alsa_line(const char *file, int line, const char *function, int err,
                       const char *format, va_list args) {
    std::string text = printf_line("ALSA lib %s:%i:(%s) ", file, line, function);
    text += format_line(format, args);
    if (err != 0)
        text += std::string(": ") + snd_strerror(err);
    text += "\n";
    emit(SOUND_MESSAGE_ALSA, text);
}

// A transfer's failure line: the result and ALSA's text for it.
void report_failure(const char *line, long result) {
    failure(line, static_cast<int>(result), snd_strerror(static_cast<int>(result)));
}

void report_transfer_failure(const Direction &d, long result) {
    if (result == -ENODEV)
        failure(d.gone, snd_strerror(-ENODEV));
    else
        report_failure(d.stream == SND_PCM_STREAM_PLAYBACK ? kWriteFailed : kReadFailed, result);
}

CallLines::CallLines() : previous_(snd_lib_error_set_local(forward_alsa_line)) {
    if (t_lines.depth++ == 0) {
        t_lines.lines.clear();
        t_lines.failed = false;
    }
}

CallLines::~CallLines() {
    snd_lib_error_set_local(previous_);
    if (--t_lines.depth == 0 && !t_lines.failed)
        t_lines.lines.clear();
}

unsigned long copy_out(const std::string &text, char *buf, unsigned long size) {
    if (buf != nullptr && size > 0) {
        const size_t n = std::min<size_t>(text.size(), static_cast<size_t>(size - 1));
        memcpy(buf, text.data(), n);
        buf[n] = '\0';
    }
    return static_cast<unsigned long>(text.size());
}

Hushed::Hushed() {
    ++t_hushed;
}

Hushed::~Hushed() {
    --t_hushed;
}

}  // namespace alsaaudio_detail

using namespace alsaaudio_detail;

extern "C" {

ALSAAUDIO_API void sound_setMessageHandler(sound_message_handler handler, void *user) {
    const CallLines call;
    g_handler_user = user;
    g_handler = handler;
}

ALSAAUDIO_API unsigned long sound_getLastMessages(char *buf, unsigned long size) {
    return copy_out(t_lines.lines, buf, size);
}

}  // extern "C"
