// SPDX-License-Identifier: MIT
// Ending a song: the playback stream plays out what it holds, by the kernel's
// drain on a card, or watched from here through a sound server.
#include "internal.h"

#include <algorithm>
#include <cerrno>

namespace alsaaudio_detail {
namespace {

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

}  // namespace
}  // namespace alsaaudio_detail

using namespace alsaaudio_detail;

extern "C" {

ALSAAUDIO_API sound_bool sound_drainPlayback(void) {
    const InUse use(kPlayback);
    if (use.handle() == nullptr)
        return 0;
    const AlsaLines alsa_lines;
    return drain_playback(use);
}

}  // extern "C"
