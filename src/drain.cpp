// SPDX-License-Identifier: MIT
// Ending a song: the playback stream plays out what it holds, by the kernel's
// drain on a card, or watched from here through a sound server.
#include "internal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

namespace alsaaudio_detail {
namespace {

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

// How a watch over a song's end ended: the stream ended by itself (it ran
// dry, or was never started), the song was heard while the device went on
// taking frames, or the drain failed (reported) or was stopped.
enum class Drained { played_out, heard, failed, stopped };

// One look at a stream whose end is watched from here: its room, or why the
// watch is over (it ran dry, never started or was dropped: played out; an
// error, reported: failed), or that it was suspended and has been brought
// back, so that the watch starts again. A stream still prepared counts as
// going where the drain starts it itself.
enum class Look { room, played_out, failed, resumed };
Look look(Slot &slot, snd_pcm_t *handle, bool prepared_goes, snd_pcm_sframes_t *avail) {
    const snd_pcm_state_t state = snd_pcm_state(handle);
    if (state != SND_PCM_STATE_RUNNING && state != SND_PCM_STATE_SUSPENDED &&
        state != SND_PCM_STATE_DISCONNECTED && !(prepared_goes && state == SND_PCM_STATE_PREPARED))
        return Look::played_out;
    *avail = snd_pcm_avail(handle);
    if (*avail == -EPIPE)
        return Look::played_out;
    if (*avail == -ESTRPIPE) {
        if (int err = bring_back_suspended(slot, handle); err < 0) {
            report_transfer_failure(kPlayback, err);
            return Look::failed;
        }
        return Look::resumed;
    }
    if (*avail < 0) {
        report_transfer_failure(kPlayback, *avail);
        return Look::failed;
    }
    return Look::room;
}

// A card's stream is ended by the kernel: in its draining state it plays
// silence after the last frame (where running dry would replay up to a period
// of what the ring held before) and keeps a USB device's transfers in flight
// to the end. A chain with no server in it (a rate converter over a file or a
// card) is ended by its own drain too, which pushes the converter's rest
// through and adds nothing after the song. The drain is asked for on a
// non-blocking handle, so that the state can be watched, and the stall rule
// bounded, from here.
Drained drain_by_chain(const InUse &use, const Pace &pace) {
    snd_pcm_t *handle = use.handle();
    Slot &slot = use.slot();
    DrainWatch watch(pace);
    const auto drain = [&] {
        const Changing change(slot.changes);
        return snd_pcm_drain(handle);
    };
    int err = drain();
    Drained result = Drained::played_out;
    for (;;) {
        const snd_pcm_state_t state = snd_pcm_state(handle);
        if (state == SND_PCM_STATE_SUSPENDED) {
            if ((err = bring_back_suspended(slot, handle)) < 0)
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
            err = drain();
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
            const Changing change(slot.changes);
            snd_pcm_drop(handle);
            break;
        }
        watch.nap(avail);
    }
    if (result == Drained::played_out && err < 0 && err != -EAGAIN) {
        report_transfer_failure(kPlayback, err);
        return Drained::failed;
    }
    return result;
}

// Naps until about when the device's delay report says the song's last
// frame is heard: never longer than the longest nap, so that a stall is seen.
void nap_for_delay(snd_pcm_sframes_t delay, const Pace &pace) {
    constexpr int64_t kShortest = 1000 * 1000;
    sleep_nanos(std::clamp(frames_to_nanos(static_cast<snd_pcm_uframes_t>(std::max<snd_pcm_sframes_t>(delay, 0)),
                                           pace.rate),
                           kShortest, kNanosPerSecond / 20));
}

// A sound server's plugin never ends a stream as the kernel does: its drain
// waits on the server, for as long as a frozen one stays frozen. So the end
// is watched for here, by the device's delay report: the song has been heard
// when nothing of it is left ahead of the speaker, or the stream has run dry.
// Where the chain gives no delay report at all, the ring's report of room
// stands in, which is no sign of the end by itself: the server holds what
// the ring handed it (as much as a buffer: the plugins size the server's
// queue by it), and through mmap emulation the report copies the server's
// pointer, runs past the buffer and never tells of an underrun. There the
// song is judged heard once the ring has handed on all it held and the
// server has had the time its queue takes to play, with a period more for
// the server's steps.
Drained drain_through_server(const InUse &use, const Pace &pace) {
    snd_pcm_t *handle = use.handle();
    Timeline &timeline = use.slot().play_clock.timeline;
    const auto buffer = static_cast<snd_pcm_sframes_t>(pace.buffer);
    const int64_t queue_nanos =
        frames_to_nanos(pace.buffer, pace.rate) + frames_to_nanos(pace.period, pace.rate);
    DrainWatch watch(pace);
    int64_t handed_on = -1;
    bool reports = false;  // the device has given a delay report during the drain
    for (;;) {
        snd_pcm_sframes_t avail;
        const Look seen = look(use.slot(), handle, false, &avail);
        if (seen == Look::resumed) {
            watch = DrainWatch(pace);
            handed_on = -1;
            continue;
        }
        if (seen != Look::room)
            return seen == Look::failed ? Drained::failed : Drained::played_out;
        const Timeline::Reading r = timeline.look(handle, pace.rate, pace.period, pace.buffer);
        reports = reports || r.reported;
        if (reports) {
            if (r.reported_heard >= r.written)
                return Drained::heard;
            if (!watch.progressing(static_cast<snd_pcm_sframes_t>(r.reported_heard)))
                return Drained::stopped;
            nap_for_delay(r.written - r.reported_heard, pace);
        } else {
            if (avail >= buffer) {
                const int64_t now = monotonic_nanos();
                if (handed_on < 0)
                    handed_on = now;
                else if (now - handed_on >= queue_nanos)
                    return Drained::heard;
            } else if (!watch.progressing(avail)) {
                return Drained::stopped;
            }
            watch.nap(avail);
        }
        if (use.closing())
            return Drained::stopped;
    }
}

// Where the chain holds back a partial period (a server that plays whole
// quanta, a rate converter that converts whole periods) the song's tail
// comes out only with more frames behind it, and the chain's own drain, which
// would flush it, waits on the server with no time-out. So the ring is kept
// full of silence after the song, and what is left of the silence is dropped
// once the song has been heard: once the device has taken all of it that the
// ring held, and then its delay report holds no more than the silence
// written after it. Where the chain gives no delay report, the song is
// judged heard once the server has had the time its queue takes after that
// (a buffer, as the plugins size it, and a period). Progress is judged by
// the frames the device takes, which where the room report runs past the
// buffer (mmap emulation) is all that the report's growth counts.
// The room report moves in the device's steps (a server's requests, a
// little over a period through PipeWire's pulse server, whose last one comes
// 40 ms after the song's end was heard), so a device that has taken all of
// the song but its last step is taken at its delay report's word. That
// report runs a few milliseconds ahead of the graph on PipeWire (it carries
// itself on by the clock until the next cycle), and a drop on its word cut
// up to 3 ms off the song's end: the report's word waits kSettle unless
// the ring's own word has come.
Drained drain_with_silence(const InUse &use, const Pace &pace) {
    constexpr int64_t kSettle = 4 * 1000 * 1000;
    snd_pcm_t *handle = use.handle();
    Timeline &timeline = use.slot().play_clock.timeline;
    const auto buffer = static_cast<snd_pcm_sframes_t>(pace.buffer);
    const int64_t queue_nanos =
        frames_to_nanos(pace.buffer, pace.rate) + frames_to_nanos(pace.period, pace.rate);
    const auto frame = static_cast<size_t>(std::max(m_intPlaybackFrame, 1));
    // A device that runs as U8 takes silence as 0x80.
    const std::vector<unsigned char> silence(static_cast<size_t>(MAXFRAME) * frame,
                                             use.slot().samples.silence());
    DrainWatch watch(pace);
    snd_pcm_sframes_t first = -1;  // the room when the drain began
    bool ahead = false;            // the room report runs past the buffer
    int64_t song_frames = 0;       // what the ring held of the song then
    int64_t written = 0;           // silence written since
    int64_t song_out = -1;         // when the device had taken all of the song
    int64_t taken_before = 0;      // what it had taken at the look before
    int64_t step = 0;              // the least it has been seen to take at once
    int64_t heard_at = -1;         // when its report first said the song was heard
    bool reports = false;          // the device has given a delay report during the drain
    for (;;) {
        snd_pcm_sframes_t avail;
        const Look seen = look(use.slot(), handle, true, &avail);
        if (seen == Look::resumed)
            continue;
        if (seen != Look::room)
            return seen == Look::failed ? Drained::failed : Drained::played_out;
        if (first < 0) {
            first = avail;
            // A report past the buffer counts what the device has taken and
            // not what was written (the generic write passes mmap
            // emulation's application pointer by): what the ring holds is
            // then what was written since the stream was prepared, less
            // what the device took.
            ahead = avail > buffer;
            song_frames = ahead ? use.slot().play_clock.written() - (avail - buffer) : buffer - avail;
            song_frames = std::max<int64_t>(song_frames, 0);
        }
        const int64_t taken = avail - first + (ahead ? 0 : written);
        const int64_t now = monotonic_nanos();
        const Timeline::Reading r = timeline.look(handle, pace.rate, pace.period, pace.buffer);
        reports = reports || r.reported;
        if (song_out < 0 && taken >= song_frames)
            song_out = now;
        if (taken > taken_before)
            step = step == 0 ? taken - taken_before : std::min(step, taken - taken_before);
        taken_before = taken;
        // The device must have taken the song from the ring, but for its
        // last step, either way: a server's plugin carries its delay report
        // on by the clock (the pulse plugin's reaches 0 on a server that
        // froze with the song in the ring). Until a step has been seen, a
        // period stands for it.
        // What is left of the silence is dropped with the prepare for the
        // next song.
        if (reports) {
            const int64_t last_step = step > 0 ? step : static_cast<int64_t>(pace.period);
            if ((song_out >= 0 || taken + last_step > song_frames) && r.reported_heard >= r.written) {
                heard_at = heard_at < 0 ? now : heard_at;
                if (song_out >= 0 || now - heard_at >= kSettle)
                    return Drained::heard;
            }
        } else if (song_out >= 0 && now - song_out >= queue_nanos) {
            return Drained::heard;
        }
        // Not dropped on a stall: the pulse plugin's drop waits for the
        // server's answer (30 s on a frozen one). The silence stays queued
        // ahead of the next song.
        if (!watch.progressing(static_cast<snd_pcm_sframes_t>(reports ? r.reported_heard + taken : taken)))
            return Drained::stopped;
        // Fills the room there is, up to a buffer; a report that runs ahead
        // of the ring finds the write taking less, or nothing.
        for (snd_pcm_sframes_t room = std::min(avail, buffer); room > 0;) {
            const auto chunk = static_cast<snd_pcm_uframes_t>(std::min<snd_pcm_sframes_t>(room, MAXFRAME));
            const snd_pcm_sframes_t took = snd_pcm_writei(handle, silence.data(), chunk);
            if (took <= 0)
                break;  // no room after all, or an error the next look reports
            written += took;
            timeline.padded(took);
            room -= took;
        }
        if (use.closing())
            return Drained::stopped;
        if (reports) {
            nap_for_delay(r.written - r.reported_heard, pace);
        } else {
            const int64_t left = song_out < 0 ? song_frames - taken
                                              : (queue_nanos - (now - song_out)) * pace.rate / kNanosPerSecond;
            sleep_for_frames(static_cast<snd_pcm_uframes_t>(std::max<int64_t>(left, 1)), pace);
        }
    }
}

// Drops what the stream still holds (a server's silence after the song) and
// prepares it for the next song. Through a sound server's plugin both wait
// for the server's answer with no time-out: a round trip for the drop and two
// for the prepare (the pulse plugin connects a stream afresh), a third of a
// second over a slow link, and for as long as a frozen server stays frozen.
// The song has been played by then, so they run on their own thread
// (step_within) and the drain returns; the next call of playback waits for
// them, for the rest of the stall time at most (await_step), and a getter
// meanwhile answers from what the timeline knew; should the prepare fail,
// the next write tells (Slot::step_error). Where the stream ended by itself
// rather than being watched to the end while the device took frames, the
// server may be gone (a dead one's plugin fails them at once), so they are
// given a moment, and the drain tells of their failure.
bool prepare_for_next_song(const InUse &use, const Pace &pace, bool watched) {
    constexpr int64_t kMoment = 20 * 1000 * 1000;
    const int64_t moment = watched ? -1 : kMoment;
    const Changing change(use.slot().changes);
    int err = 0;
    if (!step_within(use.slot(), use.handle(), prepare_stream, moment, &err,
                     std::max<int64_t>(pace.stall_nanos - std::max<int64_t>(moment, 0), 0)))
        return true;
    if (err < 0) {
        report_transfer_failure(kPlayback, err);
        return false;
    }
    return true;
}

// Plays out what the playback stream holds, then leaves it prepared, so that
// the next write starts it with no broken pipe.
sound_bool drain_playback(const InUse &use) {
    snd_pcm_t *handle = use.handle();
    const snd_pcm_state_t state = snd_pcm_state(handle);
    const bool holds_partial = use.slot().chain.holds_partial;
    // A converter that holds less than a period has not started the device
    // behind it, and reports the stream still prepared.
    const bool pending =
        state == SND_PCM_STATE_PREPARED && holds_partial && use.slot().play_clock.written() > 0;
    if (state != SND_PCM_STATE_RUNNING && state != SND_PCM_STATE_XRUN &&
        state != SND_PCM_STATE_SUSPENDED && state != SND_PCM_STATE_DISCONNECTED &&
        state != SND_PCM_STATE_DRAINING && !pending)
        return 1;  // nothing was ever started, or it was dropped
    const Pace pace = device_pace(handle);
    const Chain &chain = use.slot().chain;
    const Drained drained = chain.in_kernel || (holds_partial && !chain.server)
                                ? drain_by_chain(use, pace)
                            : holds_partial ? drain_with_silence(use, pace)
                                            : drain_through_server(use, pace);
    if (drained != Drained::played_out && drained != Drained::heard)
        return 0;
    if (chain.server) {
        if (!prepare_for_next_song(use, pace, drained == Drained::heard))
            return 0;
    } else if (int err = prepare_again(use.slot(), handle); err < 0) {
        report_transfer_failure(kPlayback, err);
        return 0;
    }
    use.slot().play_clock.prepared();
    use.slot().renew_due = true;
    return 1;
}

}  // namespace

sound_bool drain_frames() {
    const InUse use(kPlayback);
    if (use.unanswered())
        failure("%s", kPlayback.not_answering);
    if (use.handle() == nullptr)
        return 0;
    if (use.slot().lost_server) {
        failure("%s", kLostServer);
        return 0;
    }
    return drain_playback(use);
}

}  // namespace alsaaudio_detail

using namespace alsaaudio_detail;

extern "C" {

ALSAAUDIO_API sound_bool sound_drainPlayback(void) {
    const CallLines call;
    if (refused_for_callback("sound_drainPlayback", kPlayback))
        return 0;
    return drain_frames();
}

}  // extern "C"
