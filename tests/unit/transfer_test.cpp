// SPDX-License-Identifier: MIT
#include "support.h"

#include <cerrno>
#include <climits>
#include <deque>
#include <functional>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>


static std::string repeat(const std::string &line, int times) {
    std::string all;
    for (int i = 0; i < times; ++i)
        all += line;
    return all;
}

static const std::string kBrokenPipe = "\nbroken pipe in playback audio interface. fixing...\n";

// How long `frames` take to play at `rate`.
static int64_t frames_ns(int64_t frames, unsigned int rate) {
    return int64_t{1000000000} * frames / rate;
}

TEST_F(Fake, PlaybackGoesInChunksThroughTheBuffer) {
    open_playback();
    static unsigned char buffer[700 * 4];
    fake::alsa.avail = {600, 188};  // the last chunk waits only for its own 188 frames
    Output o = captured([] { EXPECT_EQ(sound_outputData(buffer, 700), 1); });
    EXPECT_EQ(o.out + o.err, "");
    EXPECT_EQ(fake::alsa.calls, (Calls{"avail", "writei 512", "avail", "writei 188"}));
    EXPECT_EQ(fake::alsa.writes[0].data, buffer);
    EXPECT_EQ(fake::alsa.writes[1].data, buffer + 2048);
    EXPECT_TRUE(fake::alsa.sleeps.empty());
}

TEST_F(Fake, RoomReportedOnceCoversTheChunksItHasRoomFor) {
    open_playback();
    static unsigned char buffer[2560 * 4];
    Output o = captured([] { EXPECT_EQ(sound_outputData(buffer, 2560), 1); });
    EXPECT_EQ(o.out + o.err, "");
    // The empty buffer's 2048 frames of room cover four chunks.
    const auto &calls = fake::alsa.calls;
    ASSERT_GE(calls.size(), 6u);
    EXPECT_EQ(Calls(calls.begin(), calls.begin() + 6),
              (Calls{"avail", "writei 512", "writei 512", "writei 512", "writei 512", "avail"}));
}

TEST_F(Fake, CaptureGoesInChunksThroughTheBuffer) {
    open_record();
    static unsigned char buffer[700 * 4];
    Output o = captured([] { EXPECT_EQ(sound_inputData(buffer, 700), 1); });
    EXPECT_EQ(o.out + o.err, "");
    EXPECT_EQ(only("readi"), (Calls{"readi 512", "readi 188"}));
    EXPECT_EQ(fake::alsa.reads[1].data, buffer + 2048);
    for (size_t i = 0; i < sizeof buffer; ++i)
        ASSERT_EQ(buffer[i], static_cast<unsigned char>(i)) << "at byte " << i;
}

TEST_F(Fake, EmptyTransfersSucceedWithoutDeviceCalls) {
    open_playback();
    open_record();
    unsigned char buffer[4];
    for (long len : {0L, -1L, LONG_MIN}) {
        EXPECT_EQ(sound_outputData(buffer, len), 1);
        EXPECT_EQ(sound_inputData(buffer, len), 1);
    }
    EXPECT_TRUE(fake::alsa.calls.empty());
}

TEST_F(Fake, UnderrunIsRepairedAndTheSameChunkWrittenAgain) {
    open_playback();
    static unsigned char buffer[1200 * 4];
    fake::alsa.transfer = {512, -EPIPE};
    Output o = captured([] { EXPECT_EQ(sound_outputData(buffer, 1200), 1); });
    EXPECT_EQ(o.err, kBrokenPipe);
    const auto &w = fake::alsa.writes;
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[1].data, buffer + 2048);
    EXPECT_EQ(w[2].data, buffer + 2048);
    EXPECT_EQ(w[3].data, buffer + 4096);
    EXPECT_EQ(w[3].frames, 176u);
    EXPECT_EQ(fake::count("prepare 0"), 1);
}

// Also where a plugin breaks the pipe for ever: on a card the repairs end
// after eight. Through a sound server, a pipe that breaks again after every
// prepare before a frame has moved is a server that is gone (PipeWire's
// graph, killed): one line says so, no underrun is counted, and a drain after
// it fails with the same line.
TEST_F(Fake, UnderrunsOfOneChunkAreRepairedOnlySoOften) {
    const std::string lost = "playback audio interface lost its server\n";
    const struct {
        const char *name;
        bool dies;  // the server dies, rather than the writes being scripted to fail
        std::string err;
        size_t writes;
        unsigned long underruns;
    } cases[] = {
        {"hw 2048/64", false,
         repeat(kBrokenPipe, 8) + "cannot recover playback audio interface from underrun (Broken pipe)\n",
         9, 8},
        {"pulse 2048/64, bursts of 256", false, lost, 4, 0},
        {"pipewire 2048/1024, quanta of 1024", true, lost, 4, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        fake::use(fake::profile(c.name));
        open_playback();
        static unsigned char buffer[4800 * 4];
        if (c.dies) {
            captured([] { EXPECT_EQ(sound_outputData(buffer, 4800), 1); });
            fake::at(0, fake::Event::die, 0);
            fake::alsa.writes.clear();
        } else {
            fake::alsa.transfer.assign(100, -EPIPE);
        }
        Output o = captured([] { EXPECT_EQ(sound_outputData(buffer, 512), 0); });
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(fake::alsa.writes.size(), c.writes);
        EXPECT_EQ(sound_getPlaybackUnderruns(), c.underruns);
        if (c.underruns == 0) {
            // Nothing more is asked of a server that is gone.
            const size_t calls = fake::alsa.calls.size();
            o = captured([] {
                EXPECT_EQ(sound_outputData(buffer, 512), 0);
                EXPECT_EQ(sound_drainPlayback(), 0);
            });
            EXPECT_EQ(o.err, lost + lost);
            EXPECT_EQ(fake::alsa.calls.size(), calls);
        }
        sound_exitPlayback();
    }
}

// A plugin that says "try again" for ever while its stream runs: the write
// ends at the stall time, napping between its tries, not spinning.
TEST_F(Fake, WriteThatIsAlwaysToldToTryAgainEndsAtTheStallTime) {
    fake::use(fake::profile("pulse 2048/64, bursts of 256"));
    open_playback();
    std::vector<unsigned char> sound(48000 * 4);
    captured([&] { ASSERT_EQ(sound_outputData(sound.data(), 4800), 1); });
    ASSERT_EQ(fake::alsa.dev[0].state, SND_PCM_STATE_RUNNING);
    fake::alsa.transfer.assign(100000, -EAGAIN);
    const size_t writes = fake::alsa.writes.size();
    const int64_t start = fake::now_ns;
    Output o = captured([&] { EXPECT_EQ(sound_outputData(sound.data(), 48000), 0); });
    EXPECT_EQ(o.err, "timed out waiting for room in playback audio interface\n");
    EXPECT_GE(fake::now_ns - start, 3000000000);
    EXPECT_LT(fake::now_ns - start, 3500000000);
    // A try per chunk's time (10.7 ms) at most.
    EXPECT_LT(fake::alsa.writes.size() - writes, 3500u / 10);
}

TEST_F(Fake, RepairCountStartsAgainForEachChunk) {
    open_playback();
    static unsigned char buffer[1024 * 4];
    for (int chunk = 0; chunk < 2; ++chunk) {
        for (int i = 0; i < 8; ++i)
            fake::alsa.transfer.push_back(-EPIPE);
        fake::alsa.transfer.push_back(512);
    }
    Output o = captured([] { EXPECT_EQ(sound_outputData(buffer, 1024), 1); });
    EXPECT_EQ(o.err, repeat(kBrokenPipe, 16));
}

struct WriteFailure {
    long result;
    const char *line;
};

TEST_F(Fake, FailedWriteEndsTheCall) {
    const WriteFailure cases[] = {
        {-EIO, "write to audio interface failed (-5) (Input/output error)\n"},
        {-ENODEV, "playback audio interface is gone (No such device)\n"},
        {-EBADFD, "write to audio interface failed (-77) (File descriptor in bad state)\n"},
    };
    static unsigned char buffer[1024 * 4];
    for (const auto &c : cases) {
        SCOPED_TRACE(c.result);
        fake::reset();
        open_playback();
        fake::alsa.transfer = {512, c.result};
        Output o = captured([] { EXPECT_EQ(sound_outputData(buffer, 1024), 0); });
        EXPECT_EQ(o.err, c.line);
        EXPECT_EQ(fake::alsa.writes.size(), 2u);
        EXPECT_EQ(fake::count("prepare"), 0);
        sound_exitPlayback();
    }
}

struct ShortCase {
    const char *name;
    std::deque<long> results;
};

// A write that an underrun or a signal cut short moved what it says it moved;
// the rest follows, and a signal alone is no reason to prepare.
TEST_F(Fake, ShortWritesAndSignalsGoOnWithTheRest) {
    const ShortCase cases[] = {
        {"short", {200}},
        {"nothing", {0}},
        {"signal", {-EINTR}},
        {"mixed", {512, 7, -EINTR, 0, 300, -EINTR}},
    };
    static unsigned char buffer[2000 * 4];
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        open_playback();
        fake::alsa.transfer = c.results;
        Output o = captured([] { EXPECT_EQ(sound_outputData(buffer, 2000), 1); });
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(fake::count("prepare"), 0);
        long moved = 0;
        for (const auto &w : fake::alsa.writes) {
            EXPECT_EQ(w.data, buffer + moved * 4);
            moved += std::max(w.moved, 0L);
        }
        EXPECT_EQ(moved, 2000);
        sound_exitPlayback();
    }
}

TEST_F(Fake, WritesThatNeverTakeTheirChunkEndTheCall) {
    open_playback();
    static unsigned char buffer[512 * 4];
    fake::alsa.transfer.assign(100, 0);
    Output o = captured([] { EXPECT_EQ(sound_outputData(buffer, 512), 0); });
    EXPECT_EQ(o.err, "write to audio interface failed (0) (Success)\n");
    EXPECT_EQ(fake::alsa.writes.size(), 9u);
}

TEST_F(Fake, NegativeRoomEndsTheWaitAndTheWriteReportsIt) {
    open_playback();
    static unsigned char buffer[512 * 4];
    fake::alsa.avail = {-EPIPE};
    fake::alsa.transfer = {-EPIPE};
    Output o = captured([] { EXPECT_EQ(sound_outputData(buffer, 512), 1); });
    EXPECT_EQ(o.err, kBrokenPipe);
    EXPECT_EQ(fake::alsa.calls,
              (Calls{"avail", "writei 512", "state", "prepare 0", "avail", "writei 512"}));
    EXPECT_TRUE(fake::alsa.sleeps.empty());
}

// Captured bytes count up in the fake; a whole, gapless count shows that every
// frame the device delivered reached its place in the buffer.
static void expect_counting(const std::vector<unsigned char> &buffer) {
    for (size_t i = 0; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], static_cast<unsigned char>(i)) << "at byte " << i;
}

const int64_t kOvershoots[] = {0, 200000, 2000000};  // how much later every nap ends

// Runs `pace` on three seconds of sound for every device model and overshoot,
// the fake set up for it; `pace` gets the frames and the buffer's duration.
template <typename Pace>
void for_every_device(Pace pace) {
    for (const auto &p : fake::profiles) {
        if (p.link_ns > 0)
            continue;  // a link too slow for the buffer cannot keep a device fed
        for (int64_t overshoot : kOvershoots) {
            SCOPED_TRACE(testing::Message() << p.name << ", naps " << overshoot << " ns late");
            fake::reset();
            fake::use(p);
            fake::alsa.overshoot_ns = overshoot;
            const long frames = 3 * static_cast<long>(p.rate);
            // What the sound's length may differ by: a server's queue after
            // the ring, and a first request or burst that comes late. A
            // device that settles on what it is asked for gets at most twice
            // the library's buffer.
            const snd_pcm_uframes_t buffer = p.buffer != 0 ? p.buffer : 2 * BUFFERSIZE;
            pace(frames, frames_ns(static_cast<int64_t>(buffer + p.queue), p.rate) + p.first_late_ns +
                             p.late_ns);
        }
    }
}

// Three seconds of sound into each device model, naps overshooting as on a
// busy machine: nothing underruns, however few and long the periods, and
// however much the room report lags; no chunk is written before the device
// has room for it, so nothing blocks; the waiting sleeps rather than spins
// (a few naps per transfer at most: bursts that do not divide a chunk take a
// third); and the sound takes as long as it lasts.
TEST_F(Fake, PlaybackKeepsEveryDeviceFed) {
    for_every_device([](long frames, int64_t buffer_ns) {
        open_playback();
        std::vector<unsigned char> sound(frames * 4);
        Output o = captured([&] { EXPECT_EQ(sound_outputData(sound.data(), frames), 1); });
        EXPECT_EQ(o.err, "");
        long written = 0;
        for (const auto &w : fake::alsa.writes) {
            EXPECT_GE(w.room, static_cast<long>(w.frames));
            EXPECT_EQ(w.data, sound.data() + written * 4);
            written += std::max(w.moved, 0L);
        }
        EXPECT_EQ(written, frames);
        EXPECT_LE(fake::alsa.sleeps.size(), 3 * fake::alsa.writes.size() + 8);
        EXPECT_LE(fake::now_ns, 3000000000L + buffer_ns);
        EXPECT_GE(fake::now_ns, 2999000000L - buffer_ns);
        sound_exitPlayback();
    });
}

// The same for capture: a read comes only once the device holds its frames,
// so it never blocks, the stream never overruns, and no frame is lost.
TEST_F(Fake, CaptureKeepsUpWithEveryDevice) {
    for_every_device([](long frames, int64_t buffer_ns) {
        open_record();
        std::vector<unsigned char> sound(frames * 4);
        Output o = captured([&] { EXPECT_EQ(sound_inputData(sound.data(), frames), 1); });
        EXPECT_EQ(o.err, "");
        for (const auto &r : fake::alsa.reads)
            EXPECT_GE(r.room, static_cast<long>(r.frames));
        expect_counting(sound);
        EXPECT_EQ(fake::count("start 1"), 1);
        EXPECT_LE(fake::alsa.sleeps.size(), 3 * fake::alsa.reads.size() + 8);
        EXPECT_LE(fake::now_ns, 3000000000L + buffer_ns);
        sound_exitRecord();
    });
}

// A busy machine: naps that overshoot by up to 2 ms, varying from one to the
// next, and every 64th one 20 ms longer. Where the buffer rides that out,
// both directions keep the device fed and lose no frame, with no line: that
// is where what the buffer holds beyond a step of the pointer lasts longer
// than a nap and the stall (at least 1536 frames, 32 ms at 48 kHz); dmix's
// 2048/1024 leaves one period, 21 ms, and underruns on any client.
TEST_F(Fake, BusyMachinesNapsAreRiddenOut) {
    for (const auto &p : fake::profiles) {
        const auto step = std::max(p.period, p.step);
        if (p.rate < 44100 || p.buffer < step + 1536)
            continue;
        for (int stream = 0; stream < 2; ++stream) {
            SCOPED_TRACE(testing::Message() << p.name << (stream ? ", capture" : ", playback"));
            fake::reset();
            fake::use(p);
            fake::alsa.jitter_ns = 2000000;
            fake::alsa.stall_ns = 20000000;
            stream == 0 ? open_playback() : open_record();
            const long frames = 3 * static_cast<long>(p.rate);
            std::vector<unsigned char> sound(frames * 4);
            Output o = captured([&] {
                EXPECT_EQ(stream == 0 ? sound_outputData(sound.data(), frames)
                                      : sound_inputData(sound.data(), frames), 1);
            });
            EXPECT_EQ(o.err, "");
            if (stream == 1 && p.overrun != fake::Overrun::drop)
                expect_counting(sound);
            stream == 0 ? sound_exitPlayback() : sound_exitRecord();
        }
    }
}

struct StallCase {
    const char *name;
    unsigned int rate;
    snd_pcm_uframes_t buffer, period;
    int64_t stop_ns, go_ns;  // go_ns 0: stopped for good
};

struct Way {
    const char *name;
    int stream;
    std::function<sound_bool(unsigned char *, long)> transfer;
    const char *timed_out;
};

const Way kWays[] = {
    {"playback", 0, [](unsigned char *d, long n) { return sound_outputData(d, n); },
     "timed out waiting for room in playback audio interface\n"},
    {"capture", 1, [](unsigned char *d, long n) { return sound_inputData(d, n); },
     "timed out waiting for frames from record audio interface\n"},
};

// One rule for both directions: a device that stops for up to two seconds and
// goes on is no stall, one stopped for good ends the call within four seconds
// of the stop, and a device whose period is long is given longer.
TEST_F(Fake, StallRule) {
    const StallCase cases[] = {
        {"stops for 2 s and goes on", 48000, 2048, 64, 500000000, 2500000000},
        {"stops for good", 48000, 2048, 64, 500000000, 0},
        {"period of 1.5 s", 8000, 24000, 12000, 0, 0},
        {"period of 1.5 s, stops for good", 8000, 24000, 12000, 4000000000, 0},
    };
    for (const auto &way : kWays) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << way.name << ", " << c.name);
            fake::reset();
            fake::alsa.settle_rate = c.rate;
            fake::alsa.settle_buffer = c.buffer;
            fake::alsa.settle_period = c.period;
            way.stream == 0 ? open_playback() : open_record();
            if (c.stop_ns)
                fake::at(way.stream, fake::Event::stop, c.stop_ns);
            if (c.go_ns)
                fake::at(way.stream, fake::Event::go, c.go_ns);
            const long frames = 8 * static_cast<long>(c.rate);
            std::vector<unsigned char> sound(frames * 4);
            sound_bool ok = -1;
            Output o = captured([&] { ok = way.transfer(sound.data(), frames); });
            const bool for_good = c.stop_ns != 0 && c.go_ns == 0;
            EXPECT_EQ(ok, for_good ? 0 : 1);
            EXPECT_EQ(o.err, for_good ? way.timed_out : "");
            if (for_good && c.period == 64) {
                EXPECT_GE(fake::now_ns, c.stop_ns + int64_t{2000000000});
                EXPECT_LE(fake::now_ns, c.stop_ns + int64_t{4000000000});
            }
            // Once the device moves again, so does the stream.
            if (for_good) {
                fake::at(way.stream, fake::Event::go, 0);
                EXPECT_EQ(way.transfer(sound.data(), c.rate / 2), 1);
            }
            way.stream == 0 ? sound_exitPlayback() : sound_exitRecord();
        }
    }
}

// Through plug over mmap emulation the room report runs past the buffer, so
// a write finds the ring full where the report said there was room; a frozen
// server then takes nothing. The write waits (on a non-blocking handle: a
// blocking one would wait inside alsa-lib for as long as the server stays
// frozen) and ends with the stall rule, judged by the frames the device
// takes; a server that goes on again is written to as before.
TEST_F(Fake, WriteThroughAReportThatRunsAheadEndsOnAFrozenServer) {
    const auto &p = fake::profile("plug at 48 kHz over mmap emulation, room running ahead");
    for (const int64_t go_ns : {int64_t{0}, int64_t{2000000000}}) {
        SCOPED_TRACE(go_ns);
        fake::reset();
        fake::use(p);
        open_playback();
        fake::at(0, fake::Event::stop, 500000000);
        if (go_ns)
            fake::at(0, fake::Event::go, 500000000 + go_ns);
        std::vector<unsigned char> sound(8 * 48000 * 4);
        sound_bool ok = -1;
        Output o = captured([&] { ok = sound_outputData(sound.data(), 8 * 48000); });
        EXPECT_EQ(ok, go_ns ? 1 : 0);
        EXPECT_EQ(o.err, go_ns ? "" : "timed out waiting for room in playback audio interface\n");
        if (!go_ns) {
            EXPECT_GE(fake::now_ns, int64_t{2500000000});
            EXPECT_LE(fake::now_ns, int64_t{4500000000});
        }
        sound_exitPlayback();
    }
}

struct SuspendCase {
    const char *name;
    bool can_resume;
    std::vector<int> resume;  // scripted results before the device's own
    long resumes, prepares;
};

// A suspended stream keeps reporting its last count; the query that syncs
// finds the suspend, and the stream is resumed (or prepared) and goes on.
TEST_F(Fake, SuspendedStreamIsResumedOrPrepared) {
    const SuspendCase cases[] = {
        {"resumes at once", true, {}, 1, 0},
        {"resumes after trying again", true, {-EAGAIN, -EAGAIN, -EAGAIN}, 4, 0},
        {"cannot resume", false, {}, 1, 1},
        {"tries again, then fails", true, {-EAGAIN, -EAGAIN, -EIO}, 3, 1},
        {"tries again forever", true, std::vector<int>(1000, -EAGAIN), 101, 1},
    };
    const char *const lines[] = {"playback audio interface suspended. resuming...\n",
                                 "read from audio interface failed (-86) (Streams pipe error)\n"};
    for (const auto &way : kWays) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << way.name << ", " << c.name);
            fake::reset();
            way.stream == 0 ? open_playback() : open_record();
            fake::alsa.dev[way.stream].can_resume = c.can_resume;
            for (int r : c.resume)
                fake::push("resume", r);
            fake::at(way.stream, fake::Event::suspend, 100000000);
            std::vector<unsigned char> sound(48000 * 4);
            sound_bool ok = -1;
            Output o = captured([&] { ok = way.transfer(sound.data(), 48000); });
            EXPECT_EQ(ok, 1);
            EXPECT_EQ(o.err, lines[way.stream]);
            EXPECT_EQ(fake::count("resume"), c.resumes);
            EXPECT_EQ(fake::count("prepare"), c.prepares);
            EXPECT_LT(fake::now_ns, 4000000000L);
            way.stream == 0 ? sound_exitPlayback() : sound_exitRecord();
        }
    }
}

// Half a second asleep in a suspend, in the middle of a long song whose clock
// the writes watch: the machine slept, the listener heard no gap in the
// song, and no underrun is told.
TEST_F(Fake, TimeAsleepInASuspendIsNoGap) {
    for (const char *name : {"hw 2048/64", "pulse 2048/64, bursts of 256"}) {
        SCOPED_TRACE(name);
        fake::reset();
        fake::use(fake::profile(name));
        open_playback();
        for (int r = 0; r < 50; ++r)
            fake::push("resume", -EAGAIN);
        fake::at(0, fake::Event::suspend, 4500000000);
        static std::vector<unsigned char> song(8 * 48000 * 4);
        Output o = captured([] { EXPECT_EQ(sound_outputData(song.data(), 8 * 48000), 1); });
        EXPECT_EQ(o.err, "playback audio interface suspended. resuming...\n");
        EXPECT_EQ(sound_getPlaybackUnderruns(), 0u);
        sound_exitPlayback();
    }
}

// An unplugged stream is found by the query that syncs, long before the
// stall time would have run out, and its first failed transfer ends the call
// with no repair: the device is gone, and says so; so do the calls after it,
// a drain and a setup, at once. Another device opens as ever.
TEST_F(Fake, UnpluggedStreamEndsTheCallSoon) {
    const char *const lines[] = {"playback audio interface is gone (No such device)\n",
                                 "record audio interface is gone (No such device)\n"};
    for (const auto &way : kWays) {
        SCOPED_TRACE(way.name);
        fake::reset();
        way.stream == 0 ? open_playback() : open_record();
        fake::at(way.stream, fake::Event::unplug, 100000000);
        std::vector<unsigned char> sound(48000 * 4);
        Output o = captured([&] { EXPECT_EQ(way.transfer(sound.data(), 48000), 0); });
        EXPECT_EQ(o.err, lines[way.stream]);
        EXPECT_LT(fake::now_ns, 500000000L);
        EXPECT_EQ(fake::count("prepare"), 0);
        const int64_t after = fake::now_ns;
        o = captured([&] {
            EXPECT_EQ(way.transfer(sound.data(), 480), 0);
            if (way.stream == 0) {
                EXPECT_EQ(sound_drainPlayback(), 0);
                EXPECT_EQ(sound_setupPlaybackDevice(48000, 16, 2), 0);
            } else {
                EXPECT_EQ(sound_setupRecordDevice(48000, 16, 2), 0);
            }
        });
        EXPECT_LT(fake::now_ns - after, 20000000);  // a nap at most, no stall wait
        EXPECT_TRUE(o.err.find(lines[way.stream]) == 0) << o.err;
        EXPECT_EQ(o.err.find("(-19)"), std::string::npos) << o.err;
        const std::string gone_lines = o.err;
        size_t told = 0;
        for (size_t at = 0; (at = gone_lines.find(lines[way.stream], at)) != std::string::npos; ++at)
            ++told;
        EXPECT_EQ(told, way.stream == 0 ? 3u : 2u) << o.err;
        way.stream == 0 ? sound_exitPlayback() : sound_exitRecord();
        way.stream == 0 ? open_playback() : open_record();
        o = captured([&] { EXPECT_EQ(way.transfer(sound.data(), 4800), 1); });
        EXPECT_EQ(o.err, "");
        way.stream == 0 ? sound_exitPlayback() : sound_exitRecord();
    }
}

TEST_F(Fake, RoomThatKeepsGrowingIsNotAStall) {
    fake::alsa.settle_rate = 8000;
    open_playback();
    static unsigned char buffer[512 * 4];
    // A device that frees one frame per look, far slower than its rate claims.
    for (long room = 0; room <= 512; ++room)
        fake::alsa.avail.push_back(room);
    Output o = captured([] { EXPECT_EQ(sound_outputData(buffer, 512), 1); });
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(fake::alsa.writes.size(), 1u);
    EXPECT_GT(fake::now_ns, 4000000000L);
}

struct SleepCase {
    int ms;
    long nanos;  // 0: nanosleep is not called
};

TEST(Sleep, UnitIsAHundredNanoseconds) {
    const SleepCase cases[] = {
        {10, 1000}, {1, 100}, {9999999, 999999900}, {0, 0}, {-1, 0},
        {10000000, 0}, {21474837, 0}, {INT_MAX, 0}, {INT_MIN, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ms);
        fake::reset();
        sound_sleep(c.ms);
        if (c.nanos == 0) {
            EXPECT_TRUE(fake::alsa.sleeps.empty());
        } else {
            ASSERT_EQ(fake::alsa.sleeps.size(), 1u);
            EXPECT_EQ(fake::alsa.sleeps[0].tv_sec, 0);
            EXPECT_EQ(fake::alsa.sleeps[0].tv_nsec, c.nanos);
        }
    }
}

TEST_F(Fake, BufferLevelsPassNegativeCodesOnUnchanged) {
    open_playback();
    open_record();
    fake::alsa.dev[1].level = 300;
    fake::alsa.avail = {-EPIPE};
    EXPECT_EQ(sound_getPlayBufferlen(), static_cast<unsigned long>(-EPIPE));
    EXPECT_EQ(sound_getRecordBufferlen(), 300u);
    fake::alsa.avail = {-EBADFD};
    EXPECT_EQ(sound_getRecordBufferlen(), static_cast<unsigned long>(-EBADFD));
}

struct ReadFailure {
    long result;
    bool prepares;
    const char *line;
};

TEST_F(Fake, FailedReadIsReportedAndReadAgainInPlace) {
    const ReadFailure cases[] = {
        {-EPIPE, true, "read from audio interface failed (-32) (Broken pipe)\n"},
        {-EIO, true, "read from audio interface failed (-5) (Input/output error)\n"},
        {-ESTRPIPE, false, "read from audio interface failed (-86) (Streams pipe error)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.result);
        fake::reset();
        open_record();
        std::vector<unsigned char> buffer(1200 * 4);
        fake::alsa.transfer = {512, c.result};
        Output o = captured([&] { EXPECT_EQ(sound_inputData(buffer.data(), 1200), 1); });
        EXPECT_EQ(o.err, c.line);
        const auto &r = fake::alsa.reads;
        ASSERT_EQ(r.size(), 4u);
        EXPECT_EQ(r[2].data, r[1].data);
        EXPECT_EQ(r[2].frames, 512u);
        EXPECT_EQ(fake::count("prepare 1"), c.prepares ? 1 : 0);
        expect_counting(buffer);
        sound_exitRecord();
    }
}

struct HopelessRead {
    const char *name;
    long result;
    int prepare;  // what the prepare after it gives
    const char *line;
};

// What no prepare can mend ends the read at once with its line: a device gone,
// a stream never set up, a stream that cannot be prepared again. The same for
// a write, whose line then carries the prepare's error.
TEST_F(Fake, FailuresNoPrepareMendsEndTheTransferAtOnce) {
    const HopelessRead reads[] = {
        {"unplugged", -ENODEV, 0, "record audio interface is gone (No such device)\n"},
        {"not set up", -EBADFD, 0,
         "read from audio interface failed (-77) (File descriptor in bad state)\n"},
        {"overrun, prepare fails", -EPIPE, -EIO,
         "read from audio interface failed (-32) (Broken pipe)\n"},
        {"error, prepare fails", -EIO, -ENODEV,
         "read from audio interface failed (-5) (Input/output error)\n"},
    };
    std::vector<unsigned char> buffer(1200 * 4);
    for (const auto &c : reads) {
        SCOPED_TRACE(c.name);
        fake::reset();
        open_record();
        fake::alsa.transfer = {512, c.result};
        if (c.prepare)
            fake::push("prepare", c.prepare);
        Output o = captured([&] { EXPECT_EQ(sound_inputData(buffer.data(), 1200), 0); });
        EXPECT_EQ(o.err, c.line);
        EXPECT_EQ(fake::alsa.reads.size(), 2u);
        sound_exitRecord();
    }
    fake::reset();
    open_playback();
    fake::alsa.transfer = {512, -EPIPE};
    fake::push("prepare", -ENODEV);
    Output o = captured([&] { EXPECT_EQ(sound_outputData(buffer.data(), 1200), 0); });
    // A pipe broken by a device that went away is no underrun.
    EXPECT_EQ(o.err, "playback audio interface is gone (No such device)\n");
    EXPECT_EQ(sound_getPlaybackUnderruns(), 0u);
    EXPECT_EQ(fake::alsa.writes.size(), 2u);
}

// Capture before any setup fails at once, with one line.
TEST_F(Fake, CaptureBeforeSetupFailsAtOnce) {
    captured([] { ASSERT_TRUE(sound_initRecord("default")); });
    // 512 frames of the last setup's size: an earlier test's, 4 bytes.
    std::vector<unsigned char> buffer(512 * 4);
    Output o = captured([&] { EXPECT_EQ(sound_inputData(buffer.data(), 512), 0); });
    EXPECT_EQ(o.err, "read from audio interface failed (-77) (File descriptor in bad state)\n");
}

TEST_F(Fake, ShortReadsAndSignalsKeepTheirFramesSilently) {
    open_record();
    std::vector<unsigned char> buffer(1000 * 4);
    fake::alsa.transfer = {100, 0, -EINTR, 412, 300};
    Output o = captured([&] { EXPECT_EQ(sound_inputData(buffer.data(), 1000), 1); });
    EXPECT_EQ(o.out + o.err, "");
    EXPECT_EQ(fake::count("prepare"), 0);
    long moved = 0;
    for (const auto &r : fake::alsa.reads) {
        EXPECT_EQ(r.data, buffer.data() + moved * 4);
        moved += std::max(r.moved, 0L);
    }
    expect_counting(buffer);
}

TEST_F(Fake, CaptureGivesUpAfterSixteenReadsWithoutFrames) {
    open_record();
    std::vector<unsigned char> buffer(512 * 4);
    fake::alsa.transfer.assign(15, -EIO);
    fake::alsa.transfer.push_back(10);  // one frame-bearing read starts the count again
    for (int i = 0; i < 100; ++i)
        fake::alsa.transfer.push_back(i % 2 ? 0 : -EIO);
    Output o = captured([&] { EXPECT_EQ(sound_inputData(buffer.data(), 512), 0); });
    const std::string line = "read from audio interface failed (-5) (Input/output error)\n";
    EXPECT_EQ(o.err, repeat(line, 15 + 8) +
                         "read from audio interface failed 16 times in a row. giving up\n");
    EXPECT_EQ(fake::alsa.reads.size(), 15u + 1 + 16);
}

const char *const kDrainProfiles[] = {"hw 2048/64",
                                      "dmix 2048/1024",
                                      "pulse 2048/64, bursts of 256",
                                      "pulse 1024/341",
                                      "pipewire 2048/1024, quanta of 1024",
                                      "plug at 44.1 kHz over mmap emulation, bursts of 300",
                                      "plug at 48 kHz over mmap emulation, bursts of 256",
                                      "pipewire-pulse 2048/64, quanta of 256",
                                      "pipewire-pulse 19200/4800, requests of 4864",
                                      "plug at 44.1 kHz over a 48 kHz file",
                                      "file 2048/64",
                                      "plug at 48 kHz over mmap emulation, room running ahead"};

// The drain takes as long as the queued frames take to play and no more,
// every frame is heard (also what a server holds after the ring, and the
// rest of a quantum or a converter's period, which comes out only with
// silence behind it), a card's stream ends in silence rather than by running
// dry on old ring data, a device that holds nothing back gets exactly the
// song, the stream is left prepared, and the next song starts with no
// underrun. Songs of no whole number of quanta or periods, and one shorter
// than a period.
TEST_F(Fake, DrainPlaysOutWhatIsQueued) {
    for (const char *name : kDrainProfiles) {
        for (const long length : {-1L, 10L, 24420L}) {
            SCOPED_TRACE(testing::Message() << name << ", " << length);
            fake::reset();
            const auto &p = fake::profile(name);
            fake::use(p);
            open_playback();
            const long frames = length > 0 ? length : static_cast<long>(p.rate / 2) + 37;
            std::vector<unsigned char> song(frames * 4, 0x11);
            sound_bool ok = -1;
            Output o = captured([&] { ASSERT_EQ(sound_outputData(song.data(), frames), 1); });
            const auto &dev = fake::alsa.dev[0];
            const long queued = dev.level + dev.queued;
            ASSERT_GT(queued, 0);
            const int64_t played_out_ns = fake::now_ns + frames_ns(queued, dev.rate);
            o = captured([&] { ok = sound_drainPlayback(); });
            EXPECT_EQ(ok, 1);
            EXPECT_EQ(o.out + o.err, "");
            // A server's plugin holds the rest of a quantum back, which
            // comes out only with silence behind it; the chain's own drain
            // (a card's, a converter's over a file) adds nothing.
            const bool server = p.dump.find("I/O Plugin") != std::string::npos;
            const bool holds_back = server;
            if (holds_back) {
                EXPECT_GE(dev.played, frames);
                EXPECT_TRUE(std::equal(song.begin(), song.end(), fake::alsa.written.begin()));
            } else {
                EXPECT_EQ(dev.played, frames);
                EXPECT_EQ(fake::alsa.written, song);
            }
            EXPECT_EQ(dev.stale_heard, 0);
            // Through a server the stream is made ready on a thread of the
            // library's, which the next call of playback waits for (this
            // one's room report among them).
            EXPECT_GT(sound_getPlayBufferlen(), 0u);
            EXPECT_EQ(dev.state, SND_PCM_STATE_PREPARED);
            const bool converts = p.dump.find("Rate conversion") != std::string::npos;
            EXPECT_EQ(fake::count("drain"), p.card >= 0 || (converts && !server) ? 1 : 0);
            // Played out (the device's pointer moves in steps, so the last
            // one may come up to a step before the frames' time is up), and
            // noticed within a step of what is heard and 6 ms (naps, and the
            // moment a delay report's word is given): the drain ends on the
            // device's delay report, not a buffer and a period after the
            // ring handed its frames on, nor at a server's next request.
            const int64_t step_ns = frames_ns(static_cast<int64_t>(std::max(dev.step, dev.period)), dev.rate);
            EXPECT_GE(fake::now_ns, played_out_ns - step_ns);
            const int64_t heard_step_ns = frames_ns(static_cast<int64_t>(dev.step), dev.rate);
            EXPECT_LE(fake::now_ns - fake::waited_for_threads_ns, played_out_ns + heard_step_ns + 6000000);

            o = captured([&] { EXPECT_EQ(sound_outputData(song.data(), frames), 1); });
            EXPECT_EQ(o.err, "");
            sound_exitPlayback();
        }
    }
}

struct DrainCase {
    const char *name;
    std::function<void()> before;  // after a second of sound was written
    sound_bool result;
    const char *err;
    int64_t within_ns;  // and the time the buffer takes to play
    bool pulse_only = false;  // a case of the pulse plugin's
    // Where a server's drain watched the song to its end (the device took
    // the silence behind a rest it held), the drain returns 1, its drop and
    // prepare go on on their own, and the next write tells of `err`.
    bool told_by_next_write = false;
};

TEST_F(Fake, DrainWhenNothingIsQueuedOrTheDeviceFails) {
    const DrainCase cases[] = {
        {"never played", [] { captured([] { sound_setupPlaybackDevice(48000, 16, 2); }); }, 1, "",
         0},
        {"already drained", [] { captured([] { sound_drainPlayback(); }); }, 1, "", 0},
        {"run dry", [] { fake::now_ns += 500000000; }, 1, "", 0},
        {"run dry, cannot be prepared again",
         [] {
             fake::now_ns += 500000000;
             fake::push("prepare", -EIO);
         },
         0, "write to audio interface failed (-5) (Input/output error)\n", 0, false, true},
        {"stops for good", [] { fake::at(0, fake::Event::stop, 10000000); }, 0,
         "timed out waiting for playback audio interface to drain\n", 4000000000},
        // The pulse plugin's report counts down by itself on a frozen server.
        {"stops for good, its delay report running on",
         [] {
             fake::alsa.delay_runs_on = true;
             fake::at(0, fake::Event::stop, 10000000);
         },
         0, "timed out waiting for playback audio interface to drain\n", 4000000000, true},
        {"suspended", [] { fake::at(0, fake::Event::suspend, 10000000); }, 1, "", 200000000},
        {"unplugged", [] { fake::at(0, fake::Event::unplug, 10000000); }, 0,
         "playback audio interface is gone (No such device)\n", 100000000},
    };
    for (const char *name : kDrainProfiles) {
        for (const auto &c : cases) {
            const auto &p = fake::profile(name);
            if (c.pulse_only && p.dump.find("PulseAudio") == std::string::npos)
                continue;
            SCOPED_TRACE(testing::Message() << name << ", " << c.name);
            fake::reset();
            fake::use(p);
            open_playback();
            std::vector<unsigned char> song(48000 * 4);
            captured([&] { ASSERT_EQ(sound_outputData(song.data(), 48000), 1); });
            c.before();
            // Less the real time the drain's last step took on its thread.
            const int64_t start = fake::now_ns - fake::waited_for_threads_ns;
            sound_bool ok = -1;
            Output o = captured([&] { ok = sound_drainPlayback(); });
            // A stream that holds back a rest of a quantum or a period never
            // runs dry: its drain plays the rest out.
            const bool holds_rest = p.quantum > 0 || p.commits_periods;
            const bool server = p.dump.find("I/O Plugin") != std::string::npos;
            if (c.told_by_next_write && server && holds_rest) {
                EXPECT_EQ(ok, 1);
                EXPECT_EQ(o.out + o.err, "");
                static unsigned char next_song[1024 * 4];
                o = captured([&] { ok = sound_outputData(next_song, 1024); });
            }
            EXPECT_EQ(ok, c.result);
            EXPECT_EQ(o.out + o.err, c.err);
            const int64_t buffer_ns = c.within_ns > 0 ? frames_ns(static_cast<int64_t>(p.buffer), p.rate) : 0;
            EXPECT_LE(fake::now_ns - fake::waited_for_threads_ns - start,
                      buffer_ns + (holds_rest ? std::max<int64_t>(c.within_ns, 100000000) : c.within_ns));
            sound_exitPlayback();
        }
    }
    Output o = captured([] { EXPECT_EQ(sound_drainPlayback(), 0); });
    EXPECT_EQ(o.out + o.err, "");
}

// Past an underrun, a lagging chain reports room beyond its buffer rather than
// the underrun: the write that follows finds it, and it is repaired.
TEST_F(Fake, UnderrunOnALaggingChainIsRepaired) {
    fake::use(fake::profile("plug at 44.1 kHz over mmap emulation, bursts of 300"));
    open_playback();
    std::vector<unsigned char> sound(44100 * 4);
    Output o = captured([&] {
        EXPECT_EQ(sound_outputData(sound.data(), 44100), 1);
        fake::now_ns += 1000000000;  // the client falls silent and the stream runs dry
        EXPECT_GT(static_cast<long>(sound_getPlayBufferlen()), 2048);
        EXPECT_EQ(sound_outputData(sound.data(), 44100), 1);
    });
    EXPECT_EQ(o.err, kBrokenPipe);
}

struct BehindCase {
    const char *profile;
    int64_t every_ns;  // the reader takes 480 frames this often
    bool told;
    // The reader never waits: it starts the stream by asking what it may
    // read, and reads no more than that.
    bool never_waits = false;
    // The reader starts this late and keeps that far behind the device.
    int64_t lag_ns = 0;
    // Where not 0, the buffer the device settles on (a period of a quarter
    // of it), and the server's first burst after the start and the others
    // up to this late.
    snd_pcm_uframes_t buffer = 0;
    int64_t first_late_ns = 0, late_ns = 0;
};

// A reader that falls behind is told, as an overrun is told on hw, also
// where the device never says so (a server that queues, or drops, what is not
// read), and then gets fresh frames; one that keeps up, however late the
// bursts come, is never told.
TEST_F(Fake, CaptureThatFallsBehindStartsAfresh) {
    const BehindCase cases[] = {
        {"hw 2048/64", 100000000, true},
        {"pulse 2048/64, bursts of 256", 100000000, true},
        {"pipewire 2048/1024, quanta of 1024", 100000000, true},
        {"hw 2048/64", 10000000, false},
        {"pulse 2048/64, bursts of 256", 10000000, false},
        {"server over a network 8192/1024, bursts up to 100 ms late", 10000000, false},
        {"server over a network 8192/1024, bursts up to 100 ms late", 100000000, true},
        // Through mmap emulation the ring's fullness says nothing (its room
        // copies the server's pointer): the stream's clock tells alone, also
        // a reader that never waits, whose read never finds the ring short.
        {"plug at 48 kHz over mmap emulation, bursts of 256", 100000000, true},
        {"plug at 48 kHz over mmap emulation, bursts of 256", 100000000, true, true},
        {"plug at 48 kHz over mmap emulation, bursts of 256", 10000000, false, true},
        // A server that starts to send 150 ms after the stream started, to a
        // reader that never waits at the library's shape: the stream's clock
        // runs that far ahead of what came in for good, a late start no
        // overrun.
        {"server over a network 8192/1024, bursts up to 100 ms late", 10000000, false, true, 0, 2048,
         150000000, 20000000},
        // A reader that keeps the ring three quarters full has lost nothing;
        // one a tenth slower than the device is told as its ring fills,
        // long before the stream's clock would tell.
        {"pulse 2048/64, bursts of 256", 10000000, false, false, 35000000},
        {"pulse 2048/64, bursts of 256", 11000000, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.profile << ", every " << c.every_ns / 1000000 << " ms"
                                        << (c.never_waits ? ", never waiting" : ""));
        fake::reset();
        fake::Profile p = fake::profile(c.profile);
        if (c.buffer > 0) {
            p.buffer = c.buffer;
            p.period = c.buffer / 4;
            p.first_late_ns = c.first_late_ns;
            p.late_ns = c.late_ns;
        }
        fake::use(p);
        open_record();
        static unsigned char heard[480 * 4];
        int told = 0;
        if (c.never_waits || c.lag_ns > 0)
            captured([] { sound_getRecordAvailable(nullptr); });
        fake::now_ns += c.lag_ns;
        for (int i = 0; i < 50; ++i) {
            // A reader that never waits asks for what came in since it last
            // read; one that waits reads at once and then sleeps.
            fake::now_ns += c.never_waits ? c.every_ns : 0;
            Output o = captured([&] {
                uint64_t ready = 480;
                if (c.never_waits) {
                    ASSERT_EQ(sound_getRecordAvailable(&ready), 1);
                }
                EXPECT_EQ(sound_inputData(heard, static_cast<long>(std::min<uint64_t>(ready, 480))), 1);
            });
            if (!o.err.empty()) {
                EXPECT_EQ(o.err, "read from audio interface failed (-32) (Broken pipe)\n");
                ++told;
                // What comes after is fresh: at most a buffer behind.
                EXPECT_LE(fake::alsa.dev[1].level, static_cast<long>(fake::alsa.dev[1].buffer));
            }
            fake::now_ns += c.never_waits ? 0 : c.every_ns;
        }
        if (c.told)
            EXPECT_GT(told, 0);
        else
            EXPECT_EQ(told, 0);
        sound_exitRecord();
    }
}

// A chain that gives no delay report at all still plays its song whole: the
// drain then waits the server's queue's time (a buffer and a period) after
// the ring has handed the song on, as it did before it read the report.
TEST_F(Fake, DrainWithoutADelayReportWaitsOutTheQueue) {
    for (const char *name : {"pulse 2048/64, bursts of 256", "pipewire-pulse 2048/64, quanta of 256"}) {
        SCOPED_TRACE(name);
        fake::reset();
        fake::use(fake::profile(name));
        fake::alsa.no_delay = true;
        open_playback();
        const long frames = 24037;
        std::vector<unsigned char> song(frames * 4, 0x11);
        captured([&] { ASSERT_EQ(sound_outputData(song.data(), frames), 1); });
        const auto &dev = fake::alsa.dev[0];
        const int64_t played_out_ns =
            fake::now_ns + frames_ns(dev.level + dev.queued, dev.rate);
        Output o = captured([] { EXPECT_EQ(sound_drainPlayback(), 1); });
        EXPECT_EQ(o.out + o.err, "");
        EXPECT_GE(dev.played, frames);
        EXPECT_GE(fake::now_ns, played_out_ns);
        uint64_t heard = 0, at = 0;
        EXPECT_EQ(sound_getPlaybackPosition(&heard, &at), 1);
        EXPECT_EQ(heard, static_cast<uint64_t>(frames));
        // Unknown is not "nothing queued" while the song plays.
        captured([&] { ASSERT_EQ(sound_outputData(song.data(), frames), 1); });
        uint64_t queued = 1;
        EXPECT_EQ(sound_getPlaybackDelay(&queued), 0);
        EXPECT_EQ(queued, 0u);
    }
}

// Behind plug's rate converter over mmap emulation over the pulse plugin, a
// stream prepared a while before its first write loses a buffer of what
// follows, and one that ran dry reports no room rather than the broken pipe.
// Every song is heard whole: one set up long before it, one after a drain
// and a pause, one after the stream ran dry in a pause.
TEST_F(Fake, LaterSongsBehindAConverterAreHeardWhole) {
    for (const bool drained : {true, false}) {
        SCOPED_TRACE(drained ? "drained between" : "run dry between");
        fake::reset();
        fake::use(fake::profile("plug at 44.1 kHz over mmap emulation, bursts of 300"));
        fake::alsa.stale_prepare = true;
        captured([] {
            sound_initPlayback("default");
            sound_setupPlaybackDevice(44100, 16, 2);
        });
        std::vector<unsigned char> song(44100 * 4, 0x11);
        const auto &dev = fake::alsa.dev[0];
        Output o = captured([&] {
            fake::now_ns += 300000000;
            EXPECT_EQ(sound_outputData(song.data(), 44100), 1);
            if (drained) {
                EXPECT_EQ(sound_drainPlayback(), 1);
            }
            fake::now_ns += 500000000;
            const int64_t start = fake::now_ns;
            EXPECT_EQ(sound_outputData(song.data(), 44100), 1);
            EXPECT_LT(fake::now_ns - start, 1100000000);
            EXPECT_EQ(sound_drainPlayback(), 1);
        });
        EXPECT_EQ(o.err, drained ? "" : kBrokenPipe);
        EXPECT_EQ(dev.lost, 0);
        EXPECT_GE(dev.played, 2 * 44100);
    }
}

// PipeWire's plugin links its stream to the graph once, and a stream set up
// again after that never moves: a stream set up a while before its first
// write behind a rate converter, and one the client sets up a second time
// (the same rate, or another), each plays its song at once.
TEST_F(Fake, AStreamSetUpAgainThroughPipeWirePlays) {
    struct Case {
        const char *profile;
        unsigned long first, second;  // the setups' rates; 0: none
    };
    for (const Case &c : std::vector<Case>{
             {"plug at 44.1 kHz over mmap emulation over pipewire, bursts of 300", 44100, 0},
             {"pipewire 2048/1024, quanta of 1024", 48000, 48000},
             {"pipewire 2048/1024, quanta of 1024", 48000, 44100}}) {
        SCOPED_TRACE(testing::Message() << c.profile << ", " << c.first << " then " << c.second);
        fake::reset();
        fake::use(fake::profile(c.profile));
        fake::alsa.links_once = true;
        const unsigned long rate = c.second != 0 ? c.second : c.first;
        std::vector<unsigned char> song(rate * 4, 0x11);
        Output o = captured([&] {
            ASSERT_EQ(sound_initPlayback("default"), 1);
            ASSERT_EQ(sound_setupPlaybackDevice(c.first, 16, 2), 1);
            fake::now_ns += 300000000;
            if (c.second != 0) {
                ASSERT_EQ(sound_setupPlaybackDevice(c.second, 16, 2), 1);
            }
            const int64_t start = fake::now_ns;
            EXPECT_EQ(sound_outputData(song.data(), static_cast<long>(rate)), 1);
            EXPECT_EQ(sound_drainPlayback(), 1);
            EXPECT_LT(fake::now_ns - start, 1200000000);
            EXPECT_GE(fake::alsa.dev[0].played, static_cast<long>(rate));
            sound_exitPlayback();
        });
        EXPECT_EQ(o.err, "");
    }
}

// Waits on the real clock (the test's own naps are the fake's) until `done`,
// for two seconds at most.
static bool eventually(const std::function<bool()> &done) {
    for (int ms = 0; ms < 2000 && !done(); ++ms) {
        const timespec one = {0, 1000000};
        syscall(SYS_nanosleep, &one, nullptr);
    }
    return done();
}

// Over a slow link the drop and the prepare after a song take round trips
// (a third of a second each here, for real, as the pulse plugin's do over a
// link): the drain returns once the song has been heard, without them; a
// getter meanwhile answers at once, with the song's end; and the next write
// waits for them, so that the next song plays with no broken pipe.
TEST_F(Fake, DrainReturnsOnceTheSongIsHeardAndTheNextWriteWaitsForTheStream) {
    const auto real_ns = [] {
        timespec t;
        syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &t);
        return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    };
    fake::use(fake::profile("pulse 2048/64, bursts of 256"));
    open_playback();
    std::vector<unsigned char> song(24000 * 4);
    fake::alsa.rebuild_real_ns = 300000000;
    Output o = captured([&] {
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(sound_outputData(song.data(), 24000), 1);
            const int64_t start = real_ns();
            EXPECT_EQ(sound_drainPlayback(), 1);
            EXPECT_LT(real_ns() - start, 150000000);
            uint64_t frames = 0;
            const int64_t asked = real_ns();
            EXPECT_EQ(sound_getPlaybackPosition(&frames, nullptr), 1);
            EXPECT_LT(real_ns() - asked, 150000000);
            EXPECT_EQ(frames, 24000u * static_cast<uint64_t>(i + 1));
        }
        ASSERT_EQ(sound_outputData(song.data(), 24000), 1);
        EXPECT_EQ(fake::count("prepare"), 2);  // one after each song, before the next
    });
    EXPECT_EQ(o.out + o.err, "");
    EXPECT_EQ(sound_getPlaybackUnderruns(), 0u);
}

// A client that drains, closes and exits: the close waits for the drop and
// prepare that the drain left to their thread (a local server's take a few
// milliseconds, 2 x 30 ms here, for real), then closes, so that nothing of
// the stream is left running when it returns.
TEST_F(Fake, CloseAfterADrainEndsWhatTheDrainLeftRunning) {
    fake::use(fake::profile("pulse 2048/64, bursts of 256"));
    open_playback();
    std::vector<unsigned char> song(24000 * 4);
    Output o = captured([&] {
        ASSERT_EQ(sound_outputData(song.data(), 24000), 1);
        fake::alsa.rebuild_real_ns = 30000000;
        EXPECT_EQ(sound_drainPlayback(), 1);
        sound_exitPlayback();
    });
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(fake::count("prepare"), 1);
    EXPECT_EQ(fake::count("close"), 1);
}

// A server that freezes once the song has been heard holds the pulse
// plugin's drop and prepare for as long as it stays frozen. The drain has
// returned by then (it leaves them to their own thread), and the write after
// it waits for them; that write (or a setup for the next song, which drops
// the stream first, or a prepare) ends within the stall time with its line,
// and the direction says it is not answering until the server answers, then
// plays again; a close meanwhile returns at once, and the handle is closed
// once the server answers.
TEST_F(Fake, DrainSetupOrPrepareOnAServerThatFrozeAfterTheSong) {
    static unsigned char next_song[1024 * 4];
    struct Case {
        const char *step;
        std::function<sound_bool()> call;
        const char *line;
    } cases[] = {
        {"drain, then a write", [] { return sound_drainPlayback() == 1 ? sound_outputData(next_song, 1024) : -1; },
         "playback audio interface is not answering\n"},
        {"setup", [] { return sound_setupPlaybackDevice(44100, 16, 2); },
         "setting device to 44100 hz 16 bits 2 channels\n"
         "playback audio interface is not answering\n"
         "cannot setup playback device. error occurred\n"},
        {"prepare", [] { return sound_play(); },
         "cannot prepare playback audio interface for use (Connection timed out)\n"},
    };
    for (const Case &c : cases) {
        for (const bool close_meanwhile : {false, true}) {
            SCOPED_TRACE(std::string(c.step) + (close_meanwhile ? ", closed meanwhile" : ", used again"));
            fake::reset();
            fake::use(fake::profile("pulse 2048/64, bursts of 256"));
            // The stall time's wait for the frozen step, a hundred times
            // faster than real time.
            fake::alsa.wait_scale = 100;
            open_playback();
            std::vector<unsigned char> song(24000 * 4);
            captured([&] { ASSERT_EQ(sound_outputData(song.data(), 24000), 1); });
            fake::now_ns += 1000000000;
            fake::at(0, fake::Event::stop, 0);
            sound_getPlayBufferlen();  // the stop is seen
            const int64_t start = fake::now_ns;
            Output o = captured([&] { EXPECT_EQ(c.call(), 0); });
            EXPECT_EQ(o.out + o.err, c.line);
            EXPECT_LE(fake::now_ns - start, 4000000000);
            const long steps = fake::count("prepare") + fake::count("drop");
            if (close_meanwhile) {
                captured([] { sound_exitPlayback(); });
                EXPECT_EQ(fake::count("close"), 0);
                fake::go(0);
                EXPECT_TRUE(eventually([] { return fake::count("close") == 1; }));
                continue;
            }
            o = captured([&] {
                EXPECT_EQ(sound_outputData(song.data(), 24000), 0);
                EXPECT_EQ(sound_drainPlayback(), 0);
                EXPECT_EQ(sound_setupPlaybackDevice(48000, 16, 2), 0);
            });
            EXPECT_EQ(o.out + o.err, repeat("playback audio interface is not answering\n", 3));
            fake::go(0);
            ASSERT_TRUE(eventually([&] { return fake::count("prepare") + fake::count("drop") > steps; }));
            EXPECT_TRUE(eventually([&] {
                return captured([&] {
                           sound_setupPlaybackDevice(48000, 16, 2);
                           sound_outputData(song.data(), 24000);
                       }).err.empty();
            }));
            o = captured([] { EXPECT_EQ(sound_drainPlayback(), 1); });
            EXPECT_EQ(o.err, "");
        }
    }
}
