// SPDX-License-Identifier: MIT
//
// alsaaudio for C++17: the C interface of alsaaudio.h behind streams that
// close themselves and failures that throw. Header-only; it links against the
// same libalsaaudio.so.1 and adds nothing to what the library exports.
//
//   alsaaudio::Playback out("default", 48000, 2, 16);
//   out.write(samples.data(), frames);   // std::int16_t samples, interleaved
//   out.drain();
//
// Each failure throws alsaaudio::Error, whose what() holds the library's own
// failure lines of that call (ALSA's lines of the call included), one per
// line, without the last newline: read from sound_getLastMessages, so they
// are there whoever handles the lines.
//
// Lines: the header keeps no state of its own and installs no handler. The
// library writes its lines as its contract says (progress to standard output,
// failures to standard error) unless the program sets a handler, with
// alsaaudio::set_message_handler or sound_setMessageHandler: one for the whole
// process, whichever component sets it. Two plugins that each include this
// header, or a C component beside it, share the library's one state.
//
// Threads: as in the C interface, a Playback and a Record may each run in a
// thread of its own, calls on one stream must be serialised, and close() may
// come from another thread while a write, read or drain waits (which then
// throws). At most one Playback and one Record are open at a time in a
// process, by the library's stream ids: a stream opens while its direction is
// closed, also right after another stream's close() has returned (once no
// call of another thread is still in it). A stream whose direction was
// closed or opened anew by another part of the program (the C interface lets
// an open replace an open stream) throws "the stream was replaced" from its
// calls and never touches the other stream.
#ifndef ALSAAUDIO_HPP
#define ALSAAUDIO_HPP

#if __cplusplus < 201703L
#error "alsaaudio.hpp needs C++17 or later (-std=c++17); the C interface, alsaaudio.h, needs none"
#endif

#include "alsaaudio.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace alsaaudio {

// A failed call: what() holds the library's lines for it.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Gets every line the library writes: `level` is SOUND_MESSAGE_PROGRESS,
// SOUND_MESSAGE_ERROR or SOUND_MESSAGE_ALSA, and `line` the whole line with
// its newline. Called on the thread that made the call, from playback's and
// capture's threads at once where both run; it must not call the library.
using MessageHandler = std::function<void(int level, const char *line)>;

// Opens a stream for float samples: Playback(device, rate, channels, float32).
struct Float32 {};
inline constexpr Float32 float32{};

// Where a playback stream's sound is: the frames the listener has heard
// since the stream was set up, and when that held (steady_clock is
// CLOCK_MONOTONIC, the library's clock).
struct Position {
    std::uint64_t frames = 0;
    std::chrono::steady_clock::time_point at{};
};

// One entry of a device list: the name to open and a line that describes it.
struct Device {
    std::string name;
    std::string description;
};

namespace detail {

// Makes one library call, and throws with the lines it wrote where it
// returns 0.
template <class Call>
void checked(Call call, const char *what) {
    if (call())
        return;
    std::string text(sound_getLastMessages(nullptr, 0), '\0');
    if (!text.empty())
        sound_getLastMessages(&text[0], text.size() + 1);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    throw Error(text.empty() ? std::string(what) : text);
}

inline std::string listed(unsigned long (*get)(unsigned long, char *, unsigned long),
                          unsigned long index) {
    std::string text(get(index, nullptr, 0), '\0');
    if (!text.empty())
        get(index, &text[0], text.size() + 1);
    return text;
}

// What differs between the two directions.
struct Calls {
    const char *name;
    sound_bool (*init)(const char *);
    sound_bool (*setup)(unsigned long, unsigned long, unsigned long);
    sound_bool (*setup_float)(unsigned long, unsigned long);
    void (*exit)(void);
    unsigned long (*rate)(void);
    unsigned long (*buffer_size)(void);
    unsigned long (*period_size)(void);
    unsigned long (*xruns)(void);
    sound_bool (*delay)(std::uint64_t *);
    unsigned long (*position)(unsigned long);
    sound_bool (*buffer_time)(unsigned long, unsigned long);
    sound_bool (*reconnect)(unsigned long);
    unsigned long (*stream)(void);
    unsigned long (*list)(void);
    unsigned long (*listed_name)(unsigned long, char *, unsigned long);
    unsigned long (*listed_description)(unsigned long, char *, unsigned long);
};

inline const Calls &calls(bool playback) {
    static const Calls table[2] = {
        {"playback", sound_initPlayback, sound_setupPlaybackDevice,
         sound_setupPlaybackDeviceFloat, sound_exitPlayback,
         sound_getPlaybackRate, sound_getPlaybackBufferSize, sound_getPlaybackPeriodSize,
         sound_getPlaybackUnderruns, sound_getPlaybackDelay, sound_getPlaybackChannelPosition,
         sound_setPlaybackBufferTime, sound_setPlaybackReconnect, sound_getPlaybackStream,
         sound_listPlaybackDevices,
         sound_getListedPlaybackDeviceName, sound_getListedPlaybackDeviceDescription},
        {"capture", sound_initRecord, sound_setupRecordDevice, sound_setupRecordDeviceFloat,
         sound_exitRecord,
         sound_getRecordRate, sound_getRecordBufferSize, sound_getRecordPeriodSize,
         sound_getRecordOverruns, sound_getRecordDelay, sound_getRecordChannelPosition,
         sound_setRecordBufferTime, sound_setRecordReconnect, sound_getRecordStream,
         sound_listRecordDevices,
         sound_getListedRecordDeviceName, sound_getListedRecordDeviceDescription},
    };
    return table[playback ? 0 : 1];
}

inline std::vector<Device> device_list(bool playback) {
    const Calls &c = calls(playback);
    const unsigned long count = c.list();
    std::vector<Device> devices;
    devices.reserve(count);
    for (unsigned long i = 0; i < count; ++i)
        devices.push_back({listed(c.listed_name, i), listed(c.listed_description, i)});
    return devices;
}

inline void choose_buffer_time(bool playback, unsigned long buffer_us, unsigned long period_us) {
    checked([&] { return calls(playback).buffer_time(buffer_us, period_us); }, "cannot choose that buffer");
}

inline void choose_reconnect(bool playback, unsigned long ms) {
    checked([&] { return calls(playback).reconnect(ms); }, "cannot wait that long for a server");
}

// An open, set-up direction, closed on destruction; moved, it leaves a closed
// stream behind.
template <bool IsPlayback>
class Stream {
public:
    Stream(const std::string &device, unsigned rate, unsigned channels, unsigned bits)
        : Stream(device, rate, channels, bits, false) {}
    Stream(const std::string &device, unsigned rate, unsigned channels, Float32)
        : Stream(device, rate, channels, 32, true) {}
    Stream(Stream &&other) noexcept { take(other); }
    Stream &operator=(Stream &&other) noexcept {
        if (this != &other) {
            close();
            take(other);
        }
        return *this;
    }
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
    ~Stream() { close(); }

private:
    Stream(const std::string &device, unsigned rate, unsigned channels, unsigned bits, bool floats) {
        const Calls &c = calls(IsPlayback);
        if (c.stream() != 0)
            throw Error(std::string("a ") + c.name + " stream is open already: close it first");
        checked([&] { return c.init(device.c_str()); },
                (std::string("cannot open ") + c.name + " device " + device).c_str());
        id_ = c.stream();
        open_ = true;
        try {
            checked([&] { return floats ? c.setup_float(rate, channels) : c.setup(rate, bits, channels); },
                    (std::string("cannot set up ") + c.name + " device " + device).c_str());
        } catch (...) {
            close();
            throw;
        }
        frame_bytes_ = std::size_t(bits) * channels / 8;
        sample_bytes_ = bits / 8;
        channels_ = channels;
        floats_ = floats;
    }

public:

    // Closes the device without draining it; the object stays, closed. May
    // come from another thread while a transfer waits, which then throws.
    // A stream that was replaced leaves the one in its place open.
    void close() noexcept {
        if (open_.exchange(false) && calls(IsPlayback).stream() == id_)
            calls(IsPlayback).exit();
    }
    // Open, and not replaced by another part of the program.
    bool is_open() const noexcept { return open_ && calls(IsPlayback).stream() == id_; }

    // The rate in Hz that the device settled on (it may differ from the one
    // asked for).
    unsigned long rate() const { return ours("rate").rate(); }
    // The buffer and period sizes, in frames, that the setup settled on.
    unsigned long buffer_size() const { return ours("buffer_size").buffer_size(); }
    unsigned long period_size() const { return ours("period_size").period_size(); }
    unsigned channels() const noexcept { return channels_; }
    // The speaker of each channel, SOUND_CHANNEL_* values in channel order.
    std::vector<unsigned long> channel_positions() const {
        const Calls &c = ours("channel_positions");
        std::vector<unsigned long> positions(channels_);
        for (unsigned i = 0; i < channels_; ++i)
            positions[i] = c.position(i);
        return positions;
    }
    // Frames queued ahead of the listener (Playback) or captured and not
    // read yet (Record); empty where the device cannot tell or the stream is
    // closed (and thrown where it was replaced). May be asked from any
    // thread, also while a transfer runs.
    std::optional<std::uint64_t> delay() const {
        if (!open_)
            return std::nullopt;
        std::uint64_t frames = 0;
        if (!ours("delay").delay(&frames))
            return std::nullopt;
        return frames;
    }
    // Bytes per frame: bits * channels / 8 (4 * channels for floats).
    std::size_t frame_bytes() const noexcept { return frame_bytes_; }
    // Whether the stream was opened for float samples.
    bool is_float() const noexcept { return floats_; }

protected:
    unsigned long xruns() const { return ours("xruns").xruns(); }

    void require_open(const char *call) const {
        if (!open_)
            throw Error(std::string(call) + ": the stream is closed");
        if (calls(IsPlayback).stream() != id_)
            throw Error(std::string(call) + ": the stream was replaced");
    }
    // The direction's calls, for a stream that is still the open one.
    const Calls &ours(const char *call) const {
        require_open(call);
        return calls(IsPlayback);
    }
    // The frame count as the C call takes it, after checking that samples of
    // `size` bytes (0 for raw bytes), floats or not, fit the stream's format.
    long frames_for(std::size_t size, bool floats, std::size_t frames, const char *call) const {
        require_open(call);
        if (size != 0 && floats != floats_)
            throw Error(std::string(call) + (floats ? ": float samples for a stream of integers"
                                                    : ": integer samples for a stream of floats"));
        if (size != 0 && size != sample_bytes_)
            throw Error(std::string(call) + ": samples of " + std::to_string(size) +
                        " bytes for a stream of " + std::to_string(sample_bytes_ * 8) + " bits");
        if (frames > std::size_t(LONG_MAX))
            throw Error(std::string(call) + ": too many frames");
        return long(frames);
    }
    // The frames in `bytes` bytes of a buffer, which must hold whole frames.
    std::size_t whole_frames(std::size_t bytes, const char *call) const {
        require_open(call);
        if (bytes % frame_bytes_ != 0)
            throw Error(std::string(call) + ": " + std::to_string(bytes) +
                        " bytes are no whole number of frames of " +
                        std::to_string(frame_bytes_) + " bytes");
        return bytes / frame_bytes_;
    }

private:
    void take(Stream &other) noexcept {
        open_ = other.open_.exchange(false);
        id_ = std::exchange(other.id_, 0);
        frame_bytes_ = other.frame_bytes_;
        sample_bytes_ = other.sample_bytes_;
        channels_ = other.channels_;
        floats_ = other.floats_;
    }

    std::atomic<bool> open_{false};
    unsigned long id_ = 0;  // the library's id of the stream this one opened
    std::size_t frame_bytes_ = 0;
    std::size_t sample_bytes_ = 0;
    unsigned channels_ = 0;
    bool floats_ = false;
};

} // namespace detail

// The playback stream: opens `device`, sets it up (bits of 8, 16, 24 packed in
// 3 bytes, or 32; or alsaaudio::float32 for float samples, see
// sound_setupPlaybackDeviceFloat) and closes it on destruction, without
// draining.
class Playback : public detail::Stream<true> {
public:
    using Stream::Stream;

    // Plays `frames` interleaved frames, blocking until the device has them all;
    // T's size must be the stream's sample size.
    void write(const std::int8_t *samples, std::size_t frames) { put(samples, frames, 1); }
    void write(const std::int16_t *samples, std::size_t frames) { put(samples, frames, 2); }
    void write(const std::int32_t *samples, std::size_t frames) { put(samples, frames, 4); }
    // Floats in [-1, 1], on a stream opened with alsaaudio::float32.
    void write(const float *samples, std::size_t frames) { put(samples, frames, 4, true); }
    // Raw frames of frame_bytes() bytes each: the form for 24-bit samples.
    void write(const std::byte *frames_data, std::size_t frames) { put(frames_data, frames, 0); }
    // A whole vector of interleaved samples, or of raw frames' bytes.
    template <class T>
    void write(const std::vector<T> &samples) {
        write(samples.data(), whole_frames(samples.size() * sizeof(T), "write"));
    }

    // Blocks until all that was written has been played; the stream can then
    // be written again.
    void drain() {
        require_open("drain");
        detail::checked(sound_drainPlayback, "drain failed");
    }
    // Frames the device can take now.
    unsigned long room() const {
        require_open("room");
        return sound_getPlayBufferlen();
    }
    // Underruns since the setup: gaps the listener heard.
    unsigned long underruns() const { return xruns(); }
    // The frames heard since the setup, and when; see sound_getPlaybackPosition.
    // May be asked from any thread, also while a write or drain runs.
    Position position() const {
        require_open("position");
        std::uint64_t frames = 0, at_ns = 0;
        detail::checked([&] { return sound_getPlaybackPosition(&frames, &at_ns); },
                        "position: the stream was closed");
        return {frames, std::chrono::steady_clock::time_point(
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::nanoseconds(at_ns)))};
    }

private:
    void put(const void *data, std::size_t frames, std::size_t size, bool floats = false) {
        const long len = frames_for(size, floats, frames, "write");
        detail::checked(
            [&] { return sound_outputData(static_cast<const unsigned char *>(data), len); },
            "write failed: the stream was closed");
    }
};

// The capture stream, as Playback.
class Record : public detail::Stream<false> {
public:
    using Stream::Stream;

    // Fills `samples` with `frames` captured frames, blocking until all are
    // read; T's size must be the stream's sample size.
    void read(std::int8_t *samples, std::size_t frames) { get(samples, frames, 1); }
    void read(std::int16_t *samples, std::size_t frames) { get(samples, frames, 2); }
    void read(std::int32_t *samples, std::size_t frames) { get(samples, frames, 4); }
    void read(float *samples, std::size_t frames) { get(samples, frames, 4, true); }
    void read(std::byte *frames_data, std::size_t frames) { get(frames_data, frames, 0); }
    // Fills a whole vector of interleaved samples, or of raw frames' bytes.
    template <class T>
    void read(std::vector<T> &samples) {
        read(samples.data(), whole_frames(samples.size() * sizeof(T), "read"));
    }

    // Frames waiting in the device.
    unsigned long available() const {
        require_open("available");
        return sound_getRecordBufferlen();
    }
    // Overruns since the setup.
    unsigned long overruns() const { return xruns(); }

private:
    void get(void *data, std::size_t frames, std::size_t size, bool floats = false) {
        const long len = frames_for(size, floats, frames, "read");
        detail::checked([&] { return sound_inputData(static_cast<unsigned char *>(data), len); },
                        "read failed: the stream was closed");
    }
};

// A callback stream (see sound_startCallback) over an open Playback, an open
// Record, or both in step: `callback` is called on the library's thread for
// each block of `frames` frames (0: the period) with the block captured
// (nullptr without a Record) and the block to fill (nullptr without a
// Playback), and returns SOUND_CALLBACK_CONTINUE, _COMPLETE or _ABORT. It
// starts at construction, which throws Error where it cannot; stop() lets
// what was given play out, abort() drops it, and the destructor aborts and
// waits for the library's thread. An exception the callback throws ends the
// stream (as _ABORT does) and is thrown again by stop(), abort() or
// rethrow() on the owner's thread, never lost. From inside the callback only
// the getters may be called (position(), underruns(), ...).
class CallbackStream {
public:
    using Callback = std::function<int(const unsigned char *input, unsigned char *output,
                                       unsigned long frames, const sound_callback_time &time,
                                       unsigned int flags)>;

    CallbackStream(Playback &out, Callback callback, unsigned long frames = 0)
        : CallbackStream(SOUND_CALLBACK_PLAYBACK, out.is_open(), std::move(callback), frames) {}
    CallbackStream(Record &in, Callback callback, unsigned long frames = 0)
        : CallbackStream(SOUND_CALLBACK_RECORD, in.is_open(), std::move(callback), frames) {}
    CallbackStream(Record &in, Playback &out, Callback callback, unsigned long frames = 0)
        : CallbackStream(SOUND_CALLBACK_PLAYBACK | SOUND_CALLBACK_RECORD, in.is_open() && out.is_open(),
                         std::move(callback), frames) {}
    ~CallbackStream() {
        if (running_ && sound_isCallbackActive(directions_) == 1)
            sound_abortCallback(directions_);
    }
    CallbackStream(const CallbackStream &) = delete;
    CallbackStream &operator=(const CallbackStream &) = delete;

    // No more calls; returns once what was given has been heard.
    void stop() { end(sound_stopCallback); }
    // No more calls; what is queued is dropped.
    void abort() { end(sound_abortCallback); }
    // Whether the library still runs it (one that returned _COMPLETE plays out first).
    bool active() const { return running_ && sound_isCallbackActive(directions_) == 1; }
    // Throws what the callback threw, if it threw.
    void rethrow() {
        if (state_->error)
            std::rethrow_exception(std::exchange(state_->error, nullptr));
    }

private:
    struct State {
        Callback callback;
        std::exception_ptr error;
    };

    CallbackStream(unsigned int directions, bool open, Callback callback, unsigned long frames)
        : directions_(directions), state_(std::make_unique<State>()) {
        if (!open)
            throw Error("callback stream: the stream is closed");
        if (!callback)
            throw Error("callback stream: no callback given");
        state_->callback = std::move(callback);
        detail::checked([&] { return sound_startCallback(directions, call, nullptr, state_.get(), frames); },
                        "the callback stream cannot start");
        running_ = true;
    }

    // The C boundary: no exception crosses the library's frames.
    static int call(void *user, const unsigned char *input, unsigned char *output, unsigned long frames,
                    const sound_callback_time *time, unsigned int flags) noexcept {
        auto *state = static_cast<State *>(user);
        try {
            return state->callback(input, output, frames, *time, flags);
        } catch (...) {
            state->error = std::current_exception();
            return SOUND_CALLBACK_ABORT;
        }
    }

    void end(sound_bool (*how)(unsigned int)) {
        // One that ended by itself has nothing left to end, and is silent.
        if (std::exchange(running_, false) && sound_isCallbackActive(directions_) == 1)
            detail::checked([&] { return how(directions_); }, "the callback stream cannot end");
        rethrow();
    }

    unsigned int directions_;
    std::unique_ptr<State> state_;
    bool running_ = false;
};

namespace detail {
// An exception from the client's handler must not cross the library's C
// frames: it is dropped.
inline void forward_line(void *handler, int level, const char *line) noexcept {
    try {
        (*static_cast<MessageHandler *>(handler))(level, line);
    } catch (...) {
    }
}
} // namespace detail

// Sets the library's handler, for the whole process: every line the library
// writes goes to `handler`; an empty one puts the library's standard streams
// back. An exception that `handler` throws is dropped. Set it before the
// first stream, not while another thread is in the library.
inline void set_message_handler(MessageHandler handler) {
    // The handler this header last gave the library: freed once replaced.
    static MessageHandler *given = nullptr;
    MessageHandler *next = handler ? new MessageHandler(std::move(handler)) : nullptr;
    sound_setMessageHandler(next ? detail::forward_line : nullptr, next);
    delete std::exchange(given, next);
}

// The devices a client can offer, "default" first (see sound_listPlaybackDevices).
inline std::vector<Device> playback_devices() { return detail::device_list(true); }
inline std::vector<Device> record_devices() { return detail::device_list(false); }

// Chooses the buffer and the period, in microseconds, for the streams made
// from now on (0, 0: the library's own shape); see sound_setPlaybackBufferTime.
inline void set_playback_buffer_time(unsigned long buffer_us, unsigned long period_us = 0) {
    detail::choose_buffer_time(true, buffer_us, period_us);
}
inline void set_record_buffer_time(unsigned long buffer_us, unsigned long period_us = 0) {
    detail::choose_buffer_time(false, buffer_us, period_us);
}

// How long, in milliseconds, a stream made from now on waits for its sound
// server to come back once it is gone, and goes on (0: it fails, as by
// default); see sound_setPlaybackReconnect.
inline void set_playback_reconnect(unsigned long ms) { detail::choose_reconnect(true, ms); }
inline void set_record_reconnect(unsigned long ms) { detail::choose_reconnect(false, ms); }

} // namespace alsaaudio

#endif
