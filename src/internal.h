// SPDX-License-Identifier: MIT
// What the library's units share: the two directions' state and the guard a
// call counts itself in with, the clock, the device's pace, and the line
// helpers. Nothing here is exported (the library's symbols are hidden unless
// the public header marks them).
#pragma once

#include "alsaaudio.h"

#include <cstdarg>
// alsa-lib 1.2.8 declares snd_lib_error_set_local outside the header's own
// extern "C" block; included first, the header's guard keeps this linkage.
extern "C" {
#include <alsa/error.h>
}
#include <alsa/asoundlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace alsaaudio_detail {

// ---- The directions (state.cpp) ----

extern snd_pcm_t *s_PlaybackHandle;
extern snd_pcm_t *s_RecordHandle;
extern int32_t m_intPlaybackFrame;
extern int32_t m_intRecordFrame;

// Capture only: how far a reader has fallen behind the device's clock. It
// counts the frames read since a moment when the reader had caught up with
// the device (it had to wait for frames, or the stream started); the read
// loop tells it what happens, and asks it whether the reader has fallen
// behind (transfer.cpp).
struct Pace;
// What the device held, and when, where a wait found fewer frames than a
// transfer asked for.
struct Shortfall {
    snd_pcm_sframes_t had = -1;
    int64_t at_ns = 0;
};
class ReadClock {
public:
    // Nothing is known until the reader next catches up.
    void forget() { since_ns_ = -1; }
    // The stream has just started: the reader is level with it.
    void started();
    // The device had fewer frames than the reader asked for (`seen`). True
    // when the reader had nonetheless fallen behind; otherwise the reader is
    // level with the device again, `credit` frames ahead of what it has read.
    bool behind_when_short(snd_pcm_t *handle, const Pace &pace, const Shortfall &seen,
                           snd_pcm_uframes_t credit);
    // `got` frames were read. True when a look at the clock is due: it is
    // taken every few reads, not every one, so that the check costs nothing
    // beside a read of a device that is quick.
    bool counted(snd_pcm_sframes_t got);
    // True when the clock says the reader has fallen behind the device.
    bool behind_now(snd_pcm_t *handle, const Pace &pace) const;

private:
    bool fell_behind(snd_pcm_t *handle, const Pace &pace, const Shortfall *seen) const;
    int64_t since_ns_ = -1;
    int64_t read_since_ = 0;
    // Reads since the clock was last asked.
    int reads_unchecked_ = 0;
};

// What a device's chain of plugins does to a playback stream, as its setup
// found out (setup.cpp).
struct Chain {
    // The rate a converter in the chain turns the stream into; 0 when none
    // does.
    unsigned int converts_to = 0;
    // The chain ends in alsa-lib's null device (null, a file PCM over it):
    // no clock plays it, so its ring empties as fast as it is written.
    bool clockless = false;
    // Mmap emulation stands between the ring and the device: its room and
    // delay reports copy the server's pointer, not the ring's, so they tell
    // nothing of a ring that ran dry or full (such a chain reports its own
    // underruns to the next write).
    bool emulates_mmap = false;
    // Something in the chain moves frames on only in whole periods or quanta
    // and holds the rest until its own drain (a rate converter, a sound
    // server's plugin): a song's tail reaches the speaker only with more
    // behind it.
    bool holds_partial = false;
    // The stream ends in a card's driver (hw, dmix, plug over them), which
    // reports its own underruns and overruns: a ring nearly dry or nearly
    // full there is a near miss, not a gap.
    bool in_kernel = false;
    // A sound server's plugin (pulse, pipewire, jack) is in the chain.
    bool server = false;
    // A rate converter over mmap emulation over a sound server's plugin:
    // the server's pointer is not reset by a prepare, so a stream prepared
    // a while before its first write starts with a ring that reports room it
    // does not have, and the converter writes over frames not yet sent (half
    // a song lost, or all of it after an underrun). Such a stream is set up
    // afresh at the first write after each preparation, which resets the
    // whole chain.
    bool renews_at_start = false;
    // PipeWire's plugin links its stream to the graph once the stream is
    // first prepared, and a stream set up again (hw_params) after that
    // never moves: each later setup opens the device afresh.
    bool links_once = false;
};

// How a direction's samples go between the client's format and the
// device's (samples.cpp): as they are; with the sign bit of each 8-bit
// sample flipped (a device with no S8 runs as U8); or, for a stream of
// 32-bit native floats, made safe (clipped, NaN as silence) and converted
// to the device's format where it takes no floats, and back on capture.
struct Samples {
    enum class Kind { as_is, flip_sign, floats } kind = Kind::as_is;
    // For floats: the device's format, SND_PCM_FORMAT_FLOAT where it takes
    // floats, else the widest integer format it takes.
    snd_pcm_format_t device = SND_PCM_FORMAT_UNKNOWN;
    // The bytes of one sample on the device where the client's differ (0
    // where they do not).
    size_t device_bytes() const;
    // The byte the device takes for silence.
    unsigned char silence() const;
    // Playback: `frames` of the client's (of `client_frame` bytes each)
    // into the device's format at `to`.
    void to_device(const unsigned char *from, unsigned char *to, size_t frames,
                   size_t client_frame) const;
    // Capture: `frames` read in the device's format at `data` into the
    // client's, in place.
    void from_device(unsigned char *data, size_t frames, size_t client_frame) const;
};

// What a direction's last setup settled on, to set the stream up again with.
struct Recipe {
    snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
    unsigned int rate = 0, channels = 0;
    snd_pcm_uframes_t buffer = 0, period = 0;
};

// Playback only: where the stream's sound is in time. It counts the frames
// written since the last setup or preparation by the client (the timeline's
// start) and reckons the frames heard from the device's delay report, read
// together with the clock. Between two resets the position never goes back
// and never passes what was written. A transfer and a client's thread that
// asks for the position may use it at once, so it has a lock of its own,
// held over the one device call of a look (position.cpp).
class Timeline {
public:
    struct Reading {
        // Frames heard since the timeline's start, as the device's reports
        // (carried on by the clock) say.
        int64_t heard = 0;
        // The same, bounded by the device's pointer (see pointer_bound):
        // what the getters tell.
        int64_t told = 0;
        // What the device's report itself says was heard, not carried on
        // by the clock: what a drain ends on.
        int64_t reported_heard = 0;
        int64_t written = 0;  // frames written since then
        int64_t at_ns = 0;    // when that held
        // The device's own delay report of this look, less the padding.
        snd_pcm_sframes_t delay = 0;
        bool reported = false;  // whether the device gave that report
        // Whether the device has ever told where its sound is since the
        // ring last emptied (a report, or a state that says it).
        bool known = false;
        // Since the ring last emptied: the frames written, and when the
        // first of them was (-1 before that).
        int64_t written_since_emptied = 0;
        int64_t first_write_ns = -1;
        // The look before this one that had a report: when it was (-1 for
        // none since the ring last emptied), and what it said was heard.
        int64_t last_look_ns = -1;
        int64_t last_said = 0;
    };
    // A new timeline: nothing written, nothing heard.
    void reset();
    void wrote(int64_t frames);
    // The ring was emptied (an underrun repaired, a song drained, a stream
    // brought back from a suspend): what was written before counts as past.
    void emptied();
    // Frames written since the ring last emptied.
    int64_t since_emptied();
    // Frames written behind the client's last one (a drain's silence): the
    // device's delay, its ring and its pointer count them, the timeline does
    // not, whichever thread looks.
    void padded(int64_t frames);
    // Asks the device where its sound is; `rate` and `period` let a report
    // that moves in steps be interpolated, a period at most, and `buffer`
    // bounds it by what the device took from the ring.
    Reading look(snd_pcm_t *handle, unsigned int rate, snd_pcm_uframes_t period,
                 snd_pcm_uframes_t buffer);
    // The same without asking the device (it is being changed, or not
    // answering): the last report, carried on by the clock as a look carries
    // it, a period at most.
    Reading recall(unsigned int rate, snd_pcm_uframes_t period);

private:
    // Forgets the reports and the pointer's moves, for a new timeline or a
    // ring emptied (under the lock).
    void forget_reports();
    // Fills in what both give; `said` is what the device's report said was
    // heard.
    Reading finish(Reading r, int64_t said, int64_t heard, unsigned int rate);
    // The last report that moved, carried on by the clock to `at_ns`.
    int64_t carried_on(int64_t at_ns, unsigned int rate, snd_pcm_uframes_t period) const;
    // The device's pointer (what was written plus the room, which only its
    // taking frames makes grow) as a look found it at `at_ns`.
    void saw_pointer(int64_t pointer, int64_t at_ns, int64_t heard);
    // The most the listener can have heard, as the pointer says.
    int64_t pointer_bound(unsigned int rate) const;
    // A sound server's report runs on by itself while the server is frozen
    // (the pulse plugin interpolates it with the clock), so what it says is
    // heard is bounded by the pointer: the listener has heard at most one of
    // its usual steps (the median of the last ones) past what had been heard
    // when it last moved. A step a little late holds the position for as long
    // as it is late.
    static constexpr size_t kPointerSteps = 8;
    int64_t pointer_ = -1;        // at its last move; -1 before the first since the ring emptied
    int64_t pointer_ns_ = 0;      // when that move was seen
    int64_t heard_at_move_ = 0;   // what had been heard then
    int moves_ = 0;               // moves since the ring emptied
    // The times between the last moves, the first two left out, in a ring.
    std::array<int64_t, kPointerSteps> steps_{};
    size_t step_count_ = 0;
    std::mutex lock_;
    int64_t written_ = 0;
    int64_t padding_ = 0;     // see padded(); none since the ring last emptied
    int64_t emptied_at_ = 0;  // what had been written when the ring last emptied
    int64_t first_write_ns_ = -1;  // when the first frame after that was written
    int64_t heard_ = 0;
    int64_t told_ = 0;        // see Reading::told
    int64_t report_ = -1;     // the frames heard by the last report that moved
    int64_t report_ns_ = 0;   // and when it was first seen
    // The report has moved since the ring last emptied: the device plays, so
    // a report that stands still is one between two steps.
    bool moving_ = false;
    bool known_ = false;
    bool playing_ = false;  // the last look found the stream running or draining
    // The last look that had a report (see Reading::last_look_ns).
    int64_t last_look_ns_ = -1;
    int64_t last_said_ = 0;
};

// Playback only: whether the device plays as fast as time passes, judged
// from what the listener heard. Through a sound server a ring that runs dry
// is no failed write, and over a slow link the server underflows and waits
// to fill its prebuffer again, and no write ever fails with -EPIPE. So the
// writes look at the ring (one that ran dry while running is an underrun)
// and, every few writes, at the position: summed over windows of a quarter
// second it must keep up with the clock, but for the jitter of the device's
// reports, measured as the stream runs (transfer.cpp).
class PlayClock {
    static constexpr int kWritesPerClockCheck = 16;
    // How long after the sound begins its windows start to be judged.
    static constexpr int64_t kSettlingNanos = 1000 * 1000 * 1000;
    static constexpr int64_t kNewServerSettlingNanos = 5 * kSettlingNanos;

public:
    // The time since the last window is no measure of the device (a resumed
    // suspend, an underrun just told): nothing is judged until the next window.
    void restart() {
        window_ns_ = -1;
        writes_ = 0;
        written_since_look_ = 0;
        sounding_ = false;
        settling_ns_ = kSettlingNanos;
        over_ = false;
        lag_ = 0;
        lag_due_ = 0;
        gapped_ = false;
    }
    // The stream is prepared afresh, its ring empty (a drain, a repaired
    // underrun); the timeline runs on.
    void prepared() {
        restart();
        held_ = false;
        written_since_dry_ = 0;
        timeline.emptied();
    }
    // The stream goes on through a server just started in place of one that
    // went away: a new graph's clock settles for some seconds (PipeWire's
    // ran 0.3 % slow for the first few after a restart here).
    void new_server() {
        prepared();
        settling_ns_ = kNewServerSettlingNanos;
    }
    // A new timeline: a setup, or a preparation by the client.
    void reset() {
        prepared();
        shortfalls_.clear();
        timeline.reset();
    }
    // Frames written since the stream was last prepared.
    int64_t written() { return timeline.since_emptied(); }
    // `frames` were written. True when a look at the clock is due: every
    // few writes, so that the look costs nothing beside a write to a device
    // that is quick, and at least every `window` frames written, so that
    // writes of long periods are looked at once a window.
    bool counted(snd_pcm_sframes_t frames, snd_pcm_sframes_t margin, snd_pcm_sframes_t window) {
        timeline.wrote(frames);
        written_since_dry_ += frames;
        if (written_since_dry_ > margin)
            held_ = true;
        written_since_look_ += frames;
        if (++writes_ < kWritesPerClockCheck && written_since_look_ < window)
            return false;
        writes_ = 0;
        written_since_look_ = 0;
        return true;
    }
    // The device took no frame for `nanos`, which a wait for room rode out.
    void waited(int64_t nanos) { longest_wait_ = std::max(longest_wait_, nanos); }
    // True when the ring, with `avail` frames of room, has run dry since it
    // last held more than its margin, while the stream ran: the listener
    // heard a gap. Once per time it runs dry.
    bool ran_dry(snd_pcm_t *handle, unsigned int rate, snd_pcm_sframes_t buffer,
                 snd_pcm_sframes_t margin, snd_pcm_sframes_t avail);
    // The gaps to tell, once the listener has heard fewer frames than the
    // time that passed since the last gap told, by more than the device's
    // reports jitter and its clock may drift, at the end of two windows in a
    // row, though the device never stopped for long (a stall is no underrun:
    // the device holds the sound and plays it on); 0 otherwise.
    int gap_now(snd_pcm_t *handle, const Pace &pace, bool server);

    Timeline timeline;

private:
    int64_t window_ns_ = -1;    // when the window began
    int64_t heard_start_ = 0;   // what had been heard then
    // The shortfalls of the last windows, whose least (a window that made up
    // for a report that lagged) measures the reports' jitter; what the
    // listener lags behind the clock since the last gap told, and the frames
    // the clock has been worth since; whether the last window ended with a
    // lag past what is allowed.
    static constexpr size_t kWindows = 16;
    std::deque<int64_t> shortfalls_;
    int64_t lag_ = 0;
    int64_t lag_due_ = 0;
    bool gapped_ = false;       // a window since the last gap told was short by a tenth or more
    bool over_ = false;
    bool held_ = false;         // the ring has held more than its margin since it last ran dry
    int64_t written_since_dry_ = 0;
    int writes_ = 0;            // writes since the clock was last asked
    int64_t written_since_look_ = 0;  // and the frames they moved
    int64_t longest_wait_ = 0;  // in this window
    // Since the stream was prepared or the clock restarted: whether the
    // listener has heard the sound begin, and from when on the windows are
    // judged (see gap_now).
    bool sounding_ = false;
    int64_t settled_ns_ = 0;
    int64_t settling_ns_ = kSettlingNanos;
};

// The calls that change a handle's setup or state (a setup, a re-setup, a
// prepare, a drop, a drain, a resume) against the getters that look at it
// from any thread: alsa-lib rebuilds a chain's plugins in a setup (plug over
// mmap emulation over a server's plugin), and a look meanwhile reads a
// plugin being freed. A change waits for the looks under way (a device call
// or two) to end; a look never waits: while a change runs it gets nothing,
// and the getter answers from what it knew. Counts, not a lock: a change may
// be begun on one thread and its device calls made on another (a drain's
// last step), and a getter called from within a change (a message handler)
// only finds it taken.
class Changes {
public:
    void begin() {
        changing_.fetch_add(1);
        while (looking_.load() > 0)
            std::this_thread::yield();
    }
    void end() { changing_.fetch_sub(1); }
    bool try_look() {
        looking_.fetch_add(1);
        if (changing_.load() == 0)
            return true;
        looking_.fetch_sub(1);
        return false;
    }
    void end_look() { looking_.fetch_sub(1); }

private:
    std::atomic<int> changing_{0};
    std::atomic<int> looking_{0};
};

class Changing {
public:
    explicit Changing(Changes &changes) : changes_(changes) { changes_.begin(); }
    ~Changing() { changes_.end(); }
    Changing(const Changing &) = delete;
    Changing &operator=(const Changing &) = delete;

private:
    Changes &changes_;
};


// What a direction keeps beside its handle and frame size.
// A step running on a thread of its own (the drain's drop of what is left and
// prepare for the next song, a setup's drop of a started stream): through a
// sound server's plugin each waits for the server's answer with no time-out
// (see step_within). Until it ends, the direction
// is not answering; a close meanwhile leaves the handle to that thread,
// which closes it once its call returns.
// Its thread and the drain (or, once handed off, the direction) each hold
// it; the last to let go frees it.
struct Ending {
    std::mutex lock;
    std::condition_variable ended;
    std::atomic<bool> done{false};
    // Until when (monotonic nanoseconds) the direction's calls wait for it to
    // end rather than find the direction not answering: a drain's drop and
    // prepare after a song that has been heard; 0 for none. Under `lock`.
    int64_t awaited_until_ns = 0;
    int result = 0;            // the prepare's, once done
    bool close_after = false;  // under `lock`
    int holders = 2;           // under `lock`
    // Lets go of it, freeing it where this was the last holder.
    static void release(Ending *ending) {
        bool last;
        {
            std::lock_guard<std::mutex> hold(ending->lock);
            last = --ending->holders == 0;
        }
        if (last)
            delete ending;
    }
};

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
    // The rate, buffer and period (in frames) of the last successful setup,
    // 0 when not set up.
    std::atomic<unsigned long> rate{0};
    std::atomic<unsigned long> buffer_size{0};
    std::atomic<unsigned long> period_size{0};
    // The buffer and period times the client chose for the next setups, in
    // microseconds, the period a quarter of the buffer where the client left
    // it to the library; 0 for the library's own shape.
    std::atomic<unsigned long> buffer_us{0};
    std::atomic<unsigned long> period_us{0};
    // Underruns (playback) or overruns (capture) reported since the last
    // successful setup.
    std::atomic<unsigned long> xruns{0};
    // How the samples go between the client and the device.
    Samples samples;
    // Capture: the ring was last seen with room to fill, so that a full one
    // has filled up since (a device whose ring is full as soon as it starts,
    // such as null or a file, never overruns).
    bool had_room = false;
    // A drain's drop and prepare, left to their thread, failed with this:
    // the next write tells of it (under `lock`; 0 for none).
    int step_error = 0;
    // That failure, once; a setup or a prepare forgets it.
    int take_step_error() {
        std::lock_guard<std::mutex> hold(lock);
        return std::exchange(step_error, 0);
    }
    Chain chain;
    Recipe recipe;
    // Under `lock`: the speaker of each channel of the last setup (see
    // sound_getPlaybackChannelPosition), empty when not set up.
    std::vector<unsigned int> positions;
    // Under `lock`: a drain's last step that had not ended when the drain
    // timed out, held by the direction.
    Ending *ending = nullptr;
    // The most frames one device write or read moves: MAXFRAME, or the
    // settled period where the client chose a buffer of three periods or more
    // whose periods are longer, so that a transfer waits and wakes once a
    // period, not once per 512 frames (each write through a sound server's
    // plugin wakes it).
    std::atomic<long> chunk{ALSAAUDIO_MAXFRAME};
    // The least the device's room was seen to grow by at once, where a
    // transfer moves a period at a time: its pointer's step (a server's
    // quantum), 0 until seen.
    std::atomic<unsigned long> pointer_step{0};
    // The id of the open stream (see sound_getPlaybackStream), 0 when closed.
    std::atomic<unsigned long> stream{0};
    // The stream was prepared and nothing has been written since (see
    // Chain::renews_at_start).
    bool renew_due = false;
    // Playback: the stream's sound server is gone (see sound_outputData);
    // until the next open, writes and drains fail at once.
    std::atomic<bool> lost_server{false};
    // A callback stream runs on the direction (callback.cpp): the calls that
    // would move or change its stream are refused.
    std::atomic<bool> callback{false};
    // That stream is being aborted: its transfer or drain in progress ends
    // as it would for a close.
    std::atomic<bool> abandon{false};
    // How long a transfer tries to open the device again once its sound
    // server is gone (reconnect.cpp), in milliseconds, 0 for never: as the
    // client chose it for the next setups, and as the last setup took it.
    std::atomic<unsigned long> reconnect_ms{0};
    unsigned long reconnect_settled_ms = 0;
    // What the last open and setup were given, which a reconnect gives
    // again. Written by the open and the setup, read by the direction's own
    // transfers.
    std::string name;
    struct Asked {
        unsigned long freq = 0, bits = 0, channels = 0;
        bool floats = false;
        unsigned int buffer_us = 0, period_us = 0;
    } asked;
    Changes changes;
    ReadClock clock;
    PlayClock play_clock;
};

// Forgets what a direction's last setup settled on (a close, a failed or a
// new setup).
inline void unsettle(Slot &slot) {
    {
        std::lock_guard<std::mutex> hold(slot.lock);
        slot.positions.clear();
    }
    slot.rate = 0;
    slot.buffer_size = 0;
    slot.period_size = 0;
    slot.xruns = 0;
}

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
    const char *not_answering;  // see Ending
    const char *gone;           // the device was unplugged
    const char *in_callback;    // a callback stream runs on the direction
    const char *lost_server;    // its sound server is gone (see reconnect.cpp)
    const char *reconnected;    // and a new one took the stream on
    const char *settled_elsewhere;  // a new one that settled on another rate or format
    // Playback's transfers run on a non-blocking handle: alsa-lib's blocking
    // write waits without a time-out where a chain's room report runs ahead
    // of its ring (plug over mmap emulation over a server), for as long as a
    // frozen server stays frozen.
    bool nonblocking;
};

extern const Direction kPlayback;
extern const Direction kRecord;

// Waits for a step the direction was left to (see Ending) until the time its
// calls wait for it; the direction is not answering where it has not ended.
void await_step(Slot &slot);

// A transfer or drain counted in on its direction for as long as it lives
// (see Slot); no handle when the direction is closed or closing.
class InUse {
public:
    // A getter's: it never waits for a step left running (see await_step).
    static constexpr bool kGetter = false;
    explicit InUse(const Direction &d, bool awaits_step = true) : slot_(d.slot), current_(d.handle) {
        if (awaits_step)
            await_step(slot_);
        std::lock_guard<std::mutex> hold(slot_.lock);
        if (slot_.ending != nullptr && slot_.ending->done) {
            if (slot_.ending->result < 0)
                slot_.step_error = slot_.ending->result;
            Ending::release(slot_.ending);
            slot_.ending = nullptr;
        }
        unanswered_ = slot_.ending != nullptr && d.handle != nullptr;
        handle_ = slot_.closing || unanswered_ ? nullptr : d.handle;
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
    // A close from another thread waits for this call to end (or an abort
    // of the callback stream that made it).
    bool closing() const {
        return slot_.closing.load(std::memory_order_relaxed) || slot_.abandon.load(std::memory_order_relaxed);
    }
    // No handle, since the device has not answered since a drain timed out
    // (see Ending).
    bool unanswered() const { return unanswered_; }
    // The handle is still the direction's: a reconnect replaces it (see
    // Looking).
    bool current() const {
        std::lock_guard<std::mutex> hold(slot_.lock);
        return current_ == handle_;
    }
    // A reconnect's new handle in place of the dead one, for the direction
    // and for this call.
    void replace(snd_pcm_t *handle) {
        std::lock_guard<std::mutex> hold(slot_.lock);
        current_ = handle;
        handle_ = handle;
    }

private:
    Slot &slot_;
    snd_pcm_t *&current_;
    snd_pcm_t *handle_;
    bool unanswered_ = false;
};

// A getter's look at its call's handle, where no change runs and the handle
// is still the direction's: a look that began before a reconnect's change
// ended it first, and one that begins after finds the handle replaced.
class Looking {
public:
    explicit Looking(const InUse &use)
        : changes_(use.slot().changes), ok_(changes_.try_look()) {
        if (ok_ && use.handle() != nullptr && !use.current()) {
            changes_.end_look();
            ok_ = false;
        }
    }
    ~Looking() {
        if (ok_)
            changes_.end_look();
    }
    Looking(const Looking &) = delete;
    Looking &operator=(const Looking &) = delete;
    explicit operator bool() const { return ok_; }

private:
    Changes &changes_;
    bool ok_;
};

// ---- The clock and the device's pace (state.cpp) ----

// Time is counted in 64-bit nanoseconds: a 32-bit long overflows after two
// seconds' worth, and a nap computed from an overflowed product is no nap.
constexpr int64_t kNanosPerSecond = 1000000000;

// Sleeps, and says so, when `nanos` is more than 0 and less than a second.
// A device that stops for a while and goes on (a sink waking up, a resumed
// server) must not end a transfer, and one stopped for good must end it
// within about four seconds; a device whose period or buffer is long shows no
// progress for that long even when it is healthy, so both are added on top.
constexpr int64_t kStallBaseNanos = 3 * kNanosPerSecond;

inline bool sleep_nanos(int64_t nanos) {
    if (nanos <= 0 || nanos >= kNanosPerSecond)
        return false;
    timespec interval = {0, static_cast<long>(nanos)};
    nanosleep(&interval, nullptr);
    return true;
}

inline int64_t monotonic_nanos() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
}

// What the device settled on, as far as the waits for it need it.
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

int64_t frames_to_nanos(snd_pcm_uframes_t frames, unsigned int rate);
Pace device_pace(snd_pcm_t *handle);
// How long a device may take to move a frame before it is stalled: a base,
// a period and the buffer.
int64_t stall_nanos(snd_pcm_uframes_t period, snd_pcm_uframes_t buffer, unsigned int rate);
// The same for the direction's last setup; the base alone before one.
int64_t settled_stall_nanos(const Slot &slot);
// Sleeps for about as long as `frames` take to play or arrive.
void sleep_for_frames(snd_pcm_uframes_t frames, const Pace &pace);
// The same for a transfer of a period at a time in a buffer of three periods
// or more: one nap for all of it, from a quarter period up to a period, so
// that the transfer wakes once a period (an overshoot leaves two periods
// queued).
void sleep_for_shortfall(snd_pcm_uframes_t frames, const Pace &pace);

// ---- Lines (lines.cpp) ----

// The client's handler for the library's lines, set before any other call;
// both directions' threads read it.
extern std::atomic<sound_message_handler> g_handler;

__attribute__((format(printf, 1, 2))) void progress(const char *format, ...);
__attribute__((format(printf, 1, 2))) void failure(const char *format, ...);

constexpr const char *kWriteFailed = "write to audio interface failed (%i) (%s)\n";
constexpr const char *kReadFailed = "read from audio interface failed (%i) (%s)\n";
constexpr const char *kLostServer = "playback audio interface lost its server\n";
// A new id for a stream just opened, never 0.
unsigned long next_stream_id();

// A transfer's failure line: the result and ALSA's text for it.
void report_failure(const char *line, long result);
// A transfer's or drain's failure: a device that is gone (unplugged) says
// so; any other error is told as the write or read that failed.
void report_transfer_failure(const Direction &d, long result);

void forward_alsa_line(const char *file, int line, const char *function, int err,
                       const char *format, va_list args);

// Copies what fits of `text` into `buf`, NUL-terminated where size > 0; the
// whole length of `text`.
unsigned long copy_out(const std::string &text, char *buf, unsigned long size);

// One call of the library, made by a client: the lines it writes from the
// start are the calling thread's last messages (see sound_getLastMessages),
// and the lines that alsa-lib writes during it come through the library, to
// the client's handler or to standard error as alsa-lib itself writes them,
// and only those: alsa-lib's handler for this thread is set for the call,
// and the one before it put back after, so the client's own ALSA calls, and
// other threads', are left as they are. (A client that has set a handler of
// its own with snd_lib_error_set_handler gets every line there, as before.)
// A call made within a call belongs to the outer one.
class CallLines {
public:
    CallLines();
    ~CallLines();
    CallLines(const CallLines &) = delete;
    CallLines &operator=(const CallLines &) = delete;

private:
    snd_local_error_handler_t previous_ = nullptr;
};

// While one lives, the lines this thread writes (the library's and alsa-lib's)
// go nowhere: a reconnect's attempts write none of their own.
class Hushed {
public:
    Hushed();
    ~Hushed();
    Hushed(const Hushed &) = delete;
    Hushed &operator=(const Hushed &) = delete;
};

// ---- The transfers and the drain, for the exported calls and the callback
// streams' thread (transfer.cpp, drain.cpp) ----

sound_bool write_frames(const unsigned char *data, long len);
sound_bool read_frames(unsigned char *data, long len);
sound_bool drain_frames();
// Where the sound is: the playback timeline's reading (what was written, what
// was heard, and when), without touching a handle another call is changing;
// false when playback is closed or not set up.
bool playback_reading(Timeline::Reading *r);
// The frames a running capture stream holds, captured and not read yet; false
// where the device cannot tell.
bool record_held(snd_pcm_t *handle, snd_pcm_sframes_t *frames);

// ---- Callback streams (callback.cpp) ----

// True, with a line naming `call`, where the calling thread is a callback
// stream's, inside its callback: only the getters may be called there.
bool refused_inside_callback(const char *call);
// The same, and true with the direction's line where a callback stream runs
// on `d`: `call`, which moves or changes that stream, is refused.
bool refused_for_callback(const char *call, const Direction &d);
// Ends the callback stream on the direction, as an abort does, before the
// direction is closed.
void abort_callback_for_close(const Direction &d);

// ---- Preparation and repairs (setup.cpp, transfer.cpp) ----

// Each of these changes the direction's handle (see Changes).
// Prepares a stream, dropping it first where it still runs; -ETIMEDOUT, the
// direction not answering, where that has not ended within the stall time.
int prepare_again(Slot &slot, snd_pcm_t *handle);
// The same, for a caller that has begun the change itself.
int prepare_stream(snd_pcm_t *handle);
// Brings a suspended stream back; the prepare's error when that fails too.
int bring_back_suspended(Slot &slot, snd_pcm_t *handle);
// Sets a stream up again as its last setup settled it, which prepares it;
// false, with the failed step's line, where the device refuses.
bool set_up_again(Slot &slot, snd_pcm_t *handle, const Recipe &recipe);
// Runs `step` (a drop or prepare, which through a sound server's plugin
// waits for the server's answer with no time-out) on a thread of its own for
// at most `bound_nanos`, with `result` its return; false where it has not
// ended by then, the direction then left to that thread (see Ending), whose
// calls wait for it for `awaited_nanos` more (see await_step). A negative
// bound leaves it to its thread whatever it does, so that its outcome never
// depends on how fast it was (even a wait of 0 sees a step that ended at
// once, and takes its result here). The step counts as a change of the
// handle until it ends.
bool step_within(Slot &slot, snd_pcm_t *handle, int (*step)(snd_pcm_t *), int64_t bound_nanos,
                 int *result, int64_t awaited_nanos = 0);
// Starts a prepared capture stream, as its first read does, with the clock
// that tells a reader who falls behind.
void start_if_prepared(Slot &slot, snd_pcm_t *handle);
// Tells and counts an underrun, with playback's broken-pipe line.
void count_underrun(Slot &slot);

// ---- Reconnecting (reconnect.cpp, setup.cpp) ----

// A transfer's error that says the stream's sound server is gone (the pulse
// plugin's lost connection); an -EPIPE that prepares never mend is told by
// the transfer itself.
bool server_gone(const Slot &slot, long err);
// Opens the direction's device again and sets it up as its last setup was
// asked, the lines of each step its own; the new handle, prepared, where it
// settled on the last setup's rate and format; else none, `*elsewhere` set
// where it settled on others.
snd_pcm_t *open_as_before(const Direction &d, bool *elsewhere);
// In place of the call's handle, whose server is gone, a new one on the same
// device once it answers within the direction's reconnect time: true with
// the reconnected line and the gap counted; false with the lost-server line
// (or the settled-elsewhere line) where none did, and at once, with no line,
// where the direction is being closed.
bool reconnect(const Direction &d, InUse &use);

}  // namespace alsaaudio_detail
