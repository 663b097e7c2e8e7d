// SPDX-License-Identifier: MIT
// Where the sound is in time: the frames the listener has heard, and the
// frames still queued ahead of the speaker or not read yet.
#include "internal.h"

#include <algorithm>
#include <climits>

namespace alsaaudio_detail {

void Timeline::reset() {
    std::lock_guard<std::mutex> hold(lock_);
    written_ = emptied_at_ = heard_ = told_ = padding_ = 0;
    forget_reports();
}

void Timeline::forget_reports() {
    first_write_ns_ = -1;
    report_ = -1;
    report_ns_ = 0;
    moving_ = false;
    known_ = false;
    playing_ = false;
    pointer_ = -1;
    moves_ = 0;
    step_count_ = 0;
    last_look_ns_ = -1;
}

void Timeline::wrote(int64_t frames) {
    std::lock_guard<std::mutex> hold(lock_);
    if (written_ == emptied_at_)
        first_write_ns_ = monotonic_nanos();
    written_ += frames;
}

// An emptied ring played what it held (it ran dry, or it was drained); what
// a prepare threw away is past as well, so the position never falls back
// behind it.
void Timeline::emptied() {
    std::lock_guard<std::mutex> hold(lock_);
    emptied_at_ = heard_ = told_ = written_;
    padding_ = 0;
    forget_reports();
}

void Timeline::padded(int64_t frames) {
    std::lock_guard<std::mutex> hold(lock_);
    padding_ += frames;
}

int64_t Timeline::since_emptied() {
    std::lock_guard<std::mutex> hold(lock_);
    return written_ - emptied_at_;
}

// The delay and the clock are read together, under the lock, so that two
// threads' looks never mix one's report with the other's time. A report
// that has not moved since it was first seen is carried on by the clock
// (a hw pointer moves a period at a time, some plugins' reports in steps of
// their own), a period at most, so that a device that stops is seen to stop.
// A look that gets no report (the pulse plugin answers -EIO for a while after
// a start) keeps what was known; a ring that ran dry has played all of it.
//
// The listener cannot have heard what the device has not taken from the
// ring: what was written (and padded) less what the ring still holds, and a
// period more, the step its room report may lag by (a server's requests, a
// period interrupt). A server's report runs on by itself while the server
// takes nothing (the pulse plugin interpolates it from the stream's start,
// and a sink that rendered ahead before the stream came plays the stream
// only once what it rendered has played, a second or two later), and the
// position, and the gap rule, would take that for sound heard.
Timeline::Reading Timeline::look(snd_pcm_t *handle, unsigned int rate, snd_pcm_uframes_t period,
                                 snd_pcm_uframes_t buffer) {
    std::lock_guard<std::mutex> hold(lock_);
    Reading r;
    const snd_pcm_state_t state = snd_pcm_state(handle);
    snd_pcm_sframes_t delay = 0;
    const int err = snd_pcm_delay(handle, &delay);
    const snd_pcm_sframes_t room = snd_pcm_avail(handle);
    r.at_ns = monotonic_nanos();
    const int64_t pending = written_ - emptied_at_;
    playing_ = state == SND_PCM_STATE_RUNNING || state == SND_PCM_STATE_DRAINING;
    int64_t said = heard_;
    int64_t heard = heard_;
    if (err == 0 && (playing_ || state == SND_PCM_STATE_PREPARED)) {
        const int64_t ahead = static_cast<int64_t>(delay) - padding_;
        said = written_ - std::clamp<int64_t>(ahead, 0, pending);
        if (said != report_) {
            moving_ = moving_ || report_ >= 0;
            report_ = said;
            report_ns_ = r.at_ns;
        }
        int64_t carried = carried_on(r.at_ns, rate, period);
        if (playing_ && room >= 0) {
            const int64_t pointer = written_ + padding_ + room;
            carried = std::min(carried, pointer - static_cast<int64_t>(buffer) + static_cast<int64_t>(period));
            saw_pointer(pointer, r.at_ns, std::clamp(carried, heard_, written_));
        }
        heard = carried;
        known_ = true;
        r.delay = static_cast<snd_pcm_sframes_t>(ahead);
        r.reported = true;
        r.last_look_ns = last_look_ns_;
        r.last_said = last_said_;
        last_look_ns_ = r.at_ns;
        last_said_ = said;
    } else if (state == SND_PCM_STATE_XRUN) {
        said = heard = written_;
        known_ = true;
    } else if (pending == 0) {
        said = heard = written_;  // nothing queued: known now, not from now on
    }
    return finish(r, said, heard, rate);
}

Timeline::Reading Timeline::recall(unsigned int rate, snd_pcm_uframes_t period) {
    std::lock_guard<std::mutex> hold(lock_);
    Reading r;
    r.at_ns = monotonic_nanos();
    const int64_t heard = report_ >= 0 ? std::max(heard_, carried_on(r.at_ns, rate, period)) : heard_;
    return finish(r, report_ >= 0 ? report_ : heard_, heard, rate);
}

int64_t Timeline::carried_on(int64_t at_ns, unsigned int rate, snd_pcm_uframes_t period) const {
    if (!playing_ || !moving_)
        return report_;
    return report_ + std::min<int64_t>((at_ns - report_ns_) * rate / kNanosPerSecond,
                                       static_cast<int64_t>(period));
}

void Timeline::saw_pointer(int64_t pointer, int64_t at_ns, int64_t heard) {
    // A look between a write and its count sees the pointer fall back by
    // what was written: only growth past the furthest seen is a move.
    if (pointer_ >= 0 && pointer <= pointer_)
        return;
    if (pointer_ >= 0 && ++moves_ > 2)
        steps_[step_count_++ % kPointerSteps] = at_ns - pointer_ns_;
    pointer_ = pointer;
    pointer_ns_ = at_ns;
    heard_at_move_ = heard;
}

int64_t Timeline::pointer_bound(unsigned int rate) const {
    if (pointer_ < 0 || step_count_ < kPointerSteps / 2)
        return INT64_MAX;
    std::array<int64_t, kPointerSteps> steps = steps_;
    const size_t known = std::min(step_count_, kPointerSteps);
    std::nth_element(steps.begin(), steps.begin() + known / 2, steps.begin() + known);
    return heard_at_move_ + steps[known / 2] * rate / kNanosPerSecond;
}

Timeline::Reading Timeline::finish(Reading r, int64_t said, int64_t heard, unsigned int rate) {
    const int64_t pending = written_ - emptied_at_;
    heard_ = std::clamp(heard, heard_, written_);
    r.heard = heard_;
    told_ = std::clamp(std::min(heard_, pointer_bound(rate)), told_, written_);
    r.told = told_;
    r.reported_heard = std::min(said, written_);
    r.written = written_;
    r.known = known_ || pending == 0;
    r.written_since_emptied = pending;
    r.first_write_ns = first_write_ns_;
    return r;
}

namespace {

// The device is asked only where no other call is changing its handle at the
// moment; else, and where it has not answered since a drain timed out, the
// last report is carried on by the clock.
Timeline::Reading look_at_playback(const InUse &use) {
    Slot &slot = use.slot();
    Timeline &timeline = slot.play_clock.timeline;
    const auto rate = static_cast<unsigned int>(std::max(slot.rate.load(), 1ul));
    const snd_pcm_uframes_t period = slot.period_size.load();
    const Looking look(use);
    if (!look || use.handle() == nullptr)
        return timeline.recall(rate, period);
    return timeline.look(use.handle(), rate, period, slot.buffer_size.load());
}

}  // namespace

bool playback_reading(Timeline::Reading *r) {
    const InUse use(kPlayback, InUse::kGetter);
    if ((use.handle() == nullptr && !use.unanswered()) || use.slot().rate == 0)
        return false;
    *r = look_at_playback(use);
    return true;
}

// Never fewer than wait in the ring to be read: the pulse plugin reads a
// negative latency as none (a monitor source's, which records what its sink
// renders before it plays), and so tells a backlog of a period as nothing.
bool record_held(snd_pcm_t *handle, snd_pcm_sframes_t *frames) {
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(handle, &delay) < 0)
        return false;
    const snd_pcm_sframes_t waiting = snd_pcm_avail(handle);
    *frames = std::max<snd_pcm_sframes_t>({delay, waiting, 0});
    return true;
}

namespace {

void put(uint64_t *to, uint64_t value) {
    if (to != nullptr)
        *to = value;
}

}  // namespace
}  // namespace alsaaudio_detail

using namespace alsaaudio_detail;

extern "C" {

ALSAAUDIO_API sound_bool sound_getPlaybackDelay(uint64_t *frames) {
    const CallLines call;
    put(frames, 0);
    Timeline::Reading r;
    if (!playback_reading(&r) || !r.known)
        return 0;
    put(frames, static_cast<uint64_t>(r.written - r.told));
    return 1;
}

ALSAAUDIO_API sound_bool sound_getPlaybackPosition(uint64_t *frames, uint64_t *at_ns) {
    const CallLines call;
    put(frames, 0);
    put(at_ns, 0);
    const InUse use(kPlayback, InUse::kGetter);
    if (use.handle() == nullptr && !use.unanswered())
        return 0;
    if (use.slot().rate == 0) {
        // Not set up: nothing was written, and so nothing heard.
        put(at_ns, static_cast<uint64_t>(monotonic_nanos()));
        return 1;
    }
    const Timeline::Reading r = look_at_playback(use);
    put(frames, static_cast<uint64_t>(r.told));
    put(at_ns, static_cast<uint64_t>(r.at_ns));
    return 1;
}

// A capture stream that has not started holds nothing; one in an error state
// (an overrun, a suspend), or being changed, gives no report, and so cannot
// tell.
ALSAAUDIO_API sound_bool sound_getRecordDelay(uint64_t *frames) {
    const CallLines call;
    put(frames, 0);
    const InUse use(kRecord, InUse::kGetter);
    if (use.handle() == nullptr || use.slot().rate == 0)
        return 0;
    // While the handle is being changed, the device cannot be asked.
    const Looking look(use);
    if (!look)
        return 0;
    const snd_pcm_state_t state = snd_pcm_state(use.handle());
    if (state == SND_PCM_STATE_PREPARED || state == SND_PCM_STATE_SETUP)
        return 1;
    snd_pcm_sframes_t held = 0;
    if (!record_held(use.handle(), &held))
        return 0;
    put(frames, static_cast<uint64_t>(held));
    return 1;
}

}  // extern "C"
