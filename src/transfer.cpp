// SPDX-License-Identifier: MIT
// The transfers: the wait for room or frames that both share, playback's
// write and capture's read, and the repairs of what goes wrong under them.
#include "internal.h"

#include <cstring>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace alsaaudio_detail {
namespace {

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

// How near the ring may come to empty (playback) or full (capture) before it
// has run dry or over: a period, or a quarter of a buffer of few periods.
snd_pcm_sframes_t ring_margin(const Slot &slot) {
    const auto buffer = static_cast<snd_pcm_sframes_t>(slot.buffer_size.load());
    return std::min(static_cast<snd_pcm_sframes_t>(slot.period_size.load()), buffer / 4);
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
    const bool playback;
    // How near the ring may come to empty or full before it has run dry or over.
    const snd_pcm_sframes_t margin;
    // Capture: the ring was found full while the stream ran, and frames
    // that did not fit were lost (or, through PulseAudio, queued stale).
    bool overran = false;
    Flow(const Direction &d, const InUse &u)
        : use(u), handle(u.handle()), timed_out(d.timed_out),
          playback(d.stream == SND_PCM_STREAM_PLAYBACK), margin(ring_margin(u.slot())) {}

    // The direction's handle after a reconnect replaced it: nothing known of
    // the new device yet.
    snd_pcm_t *renewed() {
        handle = use.handle();
        paced = false;
        credit = 0;
        return handle;
    }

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

constexpr const char *kUnderrun = "\nbroken pipe in playback audio interface. fixing...\n";

}  // namespace

void count_underrun(Slot &slot) {
    failure("%s", kUnderrun);
    ++slot.xruns;
}

void start_if_prepared(Slot &slot, snd_pcm_t *handle) {
    const Changing change(slot.changes);
    if (snd_pcm_state(handle) == SND_PCM_STATE_PREPARED) {
        snd_pcm_start(handle);
        slot.clock.started();
    }
}

namespace {

// A look at the ring that the wait makes anyway tells whether it ran dry
// (playback) or full (capture) while the stream ran, which a sound server's
// plugin fails no transfer for. A card reports both itself.
void look_at_ring(Flow &f, snd_pcm_sframes_t avail) {
    Slot &slot = f.use.slot();
    if (slot.chain.in_kernel || slot.chain.clockless || slot.chain.emulates_mmap)
        return;
    if (f.playback) {
        if (slot.play_clock.ran_dry(f.handle, static_cast<unsigned int>(slot.rate.load()),
                                    static_cast<snd_pcm_sframes_t>(slot.buffer_size.load()),
                                    f.margin, avail)) {
            count_underrun(slot);
        }
        return;
    }
    const auto buffer = static_cast<snd_pcm_sframes_t>(slot.buffer_size.load());
    if (avail < buffer - f.margin) {
        slot.had_room = true;
    } else if (slot.had_room && snd_pcm_state(f.handle) == SND_PCM_STATE_RUNNING) {
        slot.had_room = false;
        f.overran = true;
    }
}

// Waits until the device reports frames for the whole chunk, or a negative
// code, which the transfer then reports; `take` is how many frames to move.
// Where periods are few (see Pace), the transfer moves whatever is there once
// a period of it is, and then the rest of that report. False when the
// direction is being closed, or when the device stalled, which is reported.
// `short_of` gets what the device had, and when, if it was fewer frames
// than the chunk.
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
    if (avail >= 0)
        look_at_ring(*f, avail);
    if (avail >= 0 && static_cast<snd_pcm_uframes_t>(avail) < chunk) {
        const Pace &pace = f->known_pace();
        const snd_pcm_uframes_t wanted = pace.few_periods ? std::min(chunk, pace.period) : chunk;
        const bool period_chunks = chunk > static_cast<snd_pcm_uframes_t>(MAXFRAME) &&
                                   pace.buffer >= 3 * pace.period;
        int64_t last_growth = monotonic_nanos();
        if (short_of != nullptr)
            *short_of = {avail, last_growth};
        std::atomic<unsigned long> &step = f->use.slot().pointer_step;
        while (avail >= 0 && static_cast<snd_pcm_uframes_t>(avail) < wanted) {
            const snd_pcm_uframes_t missing = wanted - static_cast<snd_pcm_uframes_t>(avail);
            if (period_chunks) {
                // Where the pointer moves in steps that are no multiple of
                // the period (a server's quanta), the room that will do comes
                // with a whole number of them: one nap for that many, and an
                // eighth of one for the nap's own lateness, rather than a nap
                // for the first step and more for the rest.
                const snd_pcm_uframes_t s = step;
                sleep_for_shortfall(s > 0 ? (missing + s - 1) / s * s + s / 8 : missing, pace);
            } else {
                sleep_for_frames(missing, pace);
            }
            if (f->use.closing())
                return false;
            snd_pcm_sframes_t now_avail = snd_pcm_avail_update(f->handle);
            // The report that skips the hardware lags behind it: in plugin
            // chains it moves only after a query that syncs (or a transfer),
            // and a suspended or unplugged hw stream keeps its last count. So
            // every look that shows nothing new asks the query that syncs.
            if (now_avail >= 0 && now_avail <= avail) {
                now_avail = snd_pcm_avail(f->handle);
                // A rate converter reports no room, not the broken pipe,
                // for a stream that ran dry behind it: the transfer meets
                // the pipe and repairs it.
                if (now_avail <= avail && snd_pcm_state(f->handle) == SND_PCM_STATE_XRUN)
                    return true;
            }
            const int64_t now = monotonic_nanos();
            if (now_avail > avail) {
                f->use.slot().play_clock.waited(now - last_growth);
                last_growth = now;
                const auto grew = static_cast<unsigned long>(now_avail - avail);
                if (period_chunks && (step == 0 || grew < step))
                    step = grew;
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

}  // namespace

// Brings a suspended stream back: resume while the device asks for patience,
// and prepare it when resuming is refused or takes too long. The prepare's
// error when that fails too.
int bring_back_suspended(Slot &slot, snd_pcm_t *handle) {
    const Changing change(slot.changes);
    int err;
    for (int tries = 0; (err = snd_pcm_resume(handle)) == -EAGAIN && tries < kMostResumeTries;
         ++tries)
        sleep_nanos(kResumeRetryNanos);
    return err < 0 ? prepare_again(slot, handle) : 0;
}

namespace {

// What one write call has repaired so far.
struct Repairs {
    // Writes in a row that did not take their whole chunk.
    int count = 0;
    // An underrun repaired by a prepare after which no frame has moved yet:
    // told and counted once one does, since a sound server that is gone
    // breaks the pipe again after every prepare (PipeWire's plugin once its
    // graph is dead), and that is no underrun.
    bool untold = false;
    // Prepares in a row after which the pipe broke again before a frame moved.
    int fruitless = 0;
    // The stream's server is gone and the client asked for a reconnect: no
    // line yet, the call tries that first.
    bool gone = false;
};

// A sound server's stream whose pipe breaks this many times in a row, each
// time right after a prepare, has lost its server.
constexpr int kMostFruitlessPrepares = 3;

// A write that did not take all it was given. Underruns, suspends, signals and
// short writes are repaired and the rest written again, up to a bound; false
// ends the call.
bool repair_write(snd_pcm_t *handle, snd_pcm_sframes_t written, Repairs *repairs, Slot &slot) {
    const bool recoverable = written >= 0 || written == -EPIPE || written == -ESTRPIPE ||
                             written == -EINTR;
    const bool reconnects = slot.reconnect_settled_ms > 0;
    if (!recoverable) {
        if (reconnects && server_gone(slot, written))
            repairs->gone = true;
        else
            report_transfer_failure(kPlayback, written);
        return false;
    }
    if (written == -EPIPE && repairs->untold && slot.chain.server &&
        ++repairs->fruitless == kMostFruitlessPrepares) {
        if (reconnects) {
            repairs->gone = true;
        } else {
            slot.lost_server = true;
            failure("%s", kLostServer);
        }
        return false;
    }
    if (repairs->count++ == kMostUnderrunRepairs) {
        if (written == -EPIPE)
            failure("cannot recover playback audio interface from underrun (%s)\n",
                    snd_strerror(-EPIPE));
        else
            report_transfer_failure(kPlayback, written);
        return false;
    }
    int err = 0;
    if (written == -EPIPE) {
        // Told and counted once the stream is prepared again: a server that
        // died (or a device unplugged meanwhile) breaks the pipe too, and
        // that is no underrun. Through a server, only once a frame has
        // moved after the prepare (see Repairs).
        err = prepare_again(slot, handle);
        if (err >= 0) {
            if (slot.chain.server) {
                repairs->untold = true;
            } else {
                count_underrun(slot);
            }
            slot.play_clock.prepared();
            slot.renew_due = true;
        }
    } else if (written == -ESTRPIPE) {
        failure("playback audio interface suspended. resuming...\n");
        slot.play_clock.restart();  // the time asleep is no underrun
        err = bring_back_suspended(slot, handle);
    }
    // A stream that cannot be prepared again fails every further write the
    // same way.
    if (err < 0) {
        if (reconnects && server_gone(slot, err))
            repairs->gone = true;
        else
            report_transfer_failure(kPlayback, err);
        return false;
    }
    return true;
}

// Frames have moved since the underrun that `repairs` holds untold.
void tell_underrun(Repairs *repairs, Slot &slot) {
    if (!repairs->untold)
        return;
    repairs->untold = false;
    repairs->fruitless = 0;
    count_underrun(slot);
}

}  // namespace

// A server that takes whole quanta (PipeWire's pulse server) holds back a
// rest shorter than one until more comes, so its delay report never reaches
// 0 for a ring that ran dry: the rest is held back when, since the last look,
// the device has had the time to play all that was queued then and written
// since, and has not (the listener heard silence meanwhile, or the ring ran
// dry in between). A device clock slightly slower than the system's is given
// 0.2 % more time.
namespace {
bool held_back(const Timeline::Reading &r, unsigned int rate, snd_pcm_sframes_t margin) {
    if (r.last_look_ns < 0)
        return false;
    const int64_t since = r.at_ns - r.last_look_ns;
    const int64_t could_play = since * rate / kNanosPerSecond;
    return could_play - could_play / 500 > r.written - r.last_said + margin;
}
}  // namespace

// The ring has run dry when it holds at most half of its buffer (through
// PipeWire's plugins a dry ring reports 1856 free of 2048, or 6080 of 9600)
// and the device's delay report says nothing is left to play; where the
// device gives no delay report, when it holds no more than its margin. (A
// ring that empties into a server's queue holds little while the server
// still plays: the delay report counts both.)
//
// A room report that runs past the buffer (it counts a server's queue, or
// what the device took, through mmap emulation) tells nothing of the ring;
// such a chain reports its underrun to the write that follows. No device
// plays faster than time passes, so a ring reported dry is a gap only where
// all that was written since the stream started could have been played by
// now: a device that empties its ring as fast as it is written (null, a
// file) has no gap, nor has a server whose report says nothing is queued
// before its first timing update (the pulse plugin over a network link).
bool PlayClock::ran_dry(snd_pcm_t *handle, unsigned int rate, snd_pcm_sframes_t buffer,
                        snd_pcm_sframes_t margin, snd_pcm_sframes_t avail) {
    const int64_t fill = buffer - avail;
    if (fill > margin)
        held_ = true;
    if (avail > buffer || fill > buffer / 2 || !held_ ||
        snd_pcm_state(handle) != SND_PCM_STATE_RUNNING)
        return false;
    const Timeline::Reading r = timeline.look(handle, rate, static_cast<snd_pcm_uframes_t>(margin),
                                                static_cast<snd_pcm_uframes_t>(buffer));
    if (r.reported ? r.delay > 0 && !held_back(r, rate, margin) : fill > margin)
        return false;
    if (r.first_write_ns < 0 ||
        r.written_since_emptied > (r.at_ns - r.first_write_ns) * rate / kNanosPerSecond + margin)
        return false;
    held_ = false;
    written_since_dry_ = 0;
    restart();
    return true;
}

// A server that starves over a slow link takes frames a round trip apart
// (tens to a hundred and some milliseconds); one that stops taking any for
// this long has stalled.
constexpr int64_t kLongestWaitInAGapNanos = 300 * 1000 * 1000;

// Windows of a quarter of a second or more: each starts where the last one
// ended, so that what the listener lags behind the clock adds up over them,
// and the reports' errors cancel out but for the last one's.
constexpr int64_t kWindowNanos = kNanosPerSecond / 4;
// A window that follows a long silence tells no more gaps than this at once.
constexpr int64_t kMostGapsAtOnce = 8;

// The listener must have heard as many frames as the time is worth since the
// last gap told, but for the jitter of the device's reports, the steps its
// pointer moves in (a period, or a server's bursts, up to an eighth of the
// buffer), 0.2 % for a device clock that runs slower than the system's, and
// through a server (`server`) the slow drift of a queue its reports do not
// see. Gaps a round trip long over a slow network link are no longer than the
// jitter there, but they add up, and jitter does not. The jitter is
// measured as the stream runs: a report that lags makes its window short and
// the next one long by as much, and a gap only ever makes a window short; so
// the longest window of the last few (the least shortfall) tells how far a
// report may lag. A lag past the allowance is told once the next window has
// not made it up: a gap for each quarter of a second of it, to the nearest
// (or each allowance but the unseen queue's, where that is longer), and what
// is left of it carries on.
int PlayClock::gap_now(snd_pcm_t *handle, const Pace &pace, bool server) {
    // The device is asked only once a window is due.
    if (window_ns_ >= 0 && monotonic_nanos() - window_ns_ < kWindowNanos)
        return 0;
    const Timeline::Reading r = timeline.look(handle, pace.rate, pace.period, pace.buffer);
    int gaps = 0;
    if (!sounding_) {
        // The first window of a stream starts once the listener hears it: a
        // server starts playing only once its prebuffer is full, a round
        // trip or more after the first write, and silence before the sound
        // is no gap in it.
        sounding_ = r.known && r.heard > r.written - r.written_since_emptied;
        if (sounding_)
            settled_ns_ = r.at_ns + settling_ns_;
    } else if (window_ns_ >= 0 && r.known) {
        const int64_t due = (r.at_ns - window_ns_) * static_cast<int64_t>(pace.rate) / kNanosPerSecond;
        const int64_t short_by = due - (r.heard - heard_start_);
        if (window_ns_ < settled_ns_) {
            // Nor are the windows of the first second judged (of the first
            // few after a reconnect, see PlayClock::new_server): a server's
            // reports settle while it starts (tens of milliseconds through
            // PulseAudio, more through PipeWire's pulse server).
        } else if (longest_wait_ >= kLongestWaitInAGapNanos) {
            // A stall, not a gap: the device plays the sound on.
            lag_ = lag_due_ = 0;
            gapped_ = over_ = false;
        } else {
            if (shortfalls_.size() == kWindows)
                shortfalls_.pop_front();
            shortfalls_.push_back(short_by);
            lag_ += short_by;
            lag_due_ += due;
            gapped_ = gapped_ || short_by * 10 > due;
            if (shortfalls_.size() >= kWindows / 4) {
                const int64_t jitter =
                    std::max<int64_t>(0, -*std::min_element(shortfalls_.begin(), shortfalls_.end()));
                // A report that ran ahead is no credit against a gap to come.
                lag_ = std::max(lag_, -jitter);
                const int64_t steps = std::max<int64_t>(static_cast<int64_t>(pace.period),
                                                        static_cast<int64_t>(pace.buffer) / 8);
                // A server's own queue after the ring may drain unseen for
                // seconds, its report falling behind what it plays by 3 % of
                // the time and then catching up at once (PipeWire's plugin and
                // its pulse server, by 2.7 % and up to two and a half quanta),
                // though never by more than three quarters of the ring, and
                // never by a tenth of a window: such a window holds a gap, and
                // the lag until the next gap told is a gap's.
                const int64_t unseen =
                    server && !gapped_ ? std::min(lag_due_ * 3 / 100, static_cast<int64_t>(pace.buffer) * 3 / 4)
                                       : 0;
                const int64_t allowed = jitter + steps + lag_due_ / 500 + unseen;
                const bool over = lag_ > allowed;
                if (over && over_) {
                    const int64_t each = std::max<int64_t>(allowed - unseen, pace.rate / 4);
                    gaps = static_cast<int>(std::clamp<int64_t>((lag_ + each / 2) / each, 1, kMostGapsAtOnce));
                    lag_ = std::max<int64_t>(0, lag_ - gaps * each);
                    lag_due_ = 0;
                    gapped_ = false;
                    over_ = false;
                } else {
                    over_ = over;
                }
            }
        }
    }
    window_ns_ = r.known ? r.at_ns : -1;
    heard_start_ = r.heard;
    longest_wait_ = 0;
    return gaps;
}

// Reads have fallen behind the device when, since the reader last caught up
// with it, fewer frames were read than the stream's clock says came in, by
// more than the buffer holds and more than a late burst can explain: a
// quarter of a second, past a sound server's fragments, network jitter and a
// loaded machine. On hw that is an overrun, which the kernel reports; a sound
// server reports none: PulseAudio queues what was not read (seconds of it),
// PipeWire drops it. Frames the device still holds are queued, not lost,
// unless they are more than its buffer: then they are stale.
bool ReadClock::fell_behind(snd_pcm_t *handle, const Pace &pace, const Shortfall *seen) const {
    const int64_t ran = (seen ? seen->at_ns : monotonic_nanos()) - since_ns_;
    const int64_t arrived = ran * static_cast<int64_t>(pace.rate) / kNanosPerSecond;
    const auto buffer = static_cast<int64_t>(pace.buffer);
    const int64_t margin = buffer + std::max<int64_t>(buffer, pace.rate / 4);
    if (arrived - read_since_ <= margin)
        return false;
    const snd_pcm_sframes_t held = seen ? seen->had : snd_pcm_avail(handle);
    if (held < 0)
        return false;  // the next read reports the stream's own error
    return held > buffer || arrived - read_since_ - held > margin;
}

void ReadClock::started() {
    since_ns_ = monotonic_nanos();
    read_since_ = 0;
}

bool ReadClock::behind_when_short(snd_pcm_t *handle, const Pace &pace, const Shortfall &seen,
                                  snd_pcm_uframes_t credit) {
    // The reader had caught up with the device then, unless the clock says
    // that frames it never counted had come in.
    if (since_ns_ >= 0 && fell_behind(handle, pace, &seen))
        return true;
    // It is still caught up now that the device has enough.
    since_ns_ = monotonic_nanos();
    read_since_ = -static_cast<int64_t>(credit);
    return false;
}

bool ReadClock::counted(snd_pcm_sframes_t got) {
    read_since_ += got;
    if (since_ns_ < 0 || ++reads_unchecked_ < kReadsPerClockCheck)
        return false;
    reads_unchecked_ = 0;
    return true;
}

bool ReadClock::behind_now(snd_pcm_t *handle, const Pace &pace) const {
    return fell_behind(handle, pace, nullptr);
}

sound_bool write_frames(const unsigned char *data, long len) {
    InUse use(kPlayback);
    if (use.unanswered())
        failure("%s", kPlayback.not_answering);
    snd_pcm_t *handle = use.handle();
    if (handle == nullptr)
        return 0;
    if (use.slot().lost_server) {
        failure("%s", kLostServer);
        return 0;
    }
    if (const int err = use.slot().take_step_error(); err < 0) {
        report_failure(kWriteFailed, err);
        return 0;
    }
    // alsa-lib asserts on a null buffer, ending the client's process.
    if (data == nullptr && len > 0) {
        report_failure(kWriteFailed, -EFAULT);
        return 0;
    }
    Flow flow(kPlayback, use);
    const int32_t frame = m_intPlaybackFrame;
    const Samples samples = use.slot().samples;
    const bool converts = samples.kind != Samples::Kind::as_is;
    const long most = use.slot().chunk;
    // Only where the samples change on the way: the client's frames are its
    // own. A chunk's worth, for this call alone, and never more than the
    // call brought: a chosen buffer's chunk may be far longer than a write.
    std::vector<unsigned char> converted;
    if (converts && len > 0)
        converted.resize(static_cast<size_t>(std::min(len, most)) *
                         static_cast<size_t>(std::max(frame, 1)));
    Repairs repairs;
    // Since when the ring has had no room for a write, though its report
    // said it had; -1 while writes go through.
    int64_t full_since = -1;
    while (len > 0) {
        Slot &slot = use.slot();
        if (slot.renew_due) {
            slot.renew_due = false;
            const Changing change(slot.changes);
            if (slot.chain.renews_at_start && snd_pcm_state(handle) == SND_PCM_STATE_PREPARED) {
                flow.credit = 0;
                if (!set_up_again(slot, handle, slot.recipe)) {
                    report_failure(kWriteFailed, -EIO);
                    return 0;
                }
            }
        }
        const snd_pcm_uframes_t output = static_cast<snd_pcm_uframes_t>(std::min(len, most));
        snd_pcm_uframes_t take;
        if (!wait_for_frames(output, &flow, &take) || use.closing())
            return 0;
        const unsigned char *from = data;
        if (converts) {
            samples.to_device(data, converted.data(), take, static_cast<size_t>(frame));
            from = converted.data();
        }
        snd_pcm_sframes_t written = snd_pcm_writei(handle, from, take);
        if (written > 0) {
            // A short write went as far as the ring's room, an underrun or a
            // signal let it: those frames are on their way, so the rest
            // follows them, once the device has room again.
            flow.moved(written, frame, &data, &len);
            full_since = -1;
            tell_underrun(&repairs, use.slot());
            PlayClock &clock = use.slot().play_clock;
            // Each told and counted as the underrun it is, but not
            // repaired: a prepare would throw the server's stream away.
            const auto window = static_cast<snd_pcm_sframes_t>(
                static_cast<int64_t>(use.slot().rate.load()) * kWindowNanos / kNanosPerSecond);
            if (clock.counted(written, flow.margin, window) && !use.slot().chain.clockless) {
                for (int gaps = clock.gap_now(handle, flow.known_pace(), use.slot().chain.server); gaps > 0; --gaps)
                    count_underrun(use.slot());
            }
            if (written == static_cast<snd_pcm_sframes_t>(take))
                repairs.count = 0;
            else
                flow.credit = 0;
            continue;
        }
        flow.credit = 0;
        if (written == -EAGAIN) {
            // The ring is full where its report ran ahead of it (see
            // Direction::nonblocking): the device is waited for under the
            // stall rule, judged by the frames it takes, not by the report.
            const Pace &pace = flow.known_pace();
            const int64_t now = monotonic_nanos();
            if (full_since < 0)
                full_since = now;
            use.slot().play_clock.waited(now - full_since);
            if (now - full_since >= pace.stall_nanos) {
                failure("%s", kPlayback.timed_out);
                return 0;
            }
            sleep_for_frames(take, pace);
            continue;
        }
        if (!repair_write(handle, written, &repairs, use.slot())) {
            // The rest goes to the device opened again, where the client
            // asked for that and a server answers in time.
            if (!repairs.gone || !reconnect(kPlayback, use))
                return 0;
            handle = flow.renewed();
            repairs = Repairs();
            full_since = -1;
        }
    }
    return 1;
}

sound_bool read_frames(unsigned char *data, long len) {
    InUse use(kRecord);
    snd_pcm_t *handle = use.handle();
    if (handle == nullptr)
        return 0;
    if (len <= 0)
        return 1;
    if (data == nullptr) {
        report_failure(kReadFailed, -EFAULT);
        return 0;
    }
    Slot &slot = use.slot();
    ReadClock &clock = slot.clock;
    Flow flow(kRecord, use);
    const int32_t frame = m_intRecordFrame;
    const long most = slot.chunk;
    // A stream never set up fails the read, and its buffer is left alone.
    const bool set_up = slot.rate != 0;
    int idle_reads = 0;
    // Through a sound server, a broken pipe repaired by a prepare counts as
    // an overrun once frames come again: PipeWire's plugin breaks the pipe
    // of a stream whose server is gone, and that is no overrun.
    bool uncounted = false;
    bool may_be_prepared = true;
    // What the device would give next is old or has gaps: start afresh, as
    // after an overrun on hw.
    const auto start_afresh = [&] {
        flow.credit = 0;
        may_be_prepared = true;
        clock.forget();
        const int err = prepare_again(slot, handle);
        report_failure(kReadFailed, -EPIPE);
        ++slot.xruns;
        return err >= 0;
    };
    for (;;) {
        // A prepared capture stream fills only once started, and the wait
        // below would wait for it in vain.
        if (may_be_prepared)
            start_if_prepared(slot, handle);
        may_be_prepared = false;
        const snd_pcm_uframes_t input = static_cast<snd_pcm_uframes_t>(std::min(len, most));
        snd_pcm_uframes_t take;
        Shortfall short_of;
        if (!wait_for_frames(input, &flow, &take, &short_of) || use.closing())
            return 0;
        if (flow.overran) {
            // Told and mended as hw's overrun is.
            flow.overran = false;
            if (!start_afresh())
                return 0;
            continue;
        }
        if (short_of.had >= 0 &&
            clock.behind_when_short(handle, flow.known_pace(), short_of, flow.credit)) {
            if (!start_afresh())
                return 0;
            continue;
        }
        // A device may hand over frames it never wrote (the null PCM's
        // capture gives the buffer as it found it): they read as silence.
        if (set_up)
            memset(data, 0, static_cast<size_t>(take) * static_cast<size_t>(frame));
        snd_pcm_sframes_t got = snd_pcm_readi(handle, data, take);
        if (got > 0) {
            // A short read is what came in before an error stopped the
            // stream: those frames are real, so they are kept.
            if (slot.samples.kind != Samples::Kind::as_is)
                slot.samples.from_device(data, static_cast<size_t>(got), static_cast<size_t>(frame));
            flow.moved(got, frame, &data, &len);
            idle_reads = 0;
            if (uncounted) {
                uncounted = false;
                ++slot.xruns;
            }
            if (clock.counted(got) && clock.behind_now(handle, flow.known_pace()) &&
                !start_afresh())
                return 0;
            if (len <= 0)
                return 1;
        } else {
            flow.credit = 0;
            may_be_prepared = true;
            clock.forget();
            // A server gone: the lost connection, or a pipe that breaks again
            // after every prepare. The rest comes from the device opened
            // again, where the client asked for that.
            const bool reconnects = slot.reconnect_settled_ms > 0;
            const auto go_on_anew = [&] {
                if (!reconnect(kRecord, use))
                    return false;
                handle = flow.renewed();
                idle_reads = 0;
                uncounted = false;
                return true;
            };
            if (reconnects &&
                (server_gone(slot, got) ||
                 (got == -EPIPE && slot.chain.server && idle_reads + 1 >= kMostFruitlessPrepares))) {
                if (!go_on_anew())
                    return 0;
                continue;
            }
            // A device gone or a stream never set up fails every read alike,
            // as does one that cannot be brought back: no retry mends those.
            int err = 0;
            if (got == -ENODEV || got == -EBADFD) {
                err = static_cast<int>(got);
                report_transfer_failure(kRecord, got);
            } else if (got == -ESTRPIPE) {
                report_transfer_failure(kRecord, got);
                err = bring_back_suspended(slot, handle);
            } else if (got < 0 && got != -EINTR) {
                // Not for a signal, which only cut the read short: a prepare
                // would throw away what the device holds.
                err = prepare_again(slot, handle);
                // PulseAudio's plugin breaks the pipe of a stream whose
                // server is gone, and its prepare says so.
                if (reconnects && err < 0 && server_gone(slot, err)) {
                    if (!go_on_anew())
                        return 0;
                    continue;
                }
                report_transfer_failure(kRecord, got);
                if (got == -EPIPE && slot.chain.server)
                    uncounted = true;
                else if (got == -EPIPE)
                    ++slot.xruns;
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

}  // namespace alsaaudio_detail

using namespace alsaaudio_detail;

extern "C" {

ALSAAUDIO_API sound_bool sound_outputData(const unsigned char *data, long len) {
    const CallLines call;
    if (refused_for_callback("sound_outputData", kPlayback))
        return 0;
    return write_frames(data, len);
}

ALSAAUDIO_API sound_bool sound_inputData(unsigned char *data, long len) {
    const CallLines call;
    if (refused_for_callback("sound_inputData", kRecord))
        return 0;
    return read_frames(data, len);
}

}  // extern "C"
