// SPDX-License-Identifier: MIT
// Callback streams: a thread of the library's that calls the client's
// function for each block, playing what it gives and handing it what was
// captured; and the looks at the ring that never wait, for a client that
// must not block.
#include "internal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <thread>

namespace alsaaudio_detail {
namespace {

// One callback stream, on playback, capture, or both in step. The client's
// thread starts it; the stream's thread runs it until the callback ends it,
// or a stop or an abort does, and calls `finished` once as it ends. The
// thread is joined by whoever asks next on its directions (a start, a stop,
// an abort, a close), so that one that ended by itself is freed too.
struct CallbackStream {
    unsigned int directions = 0;
    sound_callback callback = nullptr;
    sound_finished_callback finished = nullptr;
    void *user = nullptr;
    unsigned long frames = 0;
    std::thread thread;
    std::atomic<bool> stopping{false};  // no more calls; what was given plays out
    std::atomic<bool> aborting{false};  // no more calls; what is queued is dropped
    std::atomic<bool> running{true};    // false once `finished` has been called
};

// The streams of the two directions (a duplex stream holds both), under
// this lock, which is held only to look at or change them, never over a
// callback or a join.
std::mutex g_lock;
CallbackStream *g_streams[2] = {nullptr, nullptr};

// The calling thread is a callback stream's, inside its callback.
thread_local bool t_inside = false;

constexpr unsigned int kBoth = SOUND_CALLBACK_PLAYBACK | SOUND_CALLBACK_RECORD;

const Direction &direction_of(int index) { return index == 0 ? kPlayback : kRecord; }

const char *name_of(const Direction &d) {
    return d.stream == SND_PCM_STREAM_PLAYBACK ? "playback" : "record";
}

uint64_t frames_ns(uint64_t frames, unsigned long rate) {
    return rate == 0 ? 0 : frames * static_cast<uint64_t>(kNanosPerSecond) / rate;
}

// What happened since the last call: the counters of the directions in use,
// as they were then and are now.
struct Counters {
    unsigned long underruns = 0, overruns = 0;
    static Counters now() { return {kPlayback.slot.xruns.load(), kRecord.slot.xruns.load()}; }
};

// The callback's view of one block: when the call began, when the block
// given will be heard (after all that was written before it, as the position
// tells), and when the block captured came in. `*moving`: the listener has
// begun to hear the stream.
uint64_t heard_at(unsigned long rate, bool *moving) {
    Timeline::Reading r;
    *moving = false;
    if (!playback_reading(&r))
        return static_cast<uint64_t>(monotonic_nanos());
    *moving = r.told > 0;
    return static_cast<uint64_t>(r.at_ns) + frames_ns(static_cast<uint64_t>(r.written - r.told), rate);
}

// The times of a direction's blocks, each a block's length after the one
// before while the sound goes on: a server's report may drift from what it
// plays by a few per cent for seconds and then catch up at once (PipeWire's
// does, by up to 100 ms), which would stretch the blocks' times and then
// jump them back. Each time moves toward the device's by a millisecond at
// most; until the stream runs, after a gap or a loss, and where the two part
// by more than the buffer, it is the device's.
class BlockTimes {
public:
    uint64_t next(uint64_t reported, uint64_t block_ns, uint64_t buffer_ns, bool afresh) {
        const int64_t expected = static_cast<int64_t>(last_ + block_ns);
        const int64_t off = static_cast<int64_t>(reported) - expected;
        if (afresh || last_ == 0 || std::abs(off) > static_cast<int64_t>(buffer_ns))
            last_ = reported;
        else
            last_ = static_cast<uint64_t>(expected + std::clamp(off, -kNudgeNanos, kNudgeNanos));
        return last_;
    }

private:
    static constexpr int64_t kNudgeNanos = 1000 * 1000;
    uint64_t last_ = 0;
};

uint64_t captured_at(uint64_t read_ns, unsigned long frames, unsigned long rate) {
    snd_pcm_sframes_t held = 0;
    {
        const InUse use(kRecord, InUse::kGetter);
        const Looking look(use);
        if (use.handle() != nullptr && look)
            record_held(use.handle(), &held);  // else, or where it cannot tell: nothing held
    }
    const uint64_t back = frames_ns(frames + static_cast<uint64_t>(held), rate);
    return read_ns > back ? read_ns - back : 0;
}

void run(CallbackStream *s) {
    snd_lib_error_set_local(forward_alsa_line);
    const bool plays = (s->directions & SOUND_CALLBACK_PLAYBACK) != 0;
    const bool records = (s->directions & SOUND_CALLBACK_RECORD) != 0;
    const unsigned long rate = plays ? kPlayback.slot.rate.load() : kRecord.slot.rate.load();
    const auto out_frame = static_cast<size_t>(std::max(m_intPlaybackFrame, 1));
    const auto in_frame = static_cast<size_t>(std::max(m_intRecordFrame, 1));
    const auto frames = static_cast<long>(s->frames);
    std::vector<unsigned char> in(records ? static_cast<size_t>(frames) * in_frame : 0);
    std::vector<unsigned char> out(plays ? static_cast<size_t>(frames) * out_frame : 0);
    // The client's samples are signed or floats: silence is 0 in each.
    const unsigned char silence = 0;
    bool complete = false, ok = true;
    if (plays && records) {
        // Primed with silence, a buffer less a block, so that the block given
        // back for each block captured finds room and the ring never runs dry.
        const long prime = static_cast<long>(kPlayback.slot.buffer_size.load()) - frames;
        std::vector<unsigned char> quiet(static_cast<size_t>(std::max(prime, 0L)) * out_frame, silence);
        ok = prime <= 0 || write_frames(quiet.data(), prime);
    }
    Counters last = Counters::now();
    const uint64_t block_ns = frames_ns(s->frames, rate);
    BlockTimes heard, captured;
    while (ok && !s->stopping && !s->aborting) {
        sound_callback_time time = {};
        uint64_t read_ns = 0;
        if (records) {
            if (!(ok = read_frames(in.data(), frames)))
                break;
            read_ns = static_cast<uint64_t>(monotonic_nanos());
        }
        time.current_ns = static_cast<uint64_t>(monotonic_nanos());
        const Counters now = Counters::now();
        unsigned int flags = 0;
        if (plays && now.underruns != last.underruns)
            flags |= SOUND_CALLBACK_OUTPUT_UNDERFLOW;
        if (records && now.overruns != last.overruns)
            flags |= SOUND_CALLBACK_INPUT_OVERFLOW;
        last = now;
        if (plays) {
            bool moving = false;
            const uint64_t reported = heard_at(rate, &moving);
            time.output_ns = heard.next(reported, block_ns, frames_ns(kPlayback.slot.buffer_size.load(), rate),
                                        !moving || (flags & SOUND_CALLBACK_OUTPUT_UNDERFLOW) != 0);
        }
        if (records)
            time.input_ns = captured.next(captured_at(read_ns, s->frames, rate), block_ns,
                                          frames_ns(kRecord.slot.buffer_size.load(), rate),
                                          (flags & SOUND_CALLBACK_INPUT_OVERFLOW) != 0);
        if (plays)
            std::fill(out.begin(), out.end(), silence);
        t_inside = true;
        const int said = s->callback(s->user, records ? in.data() : nullptr, plays ? out.data() : nullptr,
                                     s->frames, &time, flags);
        t_inside = false;
        if (said == SOUND_CALLBACK_ABORT) {
            s->aborting = true;
            break;
        }
        if (plays && !(ok = write_frames(out.data(), frames)))
            break;
        if (said == SOUND_CALLBACK_COMPLETE) {
            complete = true;
            break;
        }
    }
    if (plays && !s->aborting && (complete || s->stopping) && ok)
        drain_frames();
    if (s->aborting) {
        // What is queued is dropped, and the stream left ready for more.
        for (int i = 0; i < 2; ++i) {
            if ((s->directions & (1u << i)) == 0)
                continue;
            const InUse use(direction_of(i));
            if (use.handle() != nullptr)
                prepare_again(use.slot(), use.handle());
        }
    }
    if (s->finished != nullptr)
        s->finished(s->user);
    for (int i = 0; i < 2; ++i)
        if ((s->directions & (1u << i)) != 0)
            direction_of(i).slot.callback = false;
    s->running = false;
}

// Frees the stream, joining its thread, once no direction holds it.
void reap(CallbackStream *s) {
    if (s->thread.joinable())
        s->thread.join();
    delete s;
}

// Takes the streams on `directions` that have ended by themselves out of the
// table, so that they can be reaped; the caller reaps them unlocked.
std::vector<CallbackStream *> take_ended(unsigned int directions) {
    std::vector<CallbackStream *> ended;
    for (int i = 0; i < 2; ++i) {
        CallbackStream *s = g_streams[i];
        if ((directions & (1u << i)) == 0 || s == nullptr || s->running)
            continue;
        for (auto &slot : g_streams)
            if (slot == s)
                slot = nullptr;
        ended.push_back(s);
    }
    return ended;
}

bool valid(unsigned int directions) {
    return directions >= SOUND_CALLBACK_PLAYBACK && directions <= kBoth;
}

// Ends the streams that run on `directions`: stop lets what was given play
// out, abort drops it; false where none runs there.
bool end_streams(unsigned int directions, bool abort) {
    std::vector<CallbackStream *> ending;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        ending = take_ended(directions);
        for (int i = 0; i < 2; ++i) {
            CallbackStream *s = g_streams[i];
            if ((directions & (1u << i)) == 0 || s == nullptr)
                continue;
            for (auto &slot : g_streams)
                if (slot == s)
                    slot = nullptr;
            (abort ? s->aborting : s->stopping) = true;
            if (abort)
                for (int d = 0; d < 2; ++d)
                    if ((s->directions & (1u << d)) != 0)
                        direction_of(d).slot.abandon = true;
            ending.push_back(s);
        }
    }
    bool any = false;
    for (CallbackStream *s : ending) {
        any = any || s->running;
        const unsigned int held = s->directions;
        reap(s);
        for (int d = 0; d < 2; ++d)
            if ((held & (1u << d)) != 0)
                direction_of(d).slot.abandon = false;
    }
    return any;
}

sound_bool start(unsigned int directions, sound_callback callback, sound_finished_callback finished,
                 void *user, unsigned long frames) {
    if (!valid(directions)) {
        failure("cannot start a callback stream on directions %u: they are 1 (playback), 2 (record) "
                "or 3 (both)\n",
                directions);
        return 0;
    }
    if (callback == nullptr) {
        failure("cannot start a callback stream: no callback given\n");
        return 0;
    }
    std::vector<CallbackStream *> ended;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        ended = take_ended(directions);
    }
    for (CallbackStream *s : ended)
        reap(s);
    unsigned long rates[2] = {0, 0};
    unsigned long buffer = ULONG_MAX, period = 0;
    for (int i = 0; i < 2; ++i) {
        if ((directions & (1u << i)) == 0)
            continue;
        const Direction &d = direction_of(i);
        if (d.slot.callback) {
            failure("cannot start a callback stream: %s audio interface runs one already\n", name_of(d));
            return 0;
        }
        if (d.handle == nullptr || d.slot.rate == 0) {
            failure("cannot start a callback stream: %s audio interface is not %s\n", name_of(d),
                    d.handle == nullptr ? "open" : "set up");
            return 0;
        }
        rates[i] = d.slot.rate;
        buffer = std::min(buffer, d.slot.buffer_size.load());
        if (period == 0)
            period = d.slot.period_size;
    }
    if (directions == kBoth && rates[0] != rates[1]) {
        failure("cannot start a callback stream on both directions: playback runs at %lu Hz, record "
                "at %lu Hz\n",
                rates[0], rates[1]);
        return 0;
    }
    if (frames == 0)
        frames = period;
    if (frames == 0 || frames > buffer) {
        failure("cannot start a callback stream of %lu frames: the buffer holds %lu\n", frames, buffer);
        return 0;
    }
    auto *s = new CallbackStream;
    s->directions = directions;
    s->callback = callback;
    s->finished = finished;
    s->user = user;
    s->frames = frames;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        for (int i = 0; i < 2; ++i) {
            if ((directions & (1u << i)) != 0) {
                g_streams[i] = s;
                direction_of(i).slot.callback = true;
            }
        }
    }
    try {
        s->thread = std::thread(run, s);
    } catch (const std::system_error &e) {
        {
            std::lock_guard<std::mutex> hold(g_lock);
            for (int i = 0; i < 2; ++i) {
                if ((directions & (1u << i)) != 0) {
                    g_streams[i] = nullptr;
                    direction_of(i).slot.callback = false;
                }
            }
        }
        delete s;
        failure("cannot start a callback stream: %s\n", e.what());
        return 0;
    }
    return 1;
}

}  // namespace

bool refused_for_callback(const char *call, const Direction &d) {
    if (refused_inside_callback(call))
        return true;
    if (!d.slot.callback)
        return false;
    failure("%s", d.in_callback);
    return true;
}

bool refused_inside_callback(const char *call) {
    if (!t_inside)
        return false;
    failure("%s cannot be called from inside a callback: only the getters can\n", call);
    return true;
}

void abort_callback_for_close(const Direction &d) {
    end_streams(d.stream == SND_PCM_STREAM_PLAYBACK ? SOUND_CALLBACK_PLAYBACK : SOUND_CALLBACK_RECORD,
                true);
}

namespace {

// What a write or read would move now without waiting: the ring's room, or
// what it holds, by the query that syncs with the device (through mmap
// emulation the one that does not moves only after a transfer or a sync, so
// a client that asks before each read would be told 0 for ever). An
// underrun or overrun is repaired as a transfer would repair it, with its
// line; a prepared capture stream is started, as a read would start it.
sound_bool available(const Direction &d, uint64_t *frames) {
    if (frames != nullptr)
        *frames = 0;
    const InUse use(d);
    const char *what = d.stream == SND_PCM_STREAM_PLAYBACK ? "cannot tell what playback audio interface has room for"
                                                           : "cannot tell what record audio interface holds";
    if (use.handle() == nullptr) {
        failure("%s: it is not open\n", what);
        return 0;
    }
    Slot &slot = use.slot();
    if (slot.rate == 0) {
        failure("%s: it is not set up\n", what);
        return 0;
    }
    snd_pcm_t *handle = use.handle();
    const bool playback = d.stream == SND_PCM_STREAM_PLAYBACK;
    if (!playback)
        start_if_prepared(slot, handle);
    snd_pcm_sframes_t avail = snd_pcm_avail(handle);
    if (avail == -EPIPE || avail == -ESTRPIPE) {
        const int err = avail == -EPIPE ? prepare_again(slot, handle) : bring_back_suspended(slot, handle);
        if (err < 0) {
            report_transfer_failure(d, err);
            return 0;
        }
        if (avail == -EPIPE && playback) {
            count_underrun(slot);
            slot.play_clock.prepared();
            slot.renew_due = true;
        } else if (avail == -EPIPE) {
            report_failure(kReadFailed, -EPIPE);
            ++slot.xruns;
        }
        if (!playback)
            start_if_prepared(slot, handle);
        avail = snd_pcm_avail(handle);
    }
    if (avail < 0) {
        report_transfer_failure(d, avail);
        return 0;
    }
    // A room report that runs past the buffer is mmap emulation's, which
    // copies the server's pointer and counts what the server took as room
    // (with nothing converting above it, a write of the buffer it tells then
    // waits 32 ms): its status asks the plugin underneath, whose room a write
    // takes at once.
    const auto buffer = static_cast<snd_pcm_sframes_t>(slot.buffer_size.load());
    if (playback && buffer > 0 && avail > buffer) {
        snd_pcm_status_t *status = nullptr;
        snd_pcm_status_alloca(&status);
        avail = snd_pcm_status(handle, status) == 0
                    ? static_cast<snd_pcm_sframes_t>(snd_pcm_status_get_avail(status))
                    : buffer;
    }
    if (frames != nullptr)
        *frames = static_cast<uint64_t>(buffer > 0 ? std::min(avail, buffer) : avail);
    return 1;
}

// A stop or an abort the client asked for: 0 with a line where no stream
// runs on `directions`.
sound_bool end_asked(unsigned int directions, bool abort) {
    if (!valid(directions) || !end_streams(directions, abort)) {
        failure("no callback stream runs on directions %u\n", directions);
        return 0;
    }
    return 1;
}

}  // namespace
}  // namespace alsaaudio_detail

using namespace alsaaudio_detail;

extern "C" {

ALSAAUDIO_API sound_bool sound_startCallback(unsigned int directions, sound_callback callback,
                                             sound_finished_callback finished, void *user,
                                             unsigned long frames) {
    const CallLines call;
    if (refused_inside_callback("sound_startCallback"))
        return 0;
    return start(directions, callback, finished, user, frames);
}

ALSAAUDIO_API sound_bool sound_stopCallback(unsigned int directions) {
    const CallLines call;
    return refused_inside_callback("sound_stopCallback") ? 0 : end_asked(directions, false);
}

ALSAAUDIO_API sound_bool sound_abortCallback(unsigned int directions) {
    const CallLines call;
    return refused_inside_callback("sound_abortCallback") ? 0 : end_asked(directions, true);
}

ALSAAUDIO_API sound_bool sound_isCallbackActive(unsigned int directions) {
    const CallLines call;
    if (!valid(directions))
        return 0;
    std::lock_guard<std::mutex> hold(g_lock);
    for (int i = 0; i < 2; ++i) {
        if ((directions & (1u << i)) != 0 && (g_streams[i] == nullptr || !g_streams[i]->running))
            return 0;
    }
    return 1;
}

ALSAAUDIO_API sound_bool sound_getPlaybackAvailable(uint64_t *frames) {
    const CallLines call;
    if (refused_for_callback("sound_getPlaybackAvailable", kPlayback))
        return 0;
    return available(kPlayback, frames);
}

ALSAAUDIO_API sound_bool sound_getRecordAvailable(uint64_t *frames) {
    const CallLines call;
    if (refused_for_callback("sound_getRecordAvailable", kRecord))
        return 0;
    return available(kRecord, frames);
}

}  // extern "C"
