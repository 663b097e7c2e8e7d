// SPDX-License-Identifier: MIT
// alsaaudio: one blocking playback stream and one blocking capture stream on
// ALSA PCM devices, behind flat C functions.
#include "alsaaudio.h"

#include <cstdarg>
// alsa-lib 1.2.8 declares snd_lib_error_set_local outside the header's own
// extern "C" block; included first, the header's guard keeps this linkage.
extern "C" {
#include <alsa/error.h>
}
#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
const int MAXFRAME = ALSAAUDIO_MAXFRAME;
const int BUFFERSIZE = ALSAAUDIO_BUFFERSIZE;
const int PERIODSIZE = ALSAAUDIO_PERIODSIZE;
}

namespace {

snd_pcm_t *s_PlaybackHandle = nullptr;
snd_pcm_t *s_RecordHandle = nullptr;
int32_t m_intPlaybackFrame = 1;
int32_t m_intRecordFrame = 1;

// What a direction keeps beside its handle and frame size.
struct Slot {
    // A close from another thread (a stop button while a player thread is
    // inside sound_outputData) must neither race on the handle nor free it
    // under a transfer: a transfer or drain counts itself in, a close asks it
    // to stop and waits until none is left before it frees the handle. The
    // lock is held only for those few lines, never over a device call or a
    // line written.
    std::mutex lock;
    std::condition_variable left;
    int users = 0;
    std::atomic<bool> closing{false};
    // The rate of the last successful setup, 0 when not set up.
    std::atomic<unsigned long> rate{0};
    // The device had no S8 and runs as U8: samples change sign on the way.
    bool flip_sign = false;
    // Capture only: frames read since `since_ns`, a moment when the reader
    // had caught up with the device (it had to wait for frames, or the stream
    // started); how far a reader has fallen behind the device's clock.
    int64_t since_ns = -1;
    int64_t read_since = 0;
    // Reads since the clock was last asked: it is asked every few reads, not
    // every one, so that the check costs nothing beside a read of a
    // device that is quick.
    int reads_unchecked = 0;
};

Slot g_playback_slot;
Slot g_record_slot;

// The two directions differ only in these values, so open, close, setup and
// preparation are written once against this table.
struct Direction {
    snd_pcm_t *&handle;
    int32_t &frame;
    Slot &slot;
    snd_pcm_stream_t stream;
    const char *opening;
    const char *open_failed;
    const char *freed;
    const char *no_handle;
    const char *setup_failed;
    const char *set_up;
    const char *prepare_failed;
    const char *poll_failed;
    const char *ready;
    const char *timed_out;
};

const Direction kPlayback = {
    s_PlaybackHandle,
    m_intPlaybackFrame,
    g_playback_slot,
    SND_PCM_STREAM_PLAYBACK,
    "opening device '%s' for playback\n",
    "cannot open audio device '%s' for playback(%s)\n",
    "playback audio interface freed.\n",
    "cannot setup playback device. no handle\n",
    "cannot setup playback device. error occurred\n",
    "playback audio interface set up.\n",
    "cannot prepare playback audio interface for use (%s)\n",
    "playback poll failed (%s)\n",
    "playback audio interface ready for use\n",
    "timed out waiting for room in playback audio interface\n",
};

const Direction kRecord = {
    s_RecordHandle,
    m_intRecordFrame,
    g_record_slot,
    SND_PCM_STREAM_CAPTURE,
    "opening device '%s' for record\n",
    "cannot open audio device '%s' for record (%s)\n",
    "record audio interface freed.\n",
    "cannot setup record device. no handle\n",
    "cannot setup record device. error occurred\n",
    "record audio interface set up.\n",
    "cannot prepare record audio interface for use (%s)\n",
    "record poll failed (%s)\n",
    "record audio interface ready for use\n",
    "timed out waiting for frames from record audio interface\n",
};

// Time is counted in 64-bit nanoseconds: a 32-bit long overflows after two
// seconds' worth, and a nap computed from an overflowed product is no nap.
constexpr int64_t kNanosPerSecond = 1000000000;

// A device that stops for a while and goes on (a sink waking up, a resumed
// server) must not end a transfer, and one stopped for good must end it
// within about four seconds; a device whose period or buffer is long shows no
// progress for that long even when it is healthy, so both are added on top.
constexpr int64_t kStallBaseNanos = 3 * kNanosPerSecond;
// Short enough that a stall is noticed close to its time-out.
constexpr int64_t kLongestNapNanos = kNanosPerSecond / 20;
constexpr int64_t kShortestNapNanos = 1000;
// Writes in a row that do not take their whole chunk (underruns, suspends,
// short writes, signals) before a chunk is given up.
constexpr int kMostUnderrunRepairs = 8;
// Reads between two looks at the clock for a reader that never waits (see
// fell_behind): a few chunks late at most.
constexpr int kReadsPerClockCheck = 4;
// Reads in a row that move no frame before capture gives up.
constexpr int kMostFailedReads = 16;
// A suspended stream is asked to resume this often, this far apart, before it
// is prepared instead.
constexpr int kMostResumeTries = 100;
constexpr int64_t kResumeRetryNanos = 10 * 1000 * 1000;

bool sleep_nanos(int64_t nanos) {
    if (nanos <= 0 || nanos >= kNanosPerSecond)
        return false;
    timespec interval = {0, static_cast<long>(nanos)};
    nanosleep(&interval, nullptr);
    return true;
}

int64_t monotonic_nanos() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
}

// The client's handler for the library's lines, set before any other call;
// both directions' threads read it.
std::atomic<sound_message_handler> g_handler{nullptr};
std::atomic<void *> g_handler_user{nullptr};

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
    if (sound_message_handler handler = g_handler.load()) {
        handler(g_handler_user.load(), level, line.c_str());
        return;
    }
    FILE *to = level == SOUND_MESSAGE_PROGRESS ? stdout : stderr;
    fwrite(line.data(), 1, line.size(), to);
    if (to == stdout)
        fflush(stdout);
}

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

// While a handler is set, the lines that alsa-lib writes during a call of
// this library go to it too, and only those: alsa-lib's handler for this
// thread is set for the call, and the one before it put back after, so the
// client's own ALSA calls, and other threads', are left as they are. (A
// client that has set a handler of its own with snd_lib_error_set_handler
// gets every line there, as before.)
class AlsaLines {
public:
    AlsaLines() {
        if (g_handler.load(std::memory_order_relaxed) != nullptr) {
            previous_ = snd_lib_error_set_local(forward_alsa_line);
            routed_ = true;
        }
    }
    ~AlsaLines() {
        if (routed_)
            snd_lib_error_set_local(previous_);
    }
    AlsaLines(const AlsaLines &) = delete;
    AlsaLines &operator=(const AlsaLines &) = delete;

private:
    snd_local_error_handler_t previous_ = nullptr;
    bool routed_ = false;
};

sound_bool open_direction(const Direction &d, const char *name) {
    if (name == nullptr)
        return 0;
    progress(d.opening, name);
    // A blocking open of a busy device sleeps until whoever holds it lets go
    // (a sound server holding the card, or this library's own earlier
    // handle), so the open does not block and the transfers then do.
    snd_pcm_t *handle = nullptr;
    int err = snd_pcm_open(&handle, name, d.stream, SND_PCM_NONBLOCK);
    if (err >= 0 && (err = snd_pcm_nonblock(handle, 0)) < 0)
        snd_pcm_close(handle);
    if (err < 0) {
        failure(d.open_failed, name, snd_strerror(err));
        return 0;
    }
    {
        std::lock_guard<std::mutex> hold(d.slot.lock);
        d.handle = handle;
    }
    d.slot.rate = 0;
    d.slot.flip_sign = false;
    return 1;
}

// A transfer or drain counted in on its direction for as long as it lives
// (see Slot); no handle when the direction is closed or closing.
class InUse {
public:
    explicit InUse(const Direction &d) : slot_(d.slot) {
        std::lock_guard<std::mutex> hold(slot_.lock);
        handle_ = slot_.closing ? nullptr : d.handle;
        if (handle_ != nullptr)
            ++slot_.users;
    }
    ~InUse() {
        if (handle_ == nullptr)
            return;
        std::lock_guard<std::mutex> hold(slot_.lock);
        if (--slot_.users == 0)
            slot_.left.notify_all();
    }
    InUse(const InUse &) = delete;
    InUse &operator=(const InUse &) = delete;
    snd_pcm_t *handle() const { return handle_; }
    Slot &slot() const { return slot_; }
    // A close from another thread waits for this call to end.
    bool closing() const { return slot_.closing.load(std::memory_order_relaxed); }

private:
    Slot &slot_;
    snd_pcm_t *handle_;
};

void close_direction(const Direction &d) {
    snd_pcm_t *handle;
    {
        std::unique_lock<std::mutex> hold(d.slot.lock);
        if (d.handle == nullptr)
            return;
        d.slot.closing = true;
        d.slot.left.wait(hold, [&] { return d.slot.users == 0; });
        handle = d.handle;
        d.handle = nullptr;
        d.slot.closing = false;
    }
    if (handle == nullptr)
        return;  // another thread's close came first
    d.slot.rate = 0;
    snd_pcm_close(handle);
    progress("%s", d.freed);
}

// The formats whose sample size matches the frame size rule of bits/8 bytes.
bool format_for_width(unsigned long bits, snd_pcm_format_t *format) {
    switch (bits) {
    case 8: *format = SND_PCM_FORMAT_S8; return true;
    case 16: *format = SND_PCM_FORMAT_S16_LE; return true;
    case 24: *format = SND_PCM_FORMAT_S24_3LE; return true;
    case 32: *format = SND_PCM_FORMAT_S32_LE; return true;
    default: return false;
    }
}

// The first argument that the ALSA call it goes to cannot take: a rate or a
// channel count past what an unsigned int holds would otherwise be cut down
// and a different value set up without a word.
const char *refused_argument(unsigned long freq, unsigned long bits, unsigned long channels,
                             snd_pcm_format_t *format) {
    if (!format_for_width(bits, format))
        return "cannot set sample format (%s)\n";
    // A rate of 0 is no rate: a device that settles on its lowest one (1 Hz
    // through the pulse plugin) would make every transfer last for hours.
    if (freq == 0 || freq > UINT_MAX)
        return "cannot set sample rate (%s)\n";
    if (channels > UINT_MAX)
        return "cannot set channel count (%s)\n";
    return nullptr;
}

// The kernel takes new hardware parameters only from a stream that is not
// past prepared; one that has played or captured is dropped first, so that a
// client may change the rate between songs.
void stop_if_started(snd_pcm_t *handle) {
    switch (snd_pcm_state(handle)) {
    case SND_PCM_STATE_RUNNING:
    case SND_PCM_STATE_XRUN:
    case SND_PCM_STATE_DRAINING:
    case SND_PCM_STATE_PAUSED:
    case SND_PCM_STATE_SUSPENDED:
        snd_pcm_drop(handle);
        break;
    default:
        break;
    }
}

// The kernel refuses to prepare a running stream (-EBUSY): one still running
// after a failed transfer, or played before a new song, is dropped first.
int prepare_again(snd_pcm_t *handle) {
    const snd_pcm_state_t state = snd_pcm_state(handle);
    if (state == SND_PCM_STATE_RUNNING || state == SND_PCM_STATE_DRAINING)
        snd_pcm_drop(handle);
    return snd_pcm_prepare(handle);
}

// What a direction's setup learns from the device it set up.
struct Settled {
    unsigned int rate = 0;
    bool flip_sign = false;
};

// The sample format: 8-bit signed samples go to a device without S8 (the
// sound servers' plugins offer none) as U8, flipping the sign bit of each
// sample on the way, where the caller can convert (a direction's setup; a
// handle of the client's own cannot be). A set_format that fails leaves the
// record as it was, so U8 is tried on the same one.
int set_format(snd_pcm_t *handle, snd_pcm_hw_params_t *hw_params, snd_pcm_format_t format,
               Settled *settled) {
    int err = snd_pcm_hw_params_set_format(handle, hw_params, format);
    if (err < 0 && format == SND_PCM_FORMAT_S8 && settled != nullptr &&
        snd_pcm_hw_params_set_format(handle, hw_params, SND_PCM_FORMAT_U8) == 0) {
        settled->flip_sign = true;
        return 0;
    }
    return err;
}

// Reports the first failed step of the negotiation; the record is freed by the
// caller on every path.
bool negotiate(snd_pcm_t *handle, snd_pcm_hw_params_t *hw_params, snd_pcm_format_t format,
               unsigned long freq, unsigned long channels, Settled *settled) {
    unsigned int rate = static_cast<unsigned int>(freq);
    snd_pcm_uframes_t buffer_size = BUFFERSIZE;
    snd_pcm_uframes_t period_size = PERIODSIZE;
    const char *failed = nullptr;
    int err;
    if ((err = snd_pcm_hw_params_any(handle, hw_params)) < 0)
        failed = "cannot initialize hardware parameter structure (%s)\n";
    else if ((err = snd_pcm_hw_params_set_access(handle, hw_params,
                                                 SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
        failed = "cannot set access type (%s)\n";
    else if ((err = set_format(handle, hw_params, format, settled)) < 0)
        failed = "cannot set sample format (%s)\n";
    else if ((err = snd_pcm_hw_params_set_rate_near(handle, hw_params, &rate, nullptr)) < 0)
        failed = "cannot set sample rate (%s)\n";
    else if ((err = snd_pcm_hw_params_set_channels(handle, hw_params,
                                                   static_cast<unsigned int>(channels))) < 0)
        failed = "cannot set channel count (%s)\n";
    else if ((err = snd_pcm_hw_params_set_buffer_size_near(handle, hw_params, &buffer_size)) < 0)
        failed = "cannot set buffer size (%s)\n";
    else if ((err = snd_pcm_hw_params_set_period_size_near(handle, hw_params, &period_size,
                                                           nullptr)) < 0)
        failed = "cannot set period size (%s)\n";
    else if ((err = snd_pcm_hw_params(handle, hw_params)) < 0)
        failed = "cannot set parameters (%s)\n";
    if (failed == nullptr) {
        if (settled != nullptr)
            settled->rate = rate;
        return true;
    }
    failure(failed, snd_strerror(err));
    return false;
}

sound_bool setup_device(snd_pcm_t *handle, unsigned long freq, unsigned long bits,
                        unsigned long channels, Settled *settled) {
    progress("setting device to %i hz %i bits %i channels\n", static_cast<int>(freq),
             static_cast<int>(bits), static_cast<int>(channels));
    if (handle == nullptr) {
        failure("cannot setup device. no handle\n");
        return 0;
    }
    snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
    if (const char *refused = refused_argument(freq, bits, channels, &format)) {
        failure(refused, snd_strerror(-EINVAL));
        return 0;
    }
    stop_if_started(handle);
    snd_pcm_hw_params_t *hw_params = nullptr;
    int err = snd_pcm_hw_params_malloc(&hw_params);
    if (err < 0) {
        failure("cannot allocate hardware parameter structure (%s)\n", snd_strerror(err));
        return 0;
    }
    bool ok = negotiate(handle, hw_params, format, freq, channels, settled);
    snd_pcm_hw_params_free(hw_params);
    return ok ? 1 : 0;
}

sound_bool setup_direction(const Direction &d, unsigned long freq, unsigned long bits,
                           unsigned long channels) {
    if (d.handle == nullptr) {
        failure("%s", d.no_handle);
        return 0;
    }
    // Until it succeeds, the direction is not set up: a failed step has
    // already stopped what the device was doing.
    d.slot.rate = 0;
    Settled settled;
    if (!setup_device(d.handle, freq, bits, channels, &settled)) {
        failure("%s", d.setup_failed);
        return 0;
    }
    d.frame = static_cast<int32_t>(static_cast<uint32_t>(bits * channels) / 8);
    d.slot.flip_sign = settled.flip_sign;
    d.slot.rate = settled.rate;
    d.slot.since_ns = -1;
    progress("%s", d.set_up);
    return 1;
}

sound_bool prepare_direction(const Direction &d) {
    if (d.handle == nullptr)
        return 0;
    int err = prepare_again(d.handle);
    if (err < 0) {
        failure(d.prepare_failed, snd_strerror(err));
        return 0;
    }
    // A prepared capture stream has nothing to read until it starts, which
    // its first read does, so waiting for it would only ever time out.
    if (d.stream == SND_PCM_STREAM_PLAYBACK && snd_pcm_wait(d.handle, 1000) < 0) {
        failure(d.poll_failed, strerror(errno));
        return 0;
    }
    progress("%s", d.ready);
    return 1;
}

unsigned long buffer_level(snd_pcm_t *handle) {
    if (handle == nullptr)
        return 0;
    return static_cast<unsigned long>(snd_pcm_avail_update(handle));
}

void copy_catalogue_name(char *name, unsigned long index) {
    if (name == nullptr)
        return;
    static const char *const kCatalogue[] = {"default", "plughw:0,0"};
    const char *entry = kCatalogue[index == 0 ? 0 : 1];
    memcpy(name, entry, strlen(entry) + 1);
}

// What the device settled on, as far as the wait for frames needs it.
struct Pace {
    unsigned int rate = 48000;
    snd_pcm_uframes_t buffer = BUFFERSIZE;
    snd_pcm_uframes_t period = PERIODSIZE;
    int64_t stall_nanos = kStallBaseNanos;
    // A buffer of few, long periods (or too small for two chunks): there,
    // waiting for room for a whole chunk with naps of a period lets the
    // device run dry between two of its period steps.
    bool few_periods = false;
};

int64_t frames_to_nanos(snd_pcm_uframes_t frames, unsigned int rate) {
    return static_cast<int64_t>(frames) * kNanosPerSecond / rate;
}

Pace device_pace(snd_pcm_t *handle) {
    Pace pace;
    snd_pcm_hw_params_t *current;
    snd_pcm_hw_params_alloca(&current);
    if (snd_pcm_hw_params_current(handle, current) == 0) {
        unsigned int rate = 0;
        snd_pcm_uframes_t buffer = 0, period = 0;
        if (snd_pcm_hw_params_get_rate(current, &rate, nullptr) == 0 && rate > 0)
            pace.rate = rate;
        if (snd_pcm_hw_params_get_buffer_size(current, &buffer) == 0 && buffer > 0)
            pace.buffer = buffer;
        if (snd_pcm_hw_params_get_period_size(current, &period, nullptr) == 0 && period > 0)
            pace.period = period;
    }
    pace.stall_nanos = kStallBaseNanos + frames_to_nanos(pace.period, pace.rate) +
                       frames_to_nanos(pace.buffer, pace.rate);
    pace.few_periods = pace.buffer < 2 * static_cast<snd_pcm_uframes_t>(MAXFRAME) ||
                       4 * pace.period >= pace.buffer;
    return pace;
}

// Sleeps for about as long as `frames` take to play or arrive: the device
// cannot have them any sooner. Frames move a period at a time, so shorter
// naps would only wake up to find nothing new; but where periods are few and
// long, a nap of a period that overshoots slides past a period step now and
// then, and the buffer cannot ride out a step missed, so there naps stay
// within half a period. Every nap is long enough for time to pass, so that a
// stall is always noticed.
void sleep_for_frames(snd_pcm_uframes_t frames, const Pace &pace) {
    const snd_pcm_uframes_t awaited =
        pace.few_periods ? std::min(frames, (pace.period + 1) / 2)
                         : std::max(frames, pace.period);
    sleep_nanos(std::clamp(frames_to_nanos(awaited, pace.rate), kShortestNapNanos,
                           kLongestNapNanos));
}

// What one transfer call learns about its device as it goes.
struct Flow {
    const InUse &use;
    snd_pcm_t *handle;
    const char *timed_out;
    Pace pace;
    bool paced = false;
    // Frames the device has reported (room to play into, or captured frames
    // to read) that no transfer has used yet: that only grows while the
    // device runs, so a chunk it covers needs no new query.
    snd_pcm_uframes_t credit = 0;
    Flow(const Direction &d, const InUse &u) : use(u), handle(u.handle()), timed_out(d.timed_out) {}

    const Pace &known_pace() {
        if (!paced) {
            pace = device_pace(handle);
            paced = true;
        }
        return pace;
    }

    // Advances through the client's buffer by what a transfer moved.
    template <typename Byte>
    void moved(snd_pcm_sframes_t frames, int32_t frame, Byte **data, long *len) {
        const auto n = static_cast<snd_pcm_uframes_t>(frames);
        *len -= static_cast<long>(frames);
        *data += n * static_cast<snd_pcm_uframes_t>(frame);
        credit = credit > n ? credit - n : 0;
    }
};

// Waits until the device reports frames for the whole chunk, or a negative
// code, which the transfer then reports; `take` is how many frames to move.
// Where periods are few (see Pace), the transfer moves whatever is there once
// a period of it is, and then the rest of that report. False when the
// direction is being closed, or when the device stalled, which is reported.
// `short_of` gets what the device had, and when, if it was fewer frames
// than the chunk.
struct Shortfall {
    snd_pcm_sframes_t had = -1;
    int64_t at_ns = 0;
};
bool wait_for_frames(snd_pcm_uframes_t chunk, Flow *f, snd_pcm_uframes_t *take,
                     Shortfall *short_of = nullptr) {
    *take = chunk;
    if (f->credit >= chunk)
        return true;
    if (f->credit > 0 && f->paced && f->pace.few_periods) {
        *take = f->credit;
        return true;
    }
    snd_pcm_sframes_t avail = snd_pcm_avail_update(f->handle);
    if (avail >= 0 && static_cast<snd_pcm_uframes_t>(avail) < chunk) {
        const Pace &pace = f->known_pace();
        const snd_pcm_uframes_t wanted = pace.few_periods ? std::min(chunk, pace.period) : chunk;
        int64_t last_growth = monotonic_nanos();
        if (short_of != nullptr)
            *short_of = {avail, last_growth};
        while (avail >= 0 && static_cast<snd_pcm_uframes_t>(avail) < wanted) {
            sleep_for_frames(wanted - static_cast<snd_pcm_uframes_t>(avail), pace);
            if (f->use.closing())
                return false;
            snd_pcm_sframes_t now_avail = snd_pcm_avail_update(f->handle);
            // The report that skips the hardware lags behind it: in plugin
            // chains it moves only after a query that syncs (or a transfer),
            // and a suspended or unplugged hw stream keeps its last count. So
            // every look that shows nothing new asks the query that syncs.
            if (now_avail >= 0 && now_avail <= avail)
                now_avail = snd_pcm_avail(f->handle);
            const int64_t now = monotonic_nanos();
            if (now_avail > avail) {
                last_growth = now;
            } else if (now_avail >= 0 && now - last_growth >= pace.stall_nanos) {
                failure("%s", f->timed_out);
                return false;
            }
            avail = now_avail;
        }
        if (avail >= 0)
            *take = std::min(chunk, static_cast<snd_pcm_uframes_t>(avail));
    }
    f->credit = avail < 0 ? 0 : static_cast<snd_pcm_uframes_t>(avail);
    return true;
}

// Brings a suspended stream back: resume while the device asks for patience,
// and prepare it when resuming is refused or takes too long. The prepare's
// error when that fails too.
int bring_back_suspended(snd_pcm_t *handle) {
    int err;
    for (int tries = 0; (err = snd_pcm_resume(handle)) == -EAGAIN && tries < kMostResumeTries;
         ++tries)
        sleep_nanos(kResumeRetryNanos);
    return err < 0 ? prepare_again(handle) : 0;
}

constexpr const char *kWriteFailed = "write to audio interface failed (%i) (%s)\n";
constexpr const char *kReadFailed = "read from audio interface failed (%i) (%s)\n";

// A transfer's failure line: the result and ALSA's text for it.
void report_failure(const char *line, long result) {
    failure(line, static_cast<int>(result), snd_strerror(static_cast<int>(result)));
}

// A write that did not take all it was given. Underruns, suspends, signals and
// short writes are repaired and the rest written again, up to a bound; false
// ends the call.
bool repair_write(snd_pcm_t *handle, snd_pcm_sframes_t written, int *repairs) {
    const bool recoverable = written >= 0 || written == -EPIPE || written == -ESTRPIPE ||
                             written == -EINTR;
    if (!recoverable) {
        report_failure(kWriteFailed, written);
        return false;
    }
    if ((*repairs)++ == kMostUnderrunRepairs) {
        if (written == -EPIPE)
            failure("cannot recover playback audio interface from underrun (%s)\n",
                    snd_strerror(-EPIPE));
        else
            report_failure(kWriteFailed, written);
        return false;
    }
    int err = 0;
    if (written == -EPIPE) {
        failure("\nbroken pipe in playback audio interface. fixing...\n");
        err = prepare_again(handle);
    } else if (written == -ESTRPIPE) {
        failure("playback audio interface suspended. resuming...\n");
        err = bring_back_suspended(handle);
    }
    // A stream that cannot be prepared again (a server gone, a device
    // unplugged meanwhile) fails every further write the same way.
    if (err < 0) {
        report_failure(kWriteFailed, err);
        return false;
    }
    return true;
}

// Where a stream ends in the kernel: a card's own device, and plugins over
// one (dmix, plug over hw), report the card; a sound server's plugin, and
// devices of alsa-lib's own such as null, report none.
bool ends_in_kernel(snd_pcm_t *handle) {
    snd_pcm_info_t *info;
    snd_pcm_info_alloca(&info);
    return snd_pcm_info(handle, info) == 0 && snd_pcm_info_get_card(info) >= 0;
}

// A drain's state and progress: the room report grows while the device
// plays, and a device that plays nothing for the stall time is given up on.
struct DrainWatch {
    const Pace *pace;
    snd_pcm_sframes_t last = -1;
    int64_t last_growth = monotonic_nanos();
    explicit DrainWatch(const Pace &p) : pace(&p) {}
    // False, with the time-out line, when the device has stalled.
    bool progressing(snd_pcm_sframes_t avail) {
        const int64_t now = monotonic_nanos();
        if (avail > last) {
            last = avail;
            last_growth = now;
        } else if (now - last_growth >= pace->stall_nanos) {
            failure("timed out waiting for playback audio interface to drain\n");
            return false;
        }
        return true;
    }
    void nap(snd_pcm_sframes_t avail) const {
        const auto buffer = static_cast<snd_pcm_sframes_t>(pace->buffer);
        sleep_for_frames(static_cast<snd_pcm_uframes_t>(std::max<snd_pcm_sframes_t>(
                             buffer - std::max<snd_pcm_sframes_t>(avail, 0), 1)),
                         *pace);
    }
};

enum class Drained { played_out, failed, stopped };

// A card's stream is ended by the kernel: in its draining state it plays
// silence after the last frame (where running dry would replay up to a period
// of what the ring held before) and keeps a USB device's transfers in flight
// to the end. The drain is asked for on a non-blocking handle, so that the
// state can be watched, and the stall rule bounded, from here.
Drained drain_in_kernel(const InUse &use, const Pace &pace) {
    snd_pcm_t *handle = use.handle();
    DrainWatch watch(pace);
    snd_pcm_nonblock(handle, 1);
    int err = snd_pcm_drain(handle);
    Drained result = Drained::played_out;
    for (;;) {
        const snd_pcm_state_t state = snd_pcm_state(handle);
        if (state == SND_PCM_STATE_SUSPENDED) {
            if ((err = bring_back_suspended(handle)) < 0)
                break;
            // A stream prepared afresh has lost what it held; one resumed
            // goes on draining.
            continue;
        }
        if (state == SND_PCM_STATE_DISCONNECTED) {
            err = -ENODEV;
            break;
        }
        if (state == SND_PCM_STATE_RUNNING || state == SND_PCM_STATE_PREPARED) {
            // Resumed into the state the drain was asked in.
            err = snd_pcm_drain(handle);
            if (err < 0 && err != -EAGAIN)
                break;
        } else if (state != SND_PCM_STATE_DRAINING) {
            err = 0;
            break;  // played out, or an underrun the drain turned into its end
        }
        const snd_pcm_sframes_t avail = snd_pcm_avail(handle);
        if (use.closing()) {
            result = Drained::stopped;
            break;
        }
        if (!watch.progressing(avail)) {
            result = Drained::stopped;
            snd_pcm_drop(handle);
            break;
        }
        watch.nap(avail);
    }
    snd_pcm_nonblock(handle, 0);
    if (result == Drained::played_out && err < 0 && err != -EAGAIN) {
        report_failure(kWriteFailed, err);
        return Drained::failed;
    }
    return result;
}

// A sound server's plugin never ends a stream as the kernel does: its drain
// waits on the server, for as long as a frozen one stays frozen. So the end
// is watched for here. The ring's report of room is no sign of the end: the
// server holds what the ring handed it (as much as a buffer: the plugins size
// the server's queue by it), and through mmap emulation the report copies
// the server's pointer, runs past the buffer and never tells of an underrun.
// What is a sign: the stream running dry (the server has played all it had),
// or the ring having handed on all it held and the server having had the
// time its queue takes to play, with a period more for the server's steps.
Drained drain_through_server(const InUse &use, const Pace &pace) {
    snd_pcm_t *handle = use.handle();
    const auto buffer = static_cast<snd_pcm_sframes_t>(pace.buffer);
    const int64_t queue_nanos =
        frames_to_nanos(pace.buffer, pace.rate) + frames_to_nanos(pace.period, pace.rate);
    DrainWatch watch(pace);
    int64_t handed_on = -1;
    for (;;) {
        const snd_pcm_state_t state = snd_pcm_state(handle);
        if (state != SND_PCM_STATE_RUNNING && state != SND_PCM_STATE_SUSPENDED &&
            state != SND_PCM_STATE_DISCONNECTED)
            return Drained::played_out;  // run dry, never started, or dropped
        const snd_pcm_sframes_t avail = snd_pcm_avail(handle);
        if (avail == -EPIPE)
            return Drained::played_out;
        if (avail == -ESTRPIPE) {
            if (int err = bring_back_suspended(handle); err < 0) {
                report_failure(kWriteFailed, err);
                return Drained::failed;
            }
            watch = DrainWatch(pace);
            handed_on = -1;
            continue;
        }
        if (avail < 0) {
            report_failure(kWriteFailed, avail);
            return Drained::failed;
        }
        if (avail >= buffer) {
            const int64_t now = monotonic_nanos();
            if (handed_on < 0)
                handed_on = now;
            else if (now - handed_on >= queue_nanos)
                return Drained::played_out;
        } else if (!watch.progressing(avail)) {
            return Drained::stopped;
        }
        watch.nap(avail);
        if (use.closing())
            return Drained::stopped;
    }
}

// Plays out what the playback stream holds, then leaves it prepared, so that
// the next write starts it with no broken pipe.
sound_bool drain_playback(const InUse &use) {
    snd_pcm_t *handle = use.handle();
    const snd_pcm_state_t state = snd_pcm_state(handle);
    if (state != SND_PCM_STATE_RUNNING && state != SND_PCM_STATE_XRUN &&
        state != SND_PCM_STATE_SUSPENDED && state != SND_PCM_STATE_DISCONNECTED &&
        state != SND_PCM_STATE_DRAINING)
        return 1;  // nothing was ever started, or it was dropped
    const Pace pace = device_pace(handle);
    const Drained drained = ends_in_kernel(handle) ? drain_in_kernel(use, pace)
                                                   : drain_through_server(use, pace);
    if (drained != Drained::played_out)
        return 0;
    if (int err = prepare_again(handle); err < 0) {
        report_failure(kWriteFailed, err);
        return 0;
    }
    return 1;
}

// Reads have fallen behind the device when, since the reader last caught up
// with it, fewer frames were read than the stream's clock says came in, by
// more than the buffer holds and more than a late burst can explain: a
// quarter of a second, past a sound server's fragments, network jitter and a
// loaded machine. On hw that is an overrun, which the kernel reports; a sound
// server reports none: PulseAudio queues what was not read (seconds of it),
// PipeWire drops it. Frames the device still holds are queued, not lost,
// unless they are more than its buffer: then they are stale.
// `seen` is what the device held at a moment, when the caller knows it.
bool fell_behind(const Slot &slot, snd_pcm_t *handle, const Pace &pace, const Shortfall *seen) {
    const int64_t ran = (seen ? seen->at_ns : monotonic_nanos()) - slot.since_ns;
    const int64_t arrived = ran * static_cast<int64_t>(pace.rate) / kNanosPerSecond;
    const auto buffer = static_cast<int64_t>(pace.buffer);
    const int64_t margin = buffer + std::max<int64_t>(buffer, pace.rate / 4);
    if (arrived - slot.read_since <= margin)
        return false;
    const snd_pcm_sframes_t held = seen ? seen->had : snd_pcm_avail(handle);
    if (held < 0)
        return false;  // the next read reports the stream's own error
    return held > buffer || arrived - slot.read_since - held > margin;
}

// The sign bit of every 8-bit sample, for a device that runs as U8.
void flip_signs(const unsigned char *from, unsigned char *to, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i)
        to[i] = static_cast<unsigned char>(from[i] ^ 0x80u);
}

// Bytes of converted samples one playback write takes at most.
constexpr size_t kConvertBytes = 4096;

}  // namespace

extern "C" {

ALSAAUDIO_API void sound_setMessageHandler(sound_message_handler handler, void *user) {
    g_handler_user = user;
    g_handler = handler;
}

ALSAAUDIO_API sound_bool sound_initPlayback(const char *name) {
    const AlsaLines alsa_lines;
    return open_direction(kPlayback, name);
}

ALSAAUDIO_API sound_bool sound_initRecord(const char *name) {
    const AlsaLines alsa_lines;
    return open_direction(kRecord, name);
}

ALSAAUDIO_API void sound_exitPlayback(void) {
    const AlsaLines alsa_lines;
    close_direction(kPlayback);
}

ALSAAUDIO_API void sound_exitRecord(void) {
    const AlsaLines alsa_lines;
    close_direction(kRecord);
}

ALSAAUDIO_API sound_bool sound_setupDevice(snd_pcm_t *handle, unsigned long freq,
                                           unsigned long bits, unsigned long channels) {
    const AlsaLines alsa_lines;
    return setup_device(handle, freq, bits, channels, nullptr);
}

ALSAAUDIO_API sound_bool sound_setupPlaybackDevice(unsigned long freq, unsigned long bits,
                                                   unsigned long channels) {
    const AlsaLines alsa_lines;
    return setup_direction(kPlayback, freq, bits, channels);
}

ALSAAUDIO_API sound_bool sound_setupRecordDevice(unsigned long freq, unsigned long bits,
                                                 unsigned long channels) {
    const AlsaLines alsa_lines;
    return setup_direction(kRecord, freq, bits, channels);
}

ALSAAUDIO_API sound_bool sound_play(void) {
    const AlsaLines alsa_lines;
    return prepare_direction(kPlayback);
}

ALSAAUDIO_API sound_bool sound_record(void) {
    const AlsaLines alsa_lines;
    return prepare_direction(kRecord);
}

ALSAAUDIO_API void sound_enumerateDevices(void) {}

ALSAAUDIO_API unsigned long sound_getPlaybackDeviceCount(void) {
    return 2;
}

ALSAAUDIO_API unsigned long sound_getRecordDeviceCount(void) {
    return 2;
}

ALSAAUDIO_API void sound_getPlaybackDeviceName(char *name, unsigned long index) {
    copy_catalogue_name(name, index);
}

ALSAAUDIO_API void sound_getRecordDeviceName(char *name, unsigned long index) {
    copy_catalogue_name(name, index);
}

ALSAAUDIO_API unsigned long sound_getPlayBufferlen(void) {
    const AlsaLines alsa_lines;
    return buffer_level(s_PlaybackHandle);
}

ALSAAUDIO_API unsigned long sound_getRecordBufferlen(void) {
    const AlsaLines alsa_lines;
    return buffer_level(s_RecordHandle);
}

ALSAAUDIO_API void sound_sleep(int ms) {
    // 64-bit so that no int makes the product overflow.
    sleep_nanos(static_cast<long>(static_cast<int64_t>(ms) * 100));
}

ALSAAUDIO_API sound_bool sound_outputData(const unsigned char *data, long len) {
    const InUse use(kPlayback);
    snd_pcm_t *handle = use.handle();
    if (handle == nullptr)
        return 0;
    // alsa-lib asserts on a null buffer, ending the client's process.
    if (data == nullptr && len > 0) {
        report_failure(kWriteFailed, -EFAULT);
        return 0;
    }
    const AlsaLines alsa_lines;
    Flow flow(kPlayback, use);
    const int32_t frame = m_intPlaybackFrame;
    const bool flip = use.slot().flip_sign;
    const long most = flip ? std::clamp<long>(static_cast<long>(kConvertBytes) / std::max(frame, 1),
                                              1, MAXFRAME)
                           : MAXFRAME;
    // Only for a device that runs as U8: the client's frames are its own.
    std::vector<unsigned char> converted;
    if (flip)
        converted.resize(static_cast<size_t>(most) * static_cast<size_t>(std::max(frame, 1)));
    int repairs = 0;
    while (len > 0) {
        const snd_pcm_uframes_t output = static_cast<snd_pcm_uframes_t>(std::min(len, most));
        snd_pcm_uframes_t take;
        if (!wait_for_frames(output, &flow, &take) || use.closing())
            return 0;
        const unsigned char *from = data;
        if (flip) {
            flip_signs(data, converted.data(), take * static_cast<size_t>(frame));
            from = converted.data();
        }
        snd_pcm_sframes_t written = snd_pcm_writei(handle, from, take);
        if (written > 0) {
            // A short write went as far as an underrun or a signal let it:
            // those frames are on their way, so the rest follows them.
            flow.moved(written, frame, &data, &len);
            if (written == static_cast<snd_pcm_sframes_t>(take)) {
                repairs = 0;
                continue;
            }
        }
        flow.credit = 0;
        if (!repair_write(handle, written, &repairs))
            return 0;
    }
    return 1;
}

ALSAAUDIO_API sound_bool sound_drainPlayback(void) {
    const InUse use(kPlayback);
    if (use.handle() == nullptr)
        return 0;
    const AlsaLines alsa_lines;
    return drain_playback(use);
}

ALSAAUDIO_API unsigned long sound_getPlaybackRate(void) {
    return g_playback_slot.rate;
}

ALSAAUDIO_API unsigned long sound_getRecordRate(void) {
    return g_record_slot.rate;
}

ALSAAUDIO_API sound_bool sound_inputData(unsigned char *data, long len) {
    const InUse use(kRecord);
    snd_pcm_t *handle = use.handle();
    if (handle == nullptr)
        return 0;
    if (len <= 0)
        return 1;
    if (data == nullptr) {
        report_failure(kReadFailed, -EFAULT);
        return 0;
    }
    const AlsaLines alsa_lines;
    Slot &slot = use.slot();
    Flow flow(kRecord, use);
    const int32_t frame = m_intRecordFrame;
    int idle_reads = 0;
    bool may_be_prepared = true;
    // What the device would give next is old or has gaps: start afresh, as
    // after an overrun on hw.
    const auto start_afresh = [&] {
        flow.credit = 0;
        may_be_prepared = true;
        slot.since_ns = -1;
        const int err = prepare_again(handle);
        report_failure(kReadFailed, -EPIPE);
        return err >= 0;
    };
    for (;;) {
        // A prepared capture stream fills only once started, and the wait
        // below would wait for it in vain.
        if (may_be_prepared && snd_pcm_state(handle) == SND_PCM_STATE_PREPARED) {
            snd_pcm_start(handle);
            slot.since_ns = monotonic_nanos();
            slot.read_since = 0;
        }
        may_be_prepared = false;
        const snd_pcm_uframes_t input = static_cast<snd_pcm_uframes_t>(std::min(len, 512L));
        snd_pcm_uframes_t take;
        Shortfall short_of;
        if (!wait_for_frames(input, &flow, &take, &short_of) || use.closing())
            return 0;
        if (short_of.had >= 0) {
            // The device had too few frames: the reader had caught up with
            // it then, unless the clock says that frames it never counted
            // had come in.
            if (slot.since_ns >= 0 && fell_behind(slot, handle, flow.known_pace(), &short_of)) {
                if (!start_afresh())
                    return 0;
                continue;
            }
            // It is still caught up now that the device has enough.
            slot.since_ns = monotonic_nanos();
            slot.read_since = -static_cast<int64_t>(flow.credit);
        }
        snd_pcm_sframes_t got = snd_pcm_readi(handle, data, take);
        if (got > 0) {
            // A short read is what came in before an error stopped the
            // stream: those frames are real, so they are kept.
            if (slot.flip_sign)
                flip_signs(data, data, static_cast<size_t>(got) * static_cast<size_t>(frame));
            flow.moved(got, frame, &data, &len);
            idle_reads = 0;
            slot.read_since += got;
            if (slot.since_ns >= 0 && ++slot.reads_unchecked >= kReadsPerClockCheck) {
                slot.reads_unchecked = 0;
                if (fell_behind(slot, handle, flow.known_pace(), nullptr) && !start_afresh())
                    return 0;
            }
            if (len <= 0)
                return 1;
        } else {
            flow.credit = 0;
            may_be_prepared = true;
            slot.since_ns = -1;
            // A device gone or a stream never set up fails every read alike,
            // as does one that cannot be brought back: no retry mends those.
            int err = 0;
            if (got == -ENODEV || got == -EBADFD) {
                err = static_cast<int>(got);
                report_failure(kReadFailed, got);
            } else if (got == -ESTRPIPE) {
                report_failure(kReadFailed, got);
                err = bring_back_suspended(handle);
            } else if (got < 0 && got != -EINTR) {
                // Not for a signal, which only cut the read short: a prepare
                // would throw away what the device holds.
                err = prepare_again(handle);
                report_failure(kReadFailed, got);
            }
            if (err < 0)
                return 0;
            if (++idle_reads == kMostFailedReads) {
                failure("read from audio interface failed %i times in a row. giving up\n",
                        kMostFailedReads);
                return 0;
            }
        }
        if (use.closing())
            return 0;
    }
}

}  // extern "C"
