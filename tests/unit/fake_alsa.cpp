// SPDX-License-Identifier: MIT
#include "fake_alsa.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>

struct _snd_pcm {
    int stream;
    int slot;  // its device in fake::alsa.dev
    bool closed;
    bool nonblock;
    int generation;  // the open it came from, as in Device::generation
};
struct _snd_output {
    std::string text;
};
struct _snd_pcm_info {
    int card;
    unsigned int device, subdevice;
    int stream;
    char id[64];
    char name[80];
};
struct _snd_ctl {
    int card;
};
struct _snd_ctl_card_info {
    char id[32];
    char name[80];
};
struct _snd_pcm_hw_params {
    unsigned int rate;
    snd_pcm_uframes_t buffer, period;
};
struct _snd_pcm_status {
    snd_pcm_uframes_t avail;
};

namespace fake {

Alsa alsa;
thread_local std::atomic<int64_t> now_ns{0};
thread_local int64_t waited_for_threads_ns = 0;
// Playback and capture may run in two threads; every fake call holds this.
static std::mutex guard;
// Each open gives a handle of its own, as alsa-lib's does, so that a handle
// that was closed stays told apart from one open now; a closed one is reused
// by a later open, and one left open (an open over an open direction leaks
// the old handle, as alsa-lib's does) never is.
static std::deque<_snd_pcm> handles;

static _snd_pcm *new_handle(int stream) {
    for (auto &pcm : handles) {
        if (pcm.closed) {
            pcm = {stream, stream, false, false, 0};
            return &pcm;
        }
    }
    handles.push_back({stream, stream, false, false, 0});
    return &handles.back();
}

// Opens so far, across resets: a close still pending from an earlier test
// tells its stream from a new one.
static int opens = 0;

static _snd_pcm spare_pcm = {SND_PCM_STREAM_PLAYBACK, 2, true, false, 0};
static _snd_pcm_hw_params record;

// A real millisecond with the fake's lock let go, for a call that waits on
// another thread (the library's own naps are the fake's virtual clock's).
static void nap_unlocked(std::unique_lock<std::mutex> &lock) {
    lock.unlock();
    const timespec ms = {0, 1000000};
    syscall(SYS_nanosleep, &ms, nullptr);
    lock.lock();
}

// Closes still waiting on a stopped server, across resets.
static int closes_waiting = 0;

// The devices as the last reset found them: a handle of an earlier test (a
// drain's drop and prepare still on their thread, say) goes on with its own
// device, never with the one the next test has just been given.
static Device retired[3];
// Opens before the last reset: their handles are an earlier test's.
static int opens_before_reset = 0;
static bool earlier_tests(const snd_pcm_t *pcm) {
    return pcm->generation != 0 && pcm->generation <= opens_before_reset;
}

// A fresh machine: its devices go, so a close still waiting from an earlier
// test ends, and ends before this test's calls are counted.
void reset() {
    std::unique_lock<std::mutex> lock(guard);
    for (int i = 0; i < 3; ++i)
        retired[i] = alsa.dev[i];
    opens_before_reset = opens;
    alsa = Alsa();
    now_ns = 0;
    waited_for_threads_ns = 0;
    while (closes_waiting > 0) {
        nap_unlocked(lock);
    }
    alsa.calls.clear();
}

snd_pcm_t *spare() {
    std::lock_guard<std::mutex> lock(guard);
    alsa.dev[2].state = SND_PCM_STATE_OPEN;
    spare_pcm.closed = false;
    return &spare_pcm;
}

void at(int stream, Event::Kind kind, int64_t after_ns) {
    std::lock_guard<std::mutex> lock(guard);
    auto &events = alsa.dev[stream].events;
    Event e{kind, fake::now_ns + after_ns};
    events.insert(std::upper_bound(events.begin(), events.end(), e,
                                   [](const Event &x, const Event &y) { return x.at_ns < y.at_ns; }),
                  e);
}

void go(int stream) {
    std::lock_guard<std::mutex> lock(guard);
    alsa.dev[stream].stopped = false;
}

// Formats as hw and plug devices offer them, and as the pulse plugin does (no
// S8).
static const std::vector<int> kPulseFormats = {SND_PCM_FORMAT_U8, SND_PCM_FORMAT_S16_LE,
                                               SND_PCM_FORMAT_S24_3LE, SND_PCM_FORMAT_S32_LE,
                                               SND_PCM_FORMAT_FLOAT_LE};
constexpr int64_t kMs = 1000000;

// What snd_pcm_dump says of the chains the profiles model.
static const char kPulseDump[] = "ALSA <-> PulseAudio PCM I/O Plugin\nIts setup is:\n";
static const char kPipeWireDump[] = "ALSA <-> PipeWire PCM I/O Plugin\nIts setup is:\n";
static const char kPlugOverPulseDump[] =
    "Plug PCM: Mmap emulation PCM\nIts setup is:\nSlave: ALSA <-> PulseAudio PCM I/O Plugin\n";
static const char kConverterOverPulseDump[] =
    "Plug PCM: Rate conversion PCM (48000, sformat=S16_LE)\nConverter: libspeex (external)\n"
    "Its setup is:\nSlave: Mmap emulation PCM\nSlave: ALSA <-> PulseAudio PCM I/O Plugin\n";
static const char kConverterOverPipeWireDump[] =
    "Plug PCM: Rate conversion PCM (48000, sformat=S16_LE)\nConverter: libspeex (external)\n"
    "Its setup is:\nSlave: Mmap emulation PCM\nSlave: ALSA <-> PipeWire PCM I/O Plugin\n";
static const char kConverterOverFileDump[] =
    "Plug PCM: Rate conversion PCM (48000, sformat=S16_LE)\nConverter: libspeex (external)\n"
    "Its setup is:\nSlave: File PCM (file=/tmp/song.raw)\nFinal file PCM (file=/tmp/song.raw)\n"
    "Slave: Null PCM\n";
static const char kFileDump[] = "File PCM (file=/tmp/song.raw)\nIts setup is:\nSlave: Null PCM\n";

static Profile dumping(Profile p, const char *dump) {
    p.dump = dump;
    return p;
}

// A PulseAudio server's plugin: its close waits for the server's answer.
static Profile pulse(Profile p, const char *dump = kPulseDump) {
    p.dump = dump;
    p.close_waits = true;
    return p;
}

static Profile slow_link(Profile p, int64_t link_ns, int64_t jitter_ns) {
    p.link_ns = link_ns;
    p.link_jitter_ns = jitter_ns;
    return p;
}

static Profile ahead(Profile p) {
    p.runs_ahead = true;
    return p;
}

static Profile in_quanta(Profile p, snd_pcm_uframes_t quantum) {
    p.quantum = quantum;
    return p;
}

static Profile requests(Profile p, snd_pcm_uframes_t request) {
    p.request = request;
    return p;
}

static Profile converting(Profile p, unsigned int slave_rate) {
    p.commits_periods = true;
    p.slave_rate = slave_rate;
    return p;
}

const std::vector<Profile> profiles = {
    {"hw 2048/64", 48000, 2048, 64, 0, false, false, {}},
    {"hw 8 kHz 2048/64", 8000, 2048, 64, 0, false, false, {}},
    {"hw 44.1 kHz 4096/64", 44100, 4096, 64, 0, false, false, {}},
    {"hw 1024/64", 48000, 1024, 64, 0, false, false, {}},
    {"hw 640/64", 48000, 640, 64, 0, false, false, {}},
    {"hw 576/64", 48000, 576, 64, 0, false, false, {}},
    {"hw 512/64", 48000, 512, 64, 0, false, false, {}},
    {"hw 256/64", 48000, 256, 64, 0, false, false, {}},
    {"dmix 2048/1024", 48000, 2048, 1024, 0, false, false, {}},
    {"hw 1881/941", 48000, 1881, 941, 0, false, false, {}},
    {"hw 4096/1024", 48000, 4096, 1024, 0, false, false, {}},
    pulse({"pulse 2048/64, bursts of 256", 48000, 2048, 64, 256, false, true, kPulseFormats, -1,
           Overrun::queue}),
    pulse({"pulse 1024/341", 48000, 1024, 341, 0, false, true, kPulseFormats, -1, Overrun::queue}),
    pulse({"pulse 1024/512", 48000, 1024, 512, 0, false, true, kPulseFormats, -1, Overrun::queue}),
    dumping({"pipewire 2048/1024, quanta of 1024", 48000, 2048, 1024, 0, false, false,
             kPulseFormats, -1, Overrun::drop},
            kPipeWireDump),
    pulse({"plug at 44.1 kHz over mmap emulation, bursts of 300", 44100, 2048, 64, 300, true, true,
           kPulseFormats, -1, Overrun::queue, 2048},
          kConverterOverPulseDump),
    dumping({"plug at 44.1 kHz over mmap emulation over pipewire, bursts of 300", 44100, 2048, 64, 300,
             true, true, kPulseFormats, -1, Overrun::drop, 2048},
            kConverterOverPipeWireDump),
    pulse({"plug at 48 kHz over mmap emulation, bursts of 256", 48000, 2048, 64, 256, true, true,
           kPulseFormats, -1, Overrun::queue, 2048},
          kPlugOverPulseDump),
    pulse({"server over a network 8192/1024, bursts up to 100 ms late", 48000, 8192, 1024, 480,
           false, true, kPulseFormats, -1, Overrun::queue, 0, 100 * kMs, 100 * kMs}),
    // PipeWire's pulse server: it takes whole quanta from the stream and
    // holds a rest shorter than one until the stream is drained.
    in_quanta(dumping({"pipewire-pulse 2048/64, quanta of 256", 48000, 2048, 64, 256, false, true,
                       kPulseFormats, -1, Overrun::queue, 2048},
                      kPulseDump),
              256),
    // The same at 400/100 ms: the server plays quanta of 1024 and asks for
    // frames in requests of a little over a period, so the room report
    // moves in those while its delay report moves with each quantum.
    requests(in_quanta(dumping({"pipewire-pulse 19200/4800, requests of 4864", 48000, 19200, 4800, 1024,
                                false, true, kPulseFormats, -1, Overrun::queue, 1024},
                               kPulseDump),
                       1024),
             4864),
    // plug's rate converter over a 48 kHz-only device behind no card: whole
    // periods only, each a whole number of frames out. It settles on the
    // sizes asked for.
    converting(dumping({"plug at 44.1 kHz over a 48 kHz file", 44100, 0, 0, 0, false, false, {},
                        -1},
                       kConverterOverFileDump),
               48000),
    dumping({"file 2048/64", 48000, 2048, 64, 0, false, false, {}, -1}, kFileDump),
    // PulseAudio reached over a network with 50 ms and up to 30 ms more each
    // way; it settles on the sizes asked for.
    slow_link(pulse({"pulse over a slow link", 48000, 0, 0, 1024, false, true, kPulseFormats, -1,
                     Overrun::queue}),
              100 * kMs, 60 * kMs),
    ahead(pulse({"plug at 48 kHz over mmap emulation, room running ahead", 48000, 2048, 64, 256,
                 false, false, kPulseFormats, -1, Overrun::queue, 2048},
                kPlugOverPulseDump)),
};

const Profile &profile(const std::string &name) {
    for (const auto &p : profiles)
        if (name == p.name)
            return p;
    throw std::invalid_argument(name);
}

void use(const Profile &p) {
    std::lock_guard<std::mutex> lock(guard);
    alsa.settle_rate = p.rate;
    alsa.settle_buffer = p.buffer;
    alsa.settle_period = p.period;
    alsa.settle_step = p.step;
    alsa.lagging = p.lagging;
    alsa.short_of_full = p.short_of_full;
    alsa.formats = p.formats;
    alsa.card = p.card;
    alsa.overrun = p.overrun;
    alsa.queue = p.queue;
    alsa.late_ns = p.late_ns;
    alsa.first_late_ns = p.first_late_ns;
    alsa.dump = p.dump;
    alsa.quantum = p.quantum;
    alsa.request = p.request;
    alsa.commits_periods = p.commits_periods;
    alsa.slave_rate = p.slave_rate;
    alsa.close_waits = p.close_waits;
    alsa.runs_ahead = p.runs_ahead;
    alsa.link_ns = p.link_ns;
    alsa.link_jitter_ns = p.link_jitter_ns;
    alsa.delay_step = p.delay_step;
    alsa.delay_jitter = p.delay_jitter;
    alsa.delay_eio_ns = p.delay_eio_ns;
    alsa.no_delay = p.no_delay;
    alsa.never_xruns = p.never_xruns;
    alsa.dry_short = p.dry_short;
    alsa.dry_hold_ns = p.dry_hold_ns;
}

void push(const std::string &call, int result) {
    std::lock_guard<std::mutex> lock(guard);
    alsa.results[call].push_back(result);
}

long count(const std::string &call) {
    std::lock_guard<std::mutex> lock(guard);
    return std::count_if(alsa.calls.begin(), alsa.calls.end(), [&](const std::string &c) {
        return c == call || c.rfind(call + " ", 0) == 0;
    });
}

size_t naps() {
    std::lock_guard<std::mutex> lock(guard);
    return alsa.sleeps.size();
}

static int log(const std::string &name, const std::string &args = "", int fallback = 0) {
    alsa.calls.push_back(args.empty() ? name : name + " " + args);
    auto &queue = alsa.results[name];
    if (queue.empty())
        return fallback;
    int result = queue.front();
    queue.pop_front();
    return result;
}

// A call on a handle of an earlier test's (see retired: a step its last drain
// left to a thread) is not this test's: neither counted nor given this test's
// scripted results.
static int log_for(const snd_pcm_t *pcm, const std::string &name, const std::string &args = "",
                   int fallback = 0) {
    if (pcm != nullptr && earlier_tests(pcm))
        return fallback;
    return log(name, args, fallback);
}

[[noreturn]] static void hang(const char *what) {
    fprintf(stderr, "fake ALSA: %s would never return\n", what);
    abort();
}

// A handle is freed by its close: a call on it afterwards is a use after
// free, which no device forgives.
static Device &dev(snd_pcm_t *pcm) {
    if (pcm == nullptr || pcm->closed) {
        fprintf(stderr, "fake ALSA: a call on a %s handle\n", pcm ? "closed" : "null");
        abort();
    }
    Device &d = earlier_tests(pcm) ? retired[pcm->slot] : alsa.dev[pcm->slot];
    if (d.changer != std::thread::id() && d.changer != std::this_thread::get_id()) {
        fprintf(stderr, "fake ALSA: a call on a handle that another thread is setting up\n");
        abort();
    }
    return d;
}

// See Alsa::rebuild_real_ns.
static void rebuild(std::unique_lock<std::mutex> &lock, snd_pcm_t *pcm) {
    if (alsa.rebuild_real_ns <= 0)
        return;
    Device &d = dev(pcm);
    d.changer = std::this_thread::get_id();
    const timespec real = {0, static_cast<long>(alsa.rebuild_real_ns)};
    lock.unlock();
    syscall(SYS_nanosleep, &real, nullptr);
    lock.lock();
    d.changer = std::thread::id();
}

// A deterministic spread for naps and bursts.
static uint64_t next_random() {
    static uint64_t state = 88172645463325252ULL;
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

static bool is_capture(const Device &d) {
    return &d == &alsa.dev[SND_PCM_STREAM_CAPTURE];
}

static int64_t step_ns(const Device &d) {
    if (d.next_step_ns > 0)
        return d.next_step_ns;
    const auto plain = static_cast<int64_t>(d.step * 1000000000ULL / d.rate);
    return std::max<int64_t>(1, plain + plain * d.slow_ppm / 1000000);
}

// What the next step takes behind a slow link: at least a round trip, less
// what the buffer rides out.
static void next_link_step(Device &d) {
    if (d.link_ns <= 0 || is_capture(d))
        return;
    const int64_t plain = std::max<int64_t>(1, static_cast<int64_t>(d.step * 1000000000ULL / d.rate));
    const int64_t buffer_ns = static_cast<int64_t>(d.buffer * 1000000000ULL / d.rate);
    int64_t trip = d.link_ns;
    if (d.link_jitter_ns > 0)
        trip += static_cast<int64_t>(next_random() % static_cast<uint64_t>(d.link_jitter_ns));
    d.next_step_ns = trip > buffer_ns ? plain * trip / buffer_ns : plain;
}

// The room a write finds: what the ring does not hold, less what the device
// has taken since its last whole request.
static long playback_room(const Device &d) {
    const long room = static_cast<long>(d.buffer) - d.level;
    return d.request > 0 ? room - d.taken % static_cast<long>(d.request) : room;
}

// What a syncing query reports: room to write, or frames to read. A chain
// through mmap emulation copies the server's pointer, so its room counts the
// server's queue too and runs past the buffer; PulseAudio's count of what
// waits on the server wraps at the buffer.
static long frames_ready(const Device &d) {
    const long buffer = static_cast<long>(d.buffer);
    if (is_capture(d))
        return d.level > buffer ? d.level % buffer : d.level;
    if (d.runs_ahead)
        return buffer + d.played;
    if (d.never_xruns && d.level + d.queued == 0 && d.state == SND_PCM_STATE_RUNNING)
        return buffer - static_cast<long>(d.dry_short);
    long room = playback_room(d);
    if (d.lagging)
        room += static_cast<long>(d.queue) - d.queued;
    return d.short_of_full ? std::min(room, buffer - 1 + (d.lagging ? static_cast<long>(d.queue) : 0))
                           : room;
}

// A server takes what the ring holds into its queue as far as the queue has room.
// A drain pushes the rest of a quantum through, as alsa-lib's converter and
// a server's drain do.
static long whole_quanta(const Device &d, long frames) {
    const long quantum = static_cast<long>(d.quantum);
    return quantum > 0 && d.state != SND_PCM_STATE_DRAINING ? frames - frames % quantum : frames;
}

// A queue that trickles (Alsa::queue_trickles) takes this many parts less
// one of what it plays: 2.7 % less, as PipeWire's did here.
constexpr long kTrickleParts = 37;

static void feed(Device &d) {
    long room = static_cast<long>(d.queue) - d.queued;
    if (alsa.queue_trickles && d.queued >= static_cast<long>(d.step))
        room = std::min(room, d.trickle / kTrickleParts);
    const long moved = whole_quanta(d, std::min(d.level, room));
    d.level -= moved;
    d.queued += moved;
    d.taken += moved;
    d.trickle = std::clamp(d.trickle - kTrickleParts * moved, 0L,
                           kTrickleParts * (static_cast<long>(d.queue) - d.queued));
}

// Turns running time into whole steps of the pointer; a playback buffer that
// runs dry underruns, a capture buffer that runs full overruns.
// A stream that drains ends when it is empty, having played silence after
// its last frame; one that runs dry while running stops at the next period
// interrupt, having played up to a period of what the ring held before.
static void move_periods(Device &d) {
    int64_t steps = 0;
    if (d.link_ns > 0 && !is_capture(d)) {
        while (d.moving_ns >= step_ns(d)) {
            d.moving_ns -= step_ns(d);
            ++steps;
            next_link_step(d);
        }
    } else {
        steps = d.moving_ns / step_ns(d);
        d.moving_ns -= steps * step_ns(d);
    }
    const long frames = static_cast<long>(steps) * static_cast<long>(d.step);
    if (frames == 0)
        return;
    const long buffer = static_cast<long>(d.buffer);
    if (is_capture(d)) {
        long &into = d.late_ns > 0 ? d.pending : d.level;
        into += frames;
        if (d.level < buffer || d.overrun == Overrun::queue)
            return;
        if (d.overrun == Overrun::drop) {
            const long lost = d.level - buffer;
            alsa.next_byte = static_cast<unsigned char>(alsa.next_byte + lost * d.frame_bytes);
            d.level = buffer;
        } else {
            d.level = buffer;
            d.state = SND_PCM_STATE_XRUN;
        }
        return;
    }
    for (long left = frames; left > 0;) {
        feed(d);
        long &from = d.queue > 0 ? d.queued : d.level;
        // A queue that trickles is fed a step at a time, as the graph's cycles do.
        const long most = alsa.queue_trickles ? std::min(left, static_cast<long>(d.step)) : left;
        const long heard = d.queue > 0 ? std::min(from, most) : whole_quanta(d, std::min(from, left));
        if (heard == 0)
            break;
        from -= heard;
        if (d.queue == 0)
            d.taken += heard;
        else
            d.trickle += (kTrickleParts - 1) * heard;
        d.played += heard;
        // A drain pads the converter's rest to a whole period of silence.
        if (d.slave_rate > 0)
            d.converted += (heard + static_cast<long>(d.quantum) - 1) / static_cast<long>(d.quantum) *
                           static_cast<long>(d.quantum * d.slave_rate / d.rate);
        left -= heard;
    }
    feed(d);
    if (d.level + d.queued > 0)
        return;
    if (d.state == SND_PCM_STATE_DRAINING) {
        d.state = SND_PCM_STATE_SETUP;
        return;
    }
    if (d.never_xruns)
        return;  // the graph plays silence and waits for more
    if (d.lagging)
        d.stale = std::min(d.reported, buffer - 1);
    if (d.card >= 0)  // a server plays silence when it runs dry
        d.stale_heard += static_cast<long>(d.period);
    d.state = SND_PCM_STATE_XRUN;
}

static void apply(Device &d, const Event &e) {
    switch (e.kind) {
    case Event::stop:
        if (!d.stopped)
            d.stopped_ns = e.at_ns;
        d.stopped = true;
        break;
    case Event::go: d.stopped = false; break;
    case Event::die:
    case Event::lose:
        if (e.kind == Event::die) {
            d.dead = true;
            if (d.state == SND_PCM_STATE_RUNNING || d.state == SND_PCM_STATE_PREPARED)
                d.state = SND_PCM_STATE_XRUN;
        } else {
            d.disconnected = true;
        }
        alsa.server_back_ns = alsa.server_back_after_ns < 0
                                  ? INT64_MAX
                                  : std::max<int64_t>(e.at_ns, fake::now_ns) + alsa.server_back_after_ns;
        break;
    case Event::suspend:
    case Event::unplug:
        if (d.state == SND_PCM_STATE_OPEN || d.state == SND_PCM_STATE_DISCONNECTED)
            break;
        if (d.state == SND_PCM_STATE_RUNNING || d.state == SND_PCM_STATE_PREPARED)
            d.stale = frames_ready(d);
        if (e.kind == Event::suspend) {
            if (d.state == SND_PCM_STATE_SUSPENDED)
                break;
            d.before_suspend = d.state;
            d.state = SND_PCM_STATE_SUSPENDED;
        } else {
            d.state = SND_PCM_STATE_DISCONNECTED;
        }
        break;
    }
}

// Accounts for the virtual time gone by since the device was last looked at.
// Its time never goes back: a thread whose clock is behind it (one that only
// looks at a stream another thread drives) finds it where it was.
static void advance(Device &d) {
    const int64_t now = fake::now_ns;
    for (;;) {
        while (!d.events.empty() && d.events.front().at_ns <= d.seen_ns) {
            apply(d, d.events.front());
            d.events.pop_front();
        }
        if (d.seen_ns >= now)
            break;
        int64_t next = now;
        if (!d.events.empty())
            next = std::min(next, d.events.front().at_ns);
        if ((d.state == SND_PCM_STATE_RUNNING || d.state == SND_PCM_STATE_DRAINING) &&
            !d.stopped) {
            int64_t ran = next - d.seen_ns;
            const int64_t held = std::min(d.hold_ns, ran);
            d.hold_ns -= held;
            d.moving_ns += ran - held;
            move_periods(d);
        }
        d.seen_ns = next;
    }
    // A late server hands over what it has at once, then is late again.
    if (d.late_ns > 0 && now >= d.release_ns && d.pending > 0) {
        d.level += d.pending;
        d.pending = 0;
        d.release_ns = now + static_cast<int64_t>(next_random() % static_cast<uint64_t>(d.late_ns));
        if (d.level >= static_cast<long>(d.buffer) && d.overrun == Overrun::xrun) {
            d.level = static_cast<long>(d.buffer);
            d.state = SND_PCM_STATE_XRUN;
        }
    }
}

static void start(Device &d) {
    d.state = SND_PCM_STATE_RUNNING;
    d.started_ns = fake::now_ns;
    d.seen_ns = fake::now_ns;
    d.moving_ns = 0;
    d.hold_ns = d.first_late_ns;
    d.release_ns = fake::now_ns + d.first_late_ns;
}

// A blocking transfer waiting for the device: time passes until the pointer's
// next step or the next event.
static void block(Device &d, const char *what) {
    int64_t next = -1;
    if ((d.state == SND_PCM_STATE_RUNNING || d.state == SND_PCM_STATE_DRAINING) && !d.stopped)
        next = fake::now_ns + d.hold_ns + step_ns(d) - d.moving_ns;
    if (d.pending > 0 && (next < 0 || d.release_ns < next))
        next = std::max<int64_t>(d.release_ns, fake::now_ns + 1);
    if (!d.events.empty() && (next < 0 || d.events.front().at_ns < next))
        next = std::max<int64_t>(d.events.front().at_ns, fake::now_ns);
    if (next < 0)
        hang(what);
    fake::now_ns = next;
}

// The error a stream in this state gives a transfer, or 0 when it can move.
static long transfer_error(const Device &d) {
    if (d.disconnected)
        return -EIO;
    if (d.dead && d.state != SND_PCM_STATE_OPEN)
        return -EPIPE;
    switch (d.state) {
    case SND_PCM_STATE_PREPARED:
    case SND_PCM_STATE_RUNNING: return 0;
    case SND_PCM_STATE_XRUN: return -EPIPE;
    case SND_PCM_STATE_SUSPENDED: return -ESTRPIPE;
    case SND_PCM_STATE_DISCONNECTED: return -ENODEV;
    default: return -EBADFD;
    }
}

// Moves up to `size` frames as a blocking transfer does; a stream that stops
// part-way gives what has moved, or its error when nothing has.
static long move_frames(Device &d, unsigned char *into, snd_pcm_uframes_t size, const char *what,
                        bool nonblock) {
    long moved = 0;
    const long want = static_cast<long>(size);
    while (moved < want) {
        advance(d);
        if (long err = transfer_error(d))
            return moved > 0 ? moved : err;
        long n;
        if (is_capture(d)) {
            if (d.state == SND_PCM_STATE_PREPARED)
                start(d);
            n = std::min(d.level, want - moved);
            for (long i = 0; i < n * static_cast<long>(d.frame_bytes); ++i)
                *into++ = alsa.next_byte++;
            d.level -= n;
        } else {
            n = std::min(playback_room(d), want - moved);
            if (d.prepared_ns >= 0 && n > 0) {
                if (alsa.stale_prepare && d.state == SND_PCM_STATE_PREPARED &&
                    fake::now_ns - d.prepared_ns > step_ns(d))
                    d.losing = static_cast<long>(d.buffer);
                d.prepared_ns = -1;
            }
            // A graph that ran dry takes a while to take frames again.
            if (n > 0 && d.never_xruns && d.level + d.queued == 0 && d.state == SND_PCM_STATE_RUNNING)
                d.hold_ns = d.dry_hold_ns;
            d.level += n;
            const long overwritten = std::min(d.losing, n);
            d.level -= overwritten;
            d.losing -= overwritten;
            d.lost += overwritten;
            if (d.state == SND_PCM_STATE_PREPARED && d.level > 0)
                start(d);
            feed(d);
        }
        moved += n;
        if (moved < want && nonblock)
            return moved > 0 ? moved : -EAGAIN;
        if (moved < want)
            block(d, what);
    }
    return moved;
}

// The frame size as the library computes it, overflow included, so that the
// fake never fills more of a buffer than the library advances through.
static unsigned int frame_bytes(int format, unsigned int channels) {
    unsigned int bits = 8;
    switch (format) {
    case SND_PCM_FORMAT_S16_LE: bits = 16; break;
    case SND_PCM_FORMAT_S24_3LE: bits = 24; break;
    case SND_PCM_FORMAT_S32_LE:
    case SND_PCM_FORMAT_FLOAT_LE: bits = 32; break;
    default: break;
    }
    return bits * channels / 8;
}

static long transfer(snd_pcm_t *pcm, unsigned char *into, snd_pcm_uframes_t size,
                     const char *what) {
    Device &d = dev(pcm);
    snd_pcm_uframes_t most = size;
    if (!alsa.transfer.empty()) {
        long scripted = alsa.transfer.front();
        alsa.transfer.pop_front();
        // A device that fails a transfer with an underrun or a suspend is in
        // that state afterwards.
        if (scripted == -EPIPE && d.state == SND_PCM_STATE_RUNNING)
            d.state = SND_PCM_STATE_XRUN;
        if (scripted == -ESTRPIPE && d.state != SND_PCM_STATE_SUSPENDED) {
            d.before_suspend = d.state;
            d.state = SND_PCM_STATE_SUSPENDED;
        }
        if (scripted < 0)
            return scripted;
        most = std::min(most, static_cast<snd_pcm_uframes_t>(scripted));
    }
    if (most == 0)
        return 0;
    return move_frames(d, into, most, what, pcm->nonblock);
}

}  // namespace fake

using fake::alsa;
using fake::log;

extern "C" {

int nanosleep(const struct timespec *req, struct timespec *) {
    std::unique_lock<std::mutex> lock(fake::guard);
    alsa.sleeps.push_back(*req);
    if (req->tv_sec < 0 || req->tv_nsec < 0 || req->tv_nsec >= 1000000000L) {
        errno = EINVAL;
        return -1;
    }
    int64_t late = alsa.overshoot_ns;
    if (alsa.jitter_ns > 0)
        late += static_cast<int64_t>(fake::next_random() % static_cast<uint64_t>(alsa.jitter_ns));
    if (alsa.stall_ns > 0 && alsa.sleeps.size() % 64 == 0)
        late += alsa.stall_ns;
    fake::now_ns += static_cast<int64_t>(req->tv_sec) * 1000000000 + req->tv_nsec + late;
    if (alsa.real_nap_ns > 0) {
        const timespec real = {0, static_cast<long>(alsa.real_nap_ns)};
        lock.unlock();
        syscall(SYS_nanosleep, &real, nullptr);
    }
    return 0;
}

// A timed wait on CLOCK_MONOTONIC takes its deadline from the virtual clock;
// it lasts as long in real time as it would in virtual time (the thread it
// waits for runs in real time), and the virtual clock moves on by the time it
// took. The next definition is the C library's, or a sanitizer's in front of
// it.
// Nanoseconds in 64 bits: a 32-bit target's long and time_t overflow past
// two seconds' worth.
static int64_t nanos_of(const timespec &t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int pthread_cond_clockwait(pthread_cond_t *cond, pthread_mutex_t *mutex, clockid_t clock,
                           const struct timespec *abstime) {
    using Wait = int (*)(pthread_cond_t *, pthread_mutex_t *, clockid_t, const struct timespec *);
    static const auto next = reinterpret_cast<Wait>(dlsym(RTLD_NEXT, "pthread_cond_clockwait"));
    if (clock != CLOCK_MONOTONIC)
        return next(cond, mutex, clock, abstime);
    const int64_t left = std::max<int64_t>(0, nanos_of(*abstime) - fake::now_ns);
    const int64_t scale = std::max<int64_t>(alsa.wait_scale, 1);
    timespec real;
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &real);
    const int64_t until = nanos_of(real) + left / scale;
    const timespec deadline = {static_cast<time_t>(until / 1000000000),
                               static_cast<long>(until % 1000000000)};
    const int result = next(cond, mutex, clock, &deadline);
    // The time waited passes on the virtual clock too.
    timespec after;
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &after);
    int64_t waited = nanos_of(after) - nanos_of(real);
    if (scale > 1)
        waited = std::min(left, waited * scale);
    fake::now_ns += waited;
    fake::waited_for_threads_ns += waited;
    return result;
}

int clock_gettime(clockid_t clock, struct timespec *tp) {
    if (clock != CLOCK_MONOTONIC)
        return static_cast<int>(syscall(SYS_clock_gettime, clock, tp));
    const int64_t now = fake::now_ns;
    tp->tv_sec = now / 1000000000L;
    tp->tv_nsec = now % 1000000000L;
    return 0;
}

const char *snd_strerror(int errnum) {
    if (errnum < 0)
        errnum = errnum == INT_MIN ? INT_MAX : -errnum;
    return strerror(errnum);
}

// alsa-lib's handler for the lines it writes, per thread; this fake writes
// one only through it, for a failed open.
static thread_local snd_local_error_handler_t local_error = nullptr;

snd_local_error_handler_t snd_lib_error_set_local(snd_local_error_handler_t func) {
    snd_local_error_handler_t previous = local_error;
    local_error = func;
    return previous;
}

// As alsa-lib's default handler: the thread's local one where it has one,
// else standard error.
static void alsa_line(int err, const char *format, ...) {
    va_list args;
    va_start(args, format);
    if (local_error != nullptr) {
        local_error("pcm.c", 2666, "snd_pcm_open_noupdate", err, format, args);
    } else {
        fprintf(stderr, "ALSA lib pcm.c:2666:(snd_pcm_open_noupdate) ");
        vfprintf(stderr, format, args);
        if (err != 0)
            fprintf(stderr, ": %s", snd_strerror(err));
        putc('\n', stderr);
    }
    va_end(args);
}

int snd_pcm_open(snd_pcm_t **pcm, const char *name, snd_pcm_stream_t stream, int mode) {
    std::lock_guard<std::mutex> lock(fake::guard);
    int result = log("open", std::string(name) + " " + std::to_string(stream) + " " +
                                 std::to_string(mode));
    if (result == -ENOENT)  // a name that no configuration knows
        alsa_line(0, "Unknown PCM %s", name);
    // alsa-lib's open gives 0 or an error, and a handle whenever it gives 0.
    result = std::min(result, 0);
    if (result == 0 && fake::now_ns < alsa.server_back_ns)
        result = -ECONNREFUSED;
    if (result == 0 && alsa.busy) {
        if (!(mode & SND_PCM_NONBLOCK))
            fake::hang("a blocking open of a busy device");
        result = -EBUSY;
    }
    if (result == 0) {
        *pcm = fake::new_handle(stream);
        (*pcm)->closed = false;
        (*pcm)->nonblock = (mode & SND_PCM_NONBLOCK) != 0;
        fake::Device &d = alsa.dev[stream];
        d = fake::Device{};
        d.seen_ns = fake::now_ns;
        d.card = alsa.card;
        d.close_waits = alsa.close_waits;
        d.delay_step = alsa.delay_step;
        d.delay_jitter = alsa.delay_jitter;
        d.delay_eio_ns = alsa.delay_eio_ns;
        d.no_delay = alsa.no_delay;
        d.never_xruns = alsa.never_xruns;
        d.dry_short = alsa.dry_short;
        d.dry_hold_ns = alsa.dry_hold_ns;
        d.slow_ppm = alsa.slow_ppm;
        d.generation = ++fake::opens;
        (*pcm)->generation = d.generation;
    }
    return result;
}

int snd_pcm_nonblock(snd_pcm_t *pcm, int nonblock) {
    std::lock_guard<std::mutex> lock(fake::guard);
    fake::dev(pcm);
    int result = log("nonblock", std::to_string(nonblock));
    if (result == 0)
        pcm->nonblock = nonblock != 0;
    return result;
}

// A stopped server that the close must wait for answers once it goes on
// (fake::go, from another thread, or a new open of the stream, which finds
// it going again); the closed stream's device is left to that open.
// As the pulse plugin's close, drop and prepare: each waits for the server's
// answer, for as long as a stopped one stays stopped.
static void wait_for_server(std::unique_lock<std::mutex> &lock, snd_pcm_t *pcm, const char *what) {
    ++fake::closes_waiting;
    for (int waited_ms = 0;; ++waited_ms) {
        const fake::Device &d = fake::alsa.dev[pcm->slot];
        if (!d.stopped || !d.close_waits || d.generation != pcm->generation)
            break;
        if (waited_ms == 10000)
            fake::hang(what);
        fake::nap_unlocked(lock);
    }
    --fake::closes_waiting;
}

int snd_pcm_close(snd_pcm_t *pcm) {
    std::unique_lock<std::mutex> lock(fake::guard);
    wait_for_server(lock, pcm, "a close waiting for a stopped server");
    fake::Device &d = fake::dev(pcm);
    if (d.generation == pcm->generation)
        d.state = SND_PCM_STATE_OPEN;
    const int result = fake::log_for(pcm, "close", std::to_string(pcm->stream));
    pcm->closed = true;
    return result;
}

int snd_output_buffer_open(snd_output_t **out) {
    *out = new _snd_output;
    return 0;
}

size_t snd_output_buffer_string(snd_output_t *out, char **buf) {
    *buf = &out->text[0];
    return out->text.size();
}

int snd_output_close(snd_output_t *out) {
    delete out;
    return 0;
}

int snd_pcm_dump(snd_pcm_t *pcm, snd_output_t *out) {
    std::lock_guard<std::mutex> lock(fake::guard);
    const int result = log("dump");
    const fake::Device &d = fake::dev(pcm);
    if (result == 0)
        out->text = !alsa.dump.empty() ? alsa.dump
                    : d.card >= 0      ? "Hardware PCM card 0 'Fake' device 0 subdevice 0\n"
                                       : "Null PCM\n";
    return result;
}

size_t snd_pcm_info_sizeof(void) {
    return sizeof(_snd_pcm_info);
}

int snd_pcm_info(snd_pcm_t *pcm, snd_pcm_info_t *info) {
    std::lock_guard<std::mutex> lock(fake::guard);
    info->card = fake::dev(pcm).card;
    return log("info");
}

int snd_pcm_info_get_card(const snd_pcm_info_t *info) {
    return info->card;
}

// As alsa-lib's: 0 and a record, or a negative error.
int snd_pcm_hw_params_malloc(snd_pcm_hw_params_t **params) {
    std::lock_guard<std::mutex> lock(fake::guard);
    int result = std::min(log("hw_params_malloc"), 0);
    if (result == 0)
        *params = &fake::record;
    return result;
}

void snd_pcm_hw_params_free(snd_pcm_hw_params_t *) {
    std::lock_guard<std::mutex> lock(fake::guard);
    log("hw_params_free");
}

size_t snd_pcm_hw_params_sizeof(void) {
    std::lock_guard<std::mutex> lock(fake::guard);
    return sizeof(_snd_pcm_hw_params);
}

int snd_pcm_hw_params_any(snd_pcm_t *, snd_pcm_hw_params_t *) {
    std::lock_guard<std::mutex> lock(fake::guard);
    return log("hw_params_any");
}

int snd_pcm_hw_params_set_access(snd_pcm_t *, snd_pcm_hw_params_t *, snd_pcm_access_t access) {
    std::lock_guard<std::mutex> lock(fake::guard);
    alsa.access = access;
    return log("set_access", std::to_string(access));
}

int snd_pcm_hw_params_set_format(snd_pcm_t *, snd_pcm_hw_params_t *, snd_pcm_format_t format) {
    std::lock_guard<std::mutex> lock(fake::guard);
    alsa.format = format;
    int result = log("set_format", std::to_string(format));
    if (result == 0 && !alsa.formats.empty() &&
        std::find(alsa.formats.begin(), alsa.formats.end(), format) == alsa.formats.end())
        result = -EINVAL;
    return result;
}

int snd_pcm_hw_params_set_rate_near(snd_pcm_t *, snd_pcm_hw_params_t *, unsigned int *rate,
                                    int *dir) {
    std::lock_guard<std::mutex> lock(fake::guard);
    alsa.rate_asked = *rate;
    alsa.rate_dir_null = dir == nullptr;
    int result = log("set_rate_near", std::to_string(*rate));
    // Like a card behind ALSA's plug layer: any rate within its range, and
    // the nearest end of it for one outside.
    if (result == 0)
        *rate = alsa.settle_rate != 0 ? alsa.settle_rate : std::clamp(*rate, 4000u, 768000u);
    return result;
}

int snd_pcm_hw_params_set_channels(snd_pcm_t *, snd_pcm_hw_params_t *, unsigned int channels) {
    std::lock_guard<std::mutex> lock(fake::guard);
    alsa.channels = channels;
    return log("set_channels", std::to_string(channels));
}

int snd_pcm_hw_params_set_buffer_size_near(snd_pcm_t *, snd_pcm_hw_params_t *,
                                           snd_pcm_uframes_t *size) {
    std::lock_guard<std::mutex> lock(fake::guard);
    alsa.buffer_asked = *size;
    int result = log("set_buffer_size_near", std::to_string(*size));
    if (result == 0 && alsa.settle_buffer != 0)
        *size = alsa.settle_buffer;
    return result;
}

int snd_pcm_hw_params_set_period_size_near(snd_pcm_t *, snd_pcm_hw_params_t *,
                                           snd_pcm_uframes_t *size, int *dir) {
    std::lock_guard<std::mutex> lock(fake::guard);
    alsa.period_asked = *size;
    alsa.period_dir_null = dir == nullptr;
    int result = log("set_period_size_near", std::to_string(*size));
    if (result == 0 && alsa.settle_period != 0)
        *size = alsa.settle_period;
    return result;
}

// The rate a time is reckoned at: the one the device settles on.
static unsigned int settling_rate() {
    return alsa.settle_rate ? alsa.settle_rate : std::clamp(alsa.rate_asked, 4000u, 768000u);
}

// A time asked for, kept as asked and in frames; the device answers with the
// size it settles on, as a time.
static int set_time_near(const char *call, unsigned int *us, unsigned int &time_asked,
                         snd_pcm_uframes_t &frames_asked, const snd_pcm_uframes_t &settled) {
    std::lock_guard<std::mutex> lock(fake::guard);
    time_asked = *us;
    int result = log(call, std::to_string(*us));
    frames_asked = static_cast<snd_pcm_uframes_t>(uint64_t{*us} * settling_rate() / 1000000);
    if (result == 0 && settled != 0)
        *us = static_cast<unsigned int>(uint64_t{settled} * 1000000 / settling_rate());
    return result;
}

int snd_pcm_hw_params_set_buffer_time_near(snd_pcm_t *, snd_pcm_hw_params_t *, unsigned int *us,
                                           int *) {
    return set_time_near("set_buffer_time_near", us, alsa.buffer_time_asked, alsa.buffer_asked,
                         alsa.settle_buffer);
}

int snd_pcm_hw_params_set_period_time_near(snd_pcm_t *, snd_pcm_hw_params_t *, unsigned int *us,
                                           int *) {
    return set_time_near("set_period_time_near", us, alsa.period_time_asked, alsa.period_asked,
                         alsa.settle_period);
}

// The kernel takes hardware parameters only up to the prepared state; the
// record holds what was installed.
int snd_pcm_hw_params(snd_pcm_t *pcm, snd_pcm_hw_params_t *params) {
    std::unique_lock<std::mutex> lock(fake::guard);
    fake::rebuild(lock, pcm);
    int result = log("hw_params");
    fake::Device &d = fake::dev(pcm);
    fake::advance(d);
    if (result == 0 && d.state != SND_PCM_STATE_OPEN && d.state != SND_PCM_STATE_SETUP &&
        d.state != SND_PCM_STATE_PREPARED)
        result = d.state == SND_PCM_STATE_DISCONNECTED ? -ENODEV : -EBADFD;
    const unsigned int rate =
        alsa.settle_rate ? alsa.settle_rate : std::clamp(alsa.rate_asked, 4000u, 768000u);
    const snd_pcm_uframes_t buffer = alsa.settle_buffer ? alsa.settle_buffer : alsa.buffer_asked;
    const snd_pcm_uframes_t period = alsa.settle_period ? alsa.settle_period : alsa.period_asked;
    // No device settles on a configuration that cannot run.
    if (result == 0 && (period == 0 || buffer < period))
        result = -EINVAL;
    if (result == 0 && alsa.links_once) {
        if (d.linked_ns < 0) {
            d.linked_ns = fake::now_ns;
        } else if (fake::now_ns - d.linked_ns > fake::step_ns(d)) {
            d.stopped = true;
            d.stopped_ns = fake::now_ns;
        }
    }
    if (result == 0) {
        *params = {rate, buffer, period};
        d.rate = rate;
        d.buffer = buffer;
        d.period = period;
        d.step = alsa.settle_step ? alsa.settle_step : period;
        d.lagging = alsa.lagging;
        d.short_of_full = alsa.short_of_full;
        d.reported = static_cast<long>(fake::is_capture(d) ? 0 : buffer);
        d.frame_bytes = fake::frame_bytes(alsa.format, alsa.channels);
        d.state = SND_PCM_STATE_PREPARED;
        d.level = 0;
        d.queued = d.pending = 0;
        d.prepared_ns = -1;
        d.losing = 0;
        d.card = alsa.card;
        d.overrun = alsa.overrun;
        d.queue = alsa.queue;
        d.late_ns = alsa.late_ns;
        d.first_late_ns = alsa.first_late_ns;
        d.quantum = alsa.commits_periods ? period : alsa.quantum;
        d.request = alsa.request;
        d.taken = 0;
        d.slave_rate = alsa.slave_rate;
        d.converted = 0;
        d.runs_ahead = alsa.runs_ahead && !fake::is_capture(d);
        d.link_ns = alsa.link_ns;
        d.link_jitter_ns = alsa.link_jitter_ns;
        d.next_step_ns = 0;
        fake::next_link_step(d);
    }
    return result;
}

int snd_pcm_hw_params_current(snd_pcm_t *pcm, snd_pcm_hw_params_t *params) {
    std::lock_guard<std::mutex> lock(fake::guard);
    int result = log("hw_params_current");
    const fake::Device &d = fake::dev(pcm);
    if (result == 0 && d.state == SND_PCM_STATE_OPEN)
        result = -EBADFD;
    if (result == 0)
        *params = {d.rate, d.buffer, d.period};
    return result;
}

int snd_pcm_hw_params_get_rate(const snd_pcm_hw_params_t *params, unsigned int *rate, int *) {
    std::lock_guard<std::mutex> lock(fake::guard);
    *rate = params->rate;
    return 0;
}

int snd_pcm_hw_params_get_buffer_size(const snd_pcm_hw_params_t *params,
                                      snd_pcm_uframes_t *size) {
    std::lock_guard<std::mutex> lock(fake::guard);
    *size = params->buffer;
    return 0;
}

int snd_pcm_hw_params_get_period_size(const snd_pcm_hw_params_t *params,
                                      snd_pcm_uframes_t *size, int *) {
    std::lock_guard<std::mutex> lock(fake::guard);
    *size = params->period;
    return 0;
}

snd_pcm_chmap_t *snd_pcm_get_chmap(snd_pcm_t *) {
    std::lock_guard<std::mutex> lock(fake::guard);
    log("get_chmap");
    if (alsa.chmap.empty())
        return nullptr;
    auto *map = static_cast<snd_pcm_chmap_t *>(
        malloc(sizeof(snd_pcm_chmap_t) + alsa.chmap.size() * sizeof(unsigned int)));
    map->channels = static_cast<unsigned int>(alsa.chmap.size());
    std::copy(alsa.chmap.begin(), alsa.chmap.end(), map->pos);
    return map;
}

snd_pcm_state_t snd_pcm_state(snd_pcm_t *pcm) {
    std::lock_guard<std::mutex> lock(fake::guard);
    fake::log_for(pcm, "state");
    fake::Device &d = fake::dev(pcm);
    fake::advance(d);
    return d.state;
}

// A prepare or a drop: the buffer emptied and the stream left in `state`,
// which neither an unconfigured nor an unplugged stream allows.
static int empty_into(snd_pcm_t *pcm, int result, snd_pcm_state_t state) {
    fake::Device &d = fake::dev(pcm);
    fake::advance(d);
    if (result == 0 && d.state == SND_PCM_STATE_OPEN)
        result = -EBADFD;
    if (result == 0 && d.state == SND_PCM_STATE_DISCONNECTED)
        result = -ENODEV;
    if (result == 0) {
        d.state = state;
        d.level = d.queued = d.pending = 0;
        d.taken = 0;
    }
    return result;
}

// The kernel refuses to prepare a running stream (snd_pcm_pre_prepare).
int snd_pcm_prepare(snd_pcm_t *pcm) {
    std::unique_lock<std::mutex> lock(fake::guard);
    wait_for_server(lock, pcm, "a prepare waiting for a stopped server");
    fake::rebuild(lock, pcm);
    int result = fake::log_for(pcm, "prepare", std::to_string(pcm->stream));
    fake::Device &d = fake::dev(pcm);
    fake::advance(d);
    if (result == 0 && d.disconnected)
        result = -EIO;
    // As the kernel's: a stream still running or draining is busy.
    if (result == 0 && (d.state == SND_PCM_STATE_RUNNING || d.state == SND_PCM_STATE_DRAINING))
        result = -EBUSY;
    result = empty_into(pcm, result, SND_PCM_STATE_PREPARED);
    if (result == 0)
        d.prepared_ns = fake::now_ns;
    return result;
}

int snd_pcm_start(snd_pcm_t *pcm) {
    std::lock_guard<std::mutex> lock(fake::guard);
    int result = log("start", std::to_string(pcm->stream));
    fake::Device &d = fake::dev(pcm);
    fake::advance(d);
    if (result == 0 && d.state != SND_PCM_STATE_PREPARED)
        result = -EBADFD;
    if (result == 0)
        fake::start(d);
    return result;
}

// As the kernel's drain: a stream with frames drains, one without, or one
// that has run dry, is stopped at once. Non-blocking, it returns -EAGAIN and
// the state tells when the drain ends; blocking, it waits for the device.
int snd_pcm_drain(snd_pcm_t *pcm) {
    std::lock_guard<std::mutex> lock(fake::guard);
    int result = log("drain", std::to_string(pcm->stream));
    fake::Device &d = fake::dev(pcm);
    fake::advance(d);
    if (result != 0)
        return result;
    switch (d.state) {
    case SND_PCM_STATE_PREPARED:
        if (d.level + d.queued == 0) {
            d.state = SND_PCM_STATE_SETUP;
            return 0;
        }
        fake::start(d);
        d.state = SND_PCM_STATE_DRAINING;
        break;
    case SND_PCM_STATE_RUNNING: d.state = SND_PCM_STATE_DRAINING; break;
    case SND_PCM_STATE_DRAINING: break;
    case SND_PCM_STATE_XRUN:
        d.state = SND_PCM_STATE_SETUP;
        d.level = d.queued = 0;
        return 0;
    case SND_PCM_STATE_SUSPENDED: return -ESTRPIPE;
    case SND_PCM_STATE_DISCONNECTED: return -ENODEV;
    default: return -EBADFD;
    }
    if (pcm->nonblock)
        return -EAGAIN;
    while (d.state == SND_PCM_STATE_DRAINING) {
        fake::block(d, "a blocking drain");
        fake::advance(d);
    }
    return 0;
}

int snd_pcm_drop(snd_pcm_t *pcm) {
    std::unique_lock<std::mutex> lock(fake::guard);
    wait_for_server(lock, pcm, "a drop waiting for a stopped server");
    fake::rebuild(lock, pcm);
    return empty_into(pcm, fake::log_for(pcm, "drop", std::to_string(pcm->stream)), SND_PCM_STATE_SETUP);
}

int snd_pcm_resume(snd_pcm_t *pcm) {
    std::lock_guard<std::mutex> lock(fake::guard);
    int result = log("resume");
    fake::Device &d = fake::dev(pcm);
    fake::advance(d);
    if (result == 0 && d.state == SND_PCM_STATE_SUSPENDED) {
        if (!d.can_resume)
            return -ENOSYS;
        d.state = d.before_suspend;
        if (d.state == SND_PCM_STATE_RUNNING)
            fake::start(d);
    }
    return result;
}

// Ready at once for a playback stream with room; a capture stream that has
// not started never becomes ready, so the wait lasts its whole time-out.
int snd_pcm_wait(snd_pcm_t *pcm, int timeout) {
    std::lock_guard<std::mutex> lock(fake::guard);
    const bool scripted = !alsa.results["wait"].empty();
    int result = log("wait", std::to_string(timeout), 1);
    fake::Device &d = fake::dev(pcm);
    fake::advance(d);
    if (!scripted && fake::is_capture(d) && d.state == SND_PCM_STATE_PREPARED) {
        if (timeout < 0)
            fake::hang("a wait without time-out on a capture stream that has not started");
        fake::now_ns += static_cast<int64_t>(timeout) * 1000000;
        result = 0;
    }
    if (result < 0)
        errno = alsa.wait_errno;
    return result;
}

// As the hw plugin: the pointer as last synced, which a suspended or unplugged
// stream no longer moves.
static snd_pcm_sframes_t last_synced_avail(fake::Device &d) {
    fake::advance(d);
    switch (d.state) {
    case SND_PCM_STATE_PREPARED:
    case SND_PCM_STATE_RUNNING:
    case SND_PCM_STATE_DRAINING: return fake::frames_ready(d);
    case SND_PCM_STATE_XRUN: return -EPIPE;
    case SND_PCM_STATE_SUSPENDED:
    case SND_PCM_STATE_DISCONNECTED: return d.stale;
    default: return -EBADFD;
    }
}

// In a lagging chain, what the last query that synced or the last transfer
// left; past an xrun the count runs on beyond the buffer rather than failing.
static snd_pcm_sframes_t lagging_avail(fake::Device &d) {
    fake::advance(d);
    if (d.state == SND_PCM_STATE_XRUN)
        return alsa.stale_prepare ? 0 : static_cast<snd_pcm_sframes_t>(d.buffer + d.step);
    if (d.state == SND_PCM_STATE_RUNNING || d.state == SND_PCM_STATE_PREPARED)
        return d.reported;
    return last_synced_avail(d);
}

static void synced(fake::Device &d) {
    if (d.state == SND_PCM_STATE_RUNNING || d.state == SND_PCM_STATE_PREPARED)
        d.reported = fake::frames_ready(d);
}

snd_pcm_sframes_t snd_pcm_avail_update(snd_pcm_t *pcm) {
    std::lock_guard<std::mutex> lock(fake::guard);
    log("avail");
    fake::Device &d = fake::dev(pcm);
    snd_pcm_sframes_t real = d.lagging ? lagging_avail(d) : last_synced_avail(d);
    if (d.disconnected)
        return -EIO;
    if (!alsa.avail.empty()) {
        long scripted = alsa.avail.front();
        alsa.avail.pop_front();
        if (scripted < 0 || real >= 0)
            return scripted < 0 ? scripted : std::min(scripted, real);
    }
    return real;
}

snd_pcm_sframes_t snd_pcm_avail(snd_pcm_t *pcm) {
    std::lock_guard<std::mutex> lock(fake::guard);
    log("sync_avail");
    fake::Device &d = fake::dev(pcm);
    const snd_pcm_sframes_t avail = last_synced_avail(d);
    synced(d);
    if (d.disconnected)
        return -EIO;
    // Mmap emulation copies the server's pointer, whatever the server's state.
    if (d.lagging && d.state == SND_PCM_STATE_XRUN)
        return alsa.stale_prepare ? 0 : d.stale;
    if (d.state == SND_PCM_STATE_SUSPENDED)
        return -ESTRPIPE;
    if (d.state == SND_PCM_STATE_DISCONNECTED)
        return -ENODEV;
    return avail;
}

size_t snd_pcm_status_sizeof(void) {
    return sizeof(_snd_pcm_status);
}

// The room of the plugin at the chain's end, as mmap emulation's status asks
// it: the ring's own, however far its pointer runs ahead.
int snd_pcm_status(snd_pcm_t *pcm, snd_pcm_status_t *status) {
    std::lock_guard<std::mutex> lock(fake::guard);
    const int result = log("status");
    fake::Device &d = fake::dev(pcm);
    fake::advance(d);
    if (result < 0)
        return result;
    if (d.disconnected)
        return -EIO;
    status->avail = static_cast<snd_pcm_uframes_t>(
        std::max(0L, fake::is_capture(d) ? d.level : fake::playback_room(d)));
    return 0;
}

snd_pcm_uframes_t snd_pcm_status_get_avail(const snd_pcm_status_t *status) {
    return status->avail;
}

// What is queued ahead of the listener (playback) or captured and not read
// (capture), as the device last reported it.
int snd_pcm_delay(snd_pcm_t *pcm, snd_pcm_sframes_t *delay) {
    std::lock_guard<std::mutex> lock(fake::guard);
    int result = log("delay");
    fake::Device &d = fake::dev(pcm);
    fake::advance(d);
    if (result < 0)
        return result;
    if (d.disconnected)
        return -EIO;
    switch (d.state) {
    case SND_PCM_STATE_PREPARED:
    case SND_PCM_STATE_RUNNING:
    case SND_PCM_STATE_DRAINING: break;
    case SND_PCM_STATE_XRUN: return -EPIPE;
    case SND_PCM_STATE_SUSPENDED: return -ESTRPIPE;
    case SND_PCM_STATE_DISCONNECTED: return -ENODEV;
    default: return -EBADFD;
    }
    if (d.no_delay)
        return -ENOSYS;
    if (d.state != SND_PCM_STATE_PREPARED && fake::now_ns - d.started_ns < d.delay_eio_ns)
        return -EIO;
    if (fake::is_capture(d)) {
        *delay = d.level + d.pending + alsa.delay_offset;
        return 0;
    }
    long ahead = d.level + d.queued;
    if (alsa.queue_trickles && d.queued > 0)
        ahead = d.level + static_cast<long>(d.queue) -
                std::min<long>(static_cast<long>(d.moving_ns * d.rate / 1000000000), d.queued);
    if (d.delay_step > 0)
        ahead += d.played % static_cast<long>(d.delay_step);
    if (d.delay_jitter > 0)
        ahead += static_cast<long>(fake::next_random() % d.delay_jitter);
    if (alsa.delay_runs_on && d.stopped)
        ahead = std::max(0L, ahead - static_cast<long>((fake::now_ns - d.stopped_ns) * d.rate / 1000000000));
    *delay = ahead + alsa.delay_offset;
    return 0;
}

snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t *pcm, const void *buffer, snd_pcm_uframes_t size) {
    std::lock_guard<std::mutex> lock(fake::guard);
    log("writei", std::to_string(size));
    fake::Device &d = fake::dev(pcm);
    alsa.writes.push_back({buffer, size, last_synced_avail(d), 0});
    alsa.writes.back().moved = fake::transfer(pcm, nullptr, size, "a blocking write");
    if (alsa.writes.back().moved > 0) {
        const auto *bytes = static_cast<const unsigned char *>(buffer);
        alsa.written.insert(alsa.written.end(), bytes,
                            bytes + alsa.writes.back().moved * static_cast<long>(d.frame_bytes));
    }
    synced(d);
    return alsa.writes.back().moved;
}

// Captured bytes count up, so a frame the caller drops or overwrites shows up
// as a gap in the sequence.
snd_pcm_sframes_t snd_pcm_readi(snd_pcm_t *pcm, void *buffer, snd_pcm_uframes_t size) {
    std::lock_guard<std::mutex> lock(fake::guard);
    log("readi", std::to_string(size));
    fake::Device &d = fake::dev(pcm);
    alsa.reads.push_back({buffer, size, last_synced_avail(d), 0});
    alsa.reads.back().moved =
        fake::transfer(pcm, static_cast<unsigned char *>(buffer), size, "a blocking read");
    synced(d);
    return alsa.reads.back().moved;
}

// The device list's calls: cards and their control interfaces, and the
// name hints. A card's control interface opens without touching a PCM.
int snd_card_next(int *card) {
    std::lock_guard<std::mutex> lock(fake::guard);
    log("card_next", std::to_string(*card));
    *card = *card + 1 < static_cast<int>(alsa.cards.size()) ? *card + 1 : -1;
    return 0;
}

int snd_ctl_open(snd_ctl_t **ctl, const char *name, int) {
    std::lock_guard<std::mutex> lock(fake::guard);
    const int result = log("ctl_open", name);
    int card = -1;
    if (result < 0 || sscanf(name, "hw:%d", &card) != 1 || card < 0 ||
        card >= static_cast<int>(alsa.cards.size()))
        return result < 0 ? result : -ENOENT;
    *ctl = new _snd_ctl{card};
    return 0;
}

int snd_ctl_close(snd_ctl_t *ctl) {
    std::lock_guard<std::mutex> lock(fake::guard);
    delete ctl;
    return log("ctl_close");
}

size_t snd_ctl_card_info_sizeof(void) {
    return sizeof(_snd_ctl_card_info);
}

int snd_ctl_card_info(snd_ctl_t *ctl, snd_ctl_card_info_t *info) {
    std::lock_guard<std::mutex> lock(fake::guard);
    const auto &card = alsa.cards[static_cast<size_t>(ctl->card)];
    snprintf(info->id, sizeof info->id, "%s", card.id.c_str());
    snprintf(info->name, sizeof info->name, "%s", card.name.c_str());
    return log("card_info");
}

const char *snd_ctl_card_info_get_id(const snd_ctl_card_info_t *info) {
    return info->id;
}

const char *snd_ctl_card_info_get_name(const snd_ctl_card_info_t *info) {
    return info->name;
}

int snd_ctl_pcm_next_device(snd_ctl_t *ctl, int *device) {
    std::lock_guard<std::mutex> lock(fake::guard);
    const auto &devices = alsa.cards[static_cast<size_t>(ctl->card)].devices;
    int next = -1;
    for (const auto &d : devices)
        if (d.device > *device && (next < 0 || d.device < next))
            next = d.device;
    *device = next;
    return log("pcm_next_device");
}

void snd_pcm_info_set_device(snd_pcm_info_t *info, unsigned int device) {
    info->device = device;
}

void snd_pcm_info_set_subdevice(snd_pcm_info_t *info, unsigned int subdevice) {
    info->subdevice = subdevice;
}

void snd_pcm_info_set_stream(snd_pcm_info_t *info, snd_pcm_stream_t stream) {
    info->stream = stream;
}

// As the kernel: no such stream on the device is -ENOENT.
int snd_ctl_pcm_info(snd_ctl_t *ctl, snd_pcm_info_t *info) {
    std::lock_guard<std::mutex> lock(fake::guard);
    const int result = log("ctl_pcm_info", std::to_string(info->device));
    if (result < 0)
        return result;
    for (const auto &d : alsa.cards[static_cast<size_t>(ctl->card)].devices) {
        if (d.device != static_cast<int>(info->device))
            continue;
        if (!(info->stream == SND_PCM_STREAM_PLAYBACK ? d.playback : d.capture))
            return -ENOENT;
        info->card = ctl->card;
        snprintf(info->id, sizeof info->id, "%s", (d.id.empty() ? d.name : d.id).c_str());
        snprintf(info->name, sizeof info->name, "%s", d.name.c_str());
        return 0;
    }
    return -ENOENT;
}

const char *snd_pcm_info_get_id(const snd_pcm_info_t *info) {
    return info->id;
}

const char *snd_pcm_info_get_name(const snd_pcm_info_t *info) {
    return info->name;
}

int snd_device_name_hint(int card, const char *iface, void ***hints) {
    std::lock_guard<std::mutex> lock(fake::guard);
    const int result = log("name_hint", std::to_string(card) + " " + iface);
    if (result < 0)
        return result;
    auto **all = static_cast<void **>(calloc(alsa.hints.size() + 1, sizeof(void *)));
    for (size_t i = 0; i < alsa.hints.size(); ++i)
        all[i] = &alsa.hints[i];
    *hints = all;
    return 0;
}

char *snd_device_name_get_hint(const void *hint, const char *id) {
    const auto *h = static_cast<const fake::Hint *>(hint);
    const std::string &value = strcmp(id, "NAME") == 0   ? h->name
                               : strcmp(id, "DESC") == 0 ? h->desc
                               : strcmp(id, "IOID") == 0 ? h->ioid
                                                         : std::string();
    return value.empty() ? nullptr : strdup(value.c_str());
}

int snd_device_name_free_hint(void **hints) {
    free(hints);
    return 0;
}

}  // extern "C"
