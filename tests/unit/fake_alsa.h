/* SPDX-License-Identifier: MIT */
// A stand-in for the parts of libasound that the library calls, linked into the
// unit tests in place of the real one. It logs every call, lets a test script
// results, and models each stream as a hw device does: the states from open to
// disconnected, a buffer that drains (playback) or fills (capture) a period at
// a time (or in a sound server's bursts) on a virtual clock, an underrun or
// overrun when it runs dry or full, reports that go stale once the stream stops
// syncing or that lag behind it in plugin chains, calls the kernel refuses,
// and blocking transfers that wait for the device. nanosleep and
// CLOCK_MONOTONIC are the fake's too, so waits and time-outs run instantly and
// deterministically, and naps overshoot as a busy machine's do. A blocking
// call that a real device would never return from aborts the test.
#pragma once

#include <cstdarg>
// As in the library: alsa-lib 1.2.8 declares snd_lib_error_set_local outside
// the header's extern "C" block.
extern "C" {
#include <alsa/error.h>
}
#include <alsa/asoundlib.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fake {

struct Transfer {
    const void *data;
    snd_pcm_uframes_t frames;
    long room;   // what the device reported when the call came: room, or frames to read
    long moved;  // the call's result
};

// Something that happens to a stream at a moment of the virtual clock.
struct Event {
    // die: the sound server is gone (PipeWire's graph, killed): the stream
    // breaks its pipe, a prepare succeeds and mends nothing, and every
    // transfer after it breaks the pipe again, for ever.
    // lose: the connection to the server is lost (PulseAudio killed): every
    // transfer, look and prepare fails with -EIO, for ever.
    // After either, opens are refused until a new server answers (see
    // Alsa::server_back_after_ns).
    enum Kind { stop, go, suspend, unplug, die, lose } kind;
    int64_t at_ns;
};

// What a capture stream does with frames its reader leaves: a card's stream
// overruns (XRUN); PulseAudio queues them on the server without a word, and
// its plugin's count wraps at the buffer; PipeWire drops them, also without a
// word.
enum class Overrun { xrun, queue, drop };

struct Device {
    snd_pcm_state_t state = SND_PCM_STATE_OPEN;
    unsigned int rate = 48000;
    snd_pcm_uframes_t buffer = 2048, period = 64;
    unsigned int frame_bytes = 1;
    snd_pcm_uframes_t step = 64;  // frames the pointer moves at once
    bool lagging = false;         // see Alsa::lagging
    bool short_of_full = false;   // see Alsa::short_of_full
    int card = 0;             // what snd_pcm_info reports: -1 behind a sound server
    Overrun overrun = Overrun::xrun;
    snd_pcm_uframes_t queue = 0;  // playback: frames a server holds after the ring
    // Playback: frames leave the ring only in whole multiples of this (a
    // server's quantum, a converter's period); a rest smaller than it waits
    // for more behind it, and the stream neither moves nor runs dry.
    snd_pcm_uframes_t quantum = 0;
    // Playback, as the pulse plugin: the server asks for frames in requests
    // of this many, so the room report grows only by whole requests of what
    // the device has taken, while the delay report moves with every frame.
    snd_pcm_uframes_t request = 0;
    long taken = 0;               // frames taken from the ring since it was emptied
    unsigned int slave_rate = 0;  // a converter's: each period out becomes period * slave_rate / rate frames, rounded down
    long converted = 0;           // frames out of the converter
    bool close_waits = false;     // a close waits for a stopped server to answer
    // Playback: the room report counts every frame the server has taken and
    // none written, so it runs on past the buffer (plug over mmap emulation,
    // whose application pointer the generic write passes by).
    bool runs_ahead = false;
    // Playback behind a slow link: each step of the pointer takes a round
    // trip of link_ns and up to link_jitter_ns more where that is longer than
    // the buffer lasts (the server asks for frames ahead, a buffer at most).
    int64_t link_ns = 0, link_jitter_ns = 0;
    int64_t next_step_ns = 0;  // what the next step takes
    // The delay report (snd_pcm_delay): it moves only in steps of this many
    // frames heard (0: with every frame), comes up to this many frames late
    // (a server's report over a link), and is -EIO for this long after a
    // start (the pulse plugin before its first timing update); where
    // `no_delay`, the device never gives one.
    snd_pcm_uframes_t delay_step = 0, delay_jitter = 0;
    int64_t delay_eio_ns = 0;
    bool no_delay = false;
    int64_t started_ns = 0;
    // Playback, as PipeWire: a ring that runs dry stays RUNNING and reports
    // this much less room than the buffer (a whole buffer where 0); the
    // graph then takes the next frames only after `dry_hold_ns`.
    bool never_xruns = false;
    snd_pcm_uframes_t dry_short = 0;
    int64_t dry_hold_ns = 0;
    // The device's clock runs this many millionths slower than the system's.
    int64_t slow_ppm = 0;
    // See Alsa::stale_prepare: when the stream was last prepared by
    // snd_pcm_prepare (-1: by hw_params, or written since), and what it is
    // still to lose and has lost.
    int64_t prepared_ns = -1;
    long losing = 0, lost = 0;
    int generation = 0;           // which open the device is of
    int64_t late_ns = 0;      // capture: bursts arrive up to this late
    int64_t first_late_ns = 0;  // the first request after a start comes this late
    long level = 0;           // playback: frames queued; capture: frames captured, not yet read
    long queued = 0;          // playback: frames in the server's queue after the ring
    long trickle = 0;         // playback: what Alsa::queue_trickles lets the queue take, in parts
    long pending = 0;         // capture: frames the server has, not yet delivered
    int64_t release_ns = 0;   // when they are
    int64_t hold_ns = 0;      // running time before the pointer first moves
    long played = 0;          // playback: frames heard
    long stale_heard = 0;     // playback: frames of old ring data heard after running dry
    bool stopped = false;     // the device does not move (a paused sink, a frozen server)
    int64_t linked_ns = -1;   // see Alsa::links_once: when first set up
    bool can_resume = true;   // whether the driver can resume from a suspend
    bool dead = false;        // see Event::die
    bool disconnected = false;  // see Event::lose
    int64_t stopped_ns = 0;   // when it last stopped
    std::deque<Event> events; // in order of time
    // Internal to the model.
    int64_t seen_ns = 0;        // virtual time up to which the device is accounted for
    int64_t moving_ns = 0;      // running time not yet turned into whole periods
    long stale = 0;           // what avail_update reports once the stream stops syncing
    long reported = 0;        // what a lagging avail_update reports
    snd_pcm_state_t before_suspend = SND_PCM_STATE_OPEN;
    // The thread whose call is rebuilding the stream (see Alsa::rebuild_real_ns).
    std::thread::id changer;
};

// A card's PCM device as its control interface tells of it.
struct CardDevice {
    int device;
    std::string name;
    bool playback, capture;
    std::string id = {};  // the name where empty
};
struct Card {
    std::string id, name;
    std::vector<CardDevice> devices;
};
// A name hint of alsa-lib's: an empty ioid is both directions.
struct Hint {
    std::string name, desc, ioid;
};

struct Alsa {
    // Every call, in order: "open default 0 1", "set_format 2", "writei 512", ...
    std::vector<std::string> calls;
    // The next results of a call, by its name in `calls` ("open", "set_channels", ...).
    // A scripted failure is returned as it is; a scripted 0 lets the model act.
    std::map<std::string, std::deque<int>> results;

    // What the setup asked for.
    int access = -1, format = -1;
    unsigned int rate_asked = 0, channels = 0;
    snd_pcm_uframes_t buffer_asked = 0, period_asked = 0;  // in frames, also when asked as times
    unsigned int buffer_time_asked = 0, period_time_asked = 0;
    bool rate_dir_null = false, period_dir_null = false;

    // What the device settles on; 0 means "what was asked".
    unsigned int settle_rate = 0;
    snd_pcm_uframes_t settle_buffer = 0, settle_period = 0;
    // How far the pointer moves at once; 0 means a period, as a hw device's
    // interrupt moves it. Sound servers move it in bursts of their own.
    snd_pcm_uframes_t settle_step = 0;
    // avail_update moves only after a query that syncs (snd_pcm_avail) or a
    // transfer, and runs past the buffer after an xrun, as in plug and mmap
    // emulation chains over an I/O plugin.
    bool lagging = false;
    // Playback room never reaches the whole buffer (it stops a frame short),
    // as through the pulse plugin; the stream still runs dry when it empties.
    bool short_of_full = false;
    // The formats the device offers; empty means every one.
    std::vector<int> formats;
    // The rest of the device's shape, as in Profile.
    int card = 0;
    Overrun overrun = Overrun::xrun;
    snd_pcm_uframes_t queue = 0;
    int64_t late_ns = 0, first_late_ns = 0;
    // What snd_pcm_dump writes of the chain; empty: a card's hw device, or
    // alsa-lib's null where `card` is -1.
    std::string dump;
    snd_pcm_uframes_t quantum = 0;  // see Device::quantum
    snd_pcm_uframes_t request = 0;  // see Device::request
    bool commits_periods = false;   // the quantum is the period the setup settles on
    unsigned int slave_rate = 0;
    bool close_waits = false;
    bool runs_ahead = false;
    int64_t link_ns = 0, link_jitter_ns = 0;
    // See Device::delay_step and the fields after it.
    snd_pcm_uframes_t delay_step = 0, delay_jitter = 0;
    int64_t delay_eio_ns = 0;
    bool no_delay = false;
    bool never_xruns = false;
    snd_pcm_uframes_t dry_short = 0;
    int64_t dry_hold_ns = 0;
    int64_t slow_ppm = 0;
    // As plug's rate converter over mmap emulation over the pulse plugin,
    // whose pointer a prepare does not reset: a stream prepared by
    // snd_pcm_prepare and first written more than a period later has the
    // converter write over the first buffer of frames that follow (they are
    // taken and never heard); one freshly set up by hw_params is sound. And
    // its room report says 0 for a stream that ran dry (XRUN), not -EPIPE.
    bool stale_prepare = false;
    // As PipeWire's plugin, which links its stream to the graph once the
    // stream is first prepared: a stream set up again (hw_params) more than
    // a step after its first setup never moves again.
    bool links_once = false;
    // The channel map the device reports (snd_pcm_get_chmap); empty: none.
    std::vector<unsigned int> chmap;

    // The cards, in order, and the name hints, for the device list.
    std::vector<Card> cards;
    std::vector<Hint> hints;

    // The streams: playback, capture, and the spare playback handle.
    Device dev[3];
    bool busy = false;  // another process holds the device

    // Scripted reports of snd_pcm_avail_update: a negative one is returned as
    // it is, any other never says more than the device has.
    std::deque<long> avail;
    // Scripted writei/readi results: a negative one is returned as it is with
    // nothing moved, any other caps what the call moves.
    std::deque<long> transfer;
    std::vector<Transfer> writes, reads;
    std::vector<unsigned char> written;  // the bytes of every write, in order
    unsigned char next_byte = 0;  // what readi fills with, counting up
    int wait_errno = 0;           // errno left by a failing snd_pcm_wait

    std::vector<timespec> sleeps; // every nanosleep request
    int64_t overshoot_ns = 0;     // how much longer than asked every nap lasts
    int64_t jitter_ns = 0;        // and up to this much more, varying from nap to nap
    int64_t stall_ns = 0;         // every 64th nap lasts this much longer (a busy machine)
    // Each nap also lasts this long for real, so that a thread of the test's
    // own runs between two calls of the library's.
    int64_t real_nap_ns = 0;
    // A setup, a prepare and a drop take this long for real, with the fake's
    // lock let go, as a chain's rebuild does (plug's hw_params frees its
    // plugins and makes them anew): a call on that stream from another
    // thread meanwhile reads a plugin being freed, and aborts the test.
    int64_t rebuild_real_ns = 0;
    // A stopped playback stream's delay report counts down with the clock,
    // as the pulse plugin's does (it interpolates the server's last timing
    // with the clock until the next), so that it says the ring plays on.
    bool delay_runs_on = false;
    // How long after a server dies (Event::die, Event::lose) a new one
    // answers opens, -1 for never; until then opens fail with -ECONNREFUSED.
    int64_t server_back_after_ns = -1;
    int64_t server_back_ns = 0;  // internal: when opens are taken again
    // A timed wait for another thread takes this many times less real time
    // than the virtual time it passes (see pthread_cond_clockwait).
    int64_t wait_scale = 1;
    // The server's queue (Device::queue) takes frames from the ring 2.7 %
    // slower than it plays them, and is topped up at once when it
    // is down to a step; its delay report counts the queue as full all the
    // while (less the time since the graph's last cycle, as PipeWire's
    // plugin reckons it). So the position it tells falls behind what is heard by up to
    // the queue, over seconds, and catches up at once, while the sound goes
    // on whole: PipeWire's plugin and its pulse server at a period of 50 ms,
    // whose queue holds two and a half quanta.
    bool queue_trickles = false;
    // Added to every delay report, negative too: a capture stream's report
    // through the pulse plugin runs past what it holds just after a start.
    long delay_offset = 0;
};

extern Alsa alsa;
// The virtual monotonic clock, one per thread, so that a stream driven from
// its own thread runs on that thread's time alone. It takes no lock, since
// whatever reads the time (a signal handler among them) must never wait for
// a fake call.
extern thread_local std::atomic<int64_t> now_ns;
// The part of it that this thread spent waiting for another thread, in real
// time (a machine that runs sanitizers, or is busy, makes that long).
extern thread_local int64_t waited_for_threads_ns;
void reset();
// A handle of its own, for setups that no direction of the library owns.
snd_pcm_t *spare();
void push(const std::string &call, int result);
long count(const std::string &call);
// Naps taken so far, for a thread of the test's own to watch.
size_t naps();
// Schedules an event on a stream, `after_ns` from now on the caller's clock.
void at(int stream, Event::Kind kind, int64_t after_ns);
// A stopped stream goes on, at once, from any thread (a close that waits for
// its server sees it).
void go(int stream);

// A device as a client meets it: its shape, its pointer and its formats.
struct Profile {
    const char *name;
    unsigned int rate;
    snd_pcm_uframes_t buffer, period, step;  // step 0: a period at a time
    bool lagging;
    bool short_of_full;                      // see Alsa::short_of_full
    std::vector<int> formats;                // empty: every format
    int card = 0;                            // -1: behind a sound server
    Overrun overrun = Overrun::xrun;
    snd_pcm_uframes_t queue = 0;             // see Device::queue
    int64_t late_ns = 0;                     // see Device::late_ns
    int64_t first_late_ns = 0;               // see Device::first_late_ns
    std::string dump = {};                   // see Alsa::dump
    snd_pcm_uframes_t quantum = 0;           // see Device::quantum
    snd_pcm_uframes_t request = 0;           // see Device::request
    bool commits_periods = false;            // see Alsa::commits_periods
    unsigned int slave_rate = 0;             // see Device::slave_rate
    bool close_waits = false;                // see Device::close_waits
    bool runs_ahead = false;                 // see Device::runs_ahead
    int64_t link_ns = 0, link_jitter_ns = 0; // see Device::link_ns
    snd_pcm_uframes_t delay_step = 0, delay_jitter = 0;  // see Device::delay_step
    int64_t delay_eio_ns = 0;
    bool no_delay = false;
    bool never_xruns = false;                // see Device::never_xruns
    snd_pcm_uframes_t dry_short = 0;
    int64_t dry_hold_ns = 0;
};
void use(const Profile &profile);
extern const std::vector<Profile> profiles;
// The profile of that name; throws std::invalid_argument for another name.
const Profile &profile(const std::string &name);

}  // namespace fake
