// SPDX-License-Identifier: MIT
#include "support.h"

#include <cerrno>
#include <string>
#include <vector>

static const std::string kUnderrun = "\nbroken pipe in playback audio interface. fixing...\n";

static std::string repeat(const std::string &line, long times) {
    std::string all;
    for (long i = 0; i < times; ++i)
        all += line;
    return all;
}

struct ChoiceCase {
    const char *name;
    unsigned long buffer_us, period_us;
    sound_bool accepted;
    // What the setup then asks for: times (0: sizes), and the frames settled.
    unsigned int buffer_time, period_time;
    unsigned long buffer, period;
};

// A chosen buffer and period are asked for as times near them (a quarter of
// the buffer for a period of 0), what the device settled on is told in
// frames, and 0, 0 gives back the library's shape; a choice that cannot run,
// or a buffer past 10 s, is refused with a line and the one before stays.
TEST_F(Fake, ChosenBufferTimeIsWhatTheSetupAsksFor) {
    const ChoiceCase cases[] = {
        {"the library's shape", 0, 0, 1, 0, 0, 2048, 64},
        {"200 ms in periods of 50 ms", 200000, 50000, 1, 200000, 50000, 9600, 2400},
        {"200 ms, periods of a quarter", 200000, 0, 1, 200000, 50000, 9600, 2400},
        {"exactly two periods", 100000, 50000, 1, 100000, 50000, 4800, 2400},
        {"10 s", 10000000, 0, 1, 10000000, 2500000, 480000, 120000},
        {"shorter than two periods", 90000, 50000, 0, 0, 0, 2048, 64},
        {"past 10 s", 10000001, 0, 0, 0, 0, 2048, 64},
        {"a period without a buffer", 0, 1000, 0, 0, 0, 2048, 64},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        sound_setPlaybackBufferTime(0, 0);
        sound_bool accepted = -1;
        Output o = captured([&] { accepted = sound_setPlaybackBufferTime(c.buffer_us, c.period_us); });
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, c.accepted ? "" : "cannot choose a buffer of " + std::to_string(c.buffer_us) +
                                                " us with periods of " + std::to_string(c.period_us) +
                                                " us: it holds two periods at least and 10 s at most\n");
        // Chosen while closed, it holds for the next open and setup.
        open_playback();
        EXPECT_EQ(fake::alsa.buffer_time_asked, c.buffer_time);
        EXPECT_EQ(fake::alsa.period_time_asked, c.period_time);
        EXPECT_EQ(sound_getPlaybackBufferSize(), c.buffer);
        EXPECT_EQ(sound_getPlaybackPeriodSize(), c.period);
        EXPECT_EQ(sound_getRecordBufferSize(), 0u);
        sound_exitPlayback();
        EXPECT_EQ(sound_getPlaybackBufferSize(), 0u);
        EXPECT_EQ(sound_getPlaybackPeriodSize(), 0u);
    }
    // A choice lasts past a close; a handle of the client's own keeps the
    // library's shape; capture has a choice of its own.
    ASSERT_EQ(sound_setPlaybackBufferTime(200000, 50000), 1);
    ASSERT_EQ(sound_setRecordBufferTime(100000, 0), 1);
    fake::reset();
    captured([] { EXPECT_EQ(sound_setupDevice(fake::spare(), 48000, 16, 2), 1); });
    EXPECT_EQ(fake::alsa.buffer_asked, 2048u);
    EXPECT_EQ(fake::alsa.buffer_time_asked, 0u);
    open_record();
    EXPECT_EQ(fake::alsa.buffer_time_asked, 100000u);
    EXPECT_EQ(fake::alsa.period_time_asked, 25000u);
    EXPECT_EQ(sound_getRecordBufferSize(), 4800u);
    EXPECT_EQ(sound_getRecordPeriodSize(), 1200u);
    open_playback();
    EXPECT_EQ(fake::alsa.buffer_time_asked, 200000u);
    sound_setPlaybackBufferTime(0, 0);
    sound_setRecordBufferTime(0, 0);
}

// The library's shape moves 512 frames per device transfer; a chosen buffer
// whose periods are longer moves a period, both ways, and keeps doing so for
// the stream set up with it when the choice is put back; a chosen period of
// 512 frames or fewer keeps the 512-frame chunks.
TEST_F(Fake, AChosenPeriodIsMovedAPeriodAtATime) {
    struct Case {
        unsigned long buffer_us, period_us;
        Calls writes;
    } cases[] = {
        {0, 0, {"writei 512", "writei 512", "writei 512", "writei 512", "writei 512", "writei 440"}},
        {200000, 50000, {"writei 2400", "writei 600"}},
        {400000, 100000, {"writei 3000"}},
    };
    static unsigned char sound[3000 * 4];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.buffer_us);
        fake::reset();
        ASSERT_EQ(sound_setPlaybackBufferTime(c.buffer_us, c.period_us), 1);
        ASSERT_EQ(sound_setRecordBufferTime(c.buffer_us, c.period_us), 1);
        open_playback();
        open_record();
        sound_setPlaybackBufferTime(0, 0);
        sound_setRecordBufferTime(0, 0);
        captured([] {
            EXPECT_EQ(sound_outputData(sound, 3000), 1);
            EXPECT_EQ(sound_inputData(sound, 3000), 1);
        });
        Calls reads = c.writes;
        for (auto &r : reads)
            r.replace(0, 6, "readi");
        EXPECT_EQ(only("writei"), c.writes);
        EXPECT_EQ(only("readi"), reads);
    }
    // Periods of 480 frames, and a buffer of two periods (a period per
    // transfer would let it run dry between two of them): no transfer moves
    // more than 512.
    for (const auto &[buffer_us, period_us] : {std::pair{40000ul, 10000ul}, std::pair{100000ul, 50000ul}}) {
        SCOPED_TRACE(buffer_us);
        fake::reset();
        ASSERT_EQ(sound_setPlaybackBufferTime(buffer_us, period_us), 1);
        ASSERT_EQ(sound_setRecordBufferTime(buffer_us, period_us), 1);
        open_playback();
        open_record();
        sound_setPlaybackBufferTime(0, 0);
        sound_setRecordBufferTime(0, 0);
        captured([] {
            EXPECT_EQ(sound_outputData(sound, 3000), 1);
            EXPECT_EQ(sound_inputData(sound, 3000), 1);
        });
        for (const auto &w : fake::alsa.writes)
            EXPECT_LE(w.frames, 512u);
        for (const auto &r : fake::alsa.reads)
            EXPECT_LE(r.frames, 512u);
    }
}

// Periods of seconds: a period per transfer still, waited for in naps of
// under a second (a nanosleep of a second or more is refused), so that the
// wait sleeps rather than spins.
TEST_F(Fake, LongChosenPeriodsAreWaitedForInNapsUnderASecond) {
    ASSERT_EQ(sound_setPlaybackBufferTime(8000000, 2000000), 1);
    open_playback();
    sound_setPlaybackBufferTime(0, 0);
    static std::vector<unsigned char> sound(48000 * 4 * 12);
    captured([] { EXPECT_EQ(sound_outputData(sound.data(), 48000 * 12), 1); });
    EXPECT_EQ(only("writei").front(), "writei 96000");
    ASSERT_FALSE(fake::alsa.sleeps.empty());
    for (const timespec &t : fake::alsa.sleeps)
        EXPECT_TRUE(t.tv_sec == 0 && t.tv_nsec <= 500000000) << t.tv_sec << " s " << t.tv_nsec;
    EXPECT_LT(fake::alsa.sleeps.size(), 40u);
}

// The longest buffers a client may choose, 10 s in periods of 5 s and 9 s in
// periods of 3 s, on a healthy device whose pointer stands still for a period
// at a time and first moves 4 s after the start (a server that plays once its
// prebuffer is full): no wait is a stall, since the stall time grows by the
// buffer and the period. Floats and 8-bit samples, which the library
// converts on their way, go a period at a time where the buffer holds three.
TEST_F(Fake, LongChosenBuffersPlayWithoutTimingOut) {
    struct Case {
        const char *name;
        unsigned long bits;  // 0: floats
        std::vector<int> formats;
        unsigned long buffer_us, period_us;
        const char *first_write;
    } cases[] = {
        {"16 bits", 16, {}, 10000000, 5000000, "writei 512"},
        {"16 bits", 16, {}, 9000000, 3000000, "writei 144000"},
        {"floats as 16 bits", 0, {SND_PCM_FORMAT_S16_LE}, 9000000, 3000000, "writei 144000"},
        {"8 bits as unsigned", 8, {SND_PCM_FORMAT_U8, SND_PCM_FORMAT_S16_LE}, 9000000, 3000000,
         "writei 144000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        fake::alsa.formats = c.formats;
        fake::alsa.first_late_ns = 4000000000;
        ASSERT_EQ(sound_setPlaybackBufferTime(c.buffer_us, c.period_us), 1);
        Output o = captured([&] {
            sound_initPlayback("default");
            ASSERT_EQ(c.bits ? sound_setupPlaybackDevice(48000, c.bits, 2)
                             : sound_setupPlaybackDeviceFloat(48000, 2), 1);
        });
        const size_t frame = c.bits ? c.bits / 8 * 2 : 8;
        std::vector<unsigned char> sound(20 * 48000 * frame, 0);
        o = captured([&] { EXPECT_EQ(sound_outputData(sound.data(), 20 * 48000), 1); });
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(only("writei").front(), c.first_write);
        // Each sample as the device takes it: silence.
        const unsigned char silence = c.bits == 8 ? 0x80 : 0;
        EXPECT_EQ(std::count(fake::alsa.written.begin(), fake::alsa.written.end(), silence),
                  static_cast<long>(fake::alsa.written.size()));
        EXPECT_EQ(fake::alsa.written.size(), 20u * 48000 * (c.bits == 8 ? 2 : 4));
        sound_exitPlayback();
    }
}

// A device whose pointer moves in quanta that are no multiple of the period
// (PipeWire's graph: 1024 frames, 256 or 2048 where the graph forces them)
// at a chosen buffer of 200 ms in periods of 50 ms, written and read a
// period per call as a player and a callback stream do: a wake-up a period
// or fewer, not one for the first quantum and more for the rest, and no
// gap.
TEST_F(Fake, QuantaThatAreNoMultipleOfThePeriodWakeOnceAPeriod) {
    static unsigned char sound[2400 * 4];
    for (const snd_pcm_uframes_t quantum : {256ul, 1024ul, 2048ul}) {
        for (const bool playback : {true, false}) {
            SCOPED_TRACE(testing::Message() << (playback ? "playback" : "capture") << ", quanta of " << quantum);
            fake::reset();
            fake::alsa.settle_step = quantum;
            fake::alsa.overshoot_ns = 200000;
            ASSERT_EQ((playback ? sound_setPlaybackBufferTime : sound_setRecordBufferTime)(200000, 50000), 1);
            playback ? open_playback() : open_record();
            const size_t before = fake::alsa.sleeps.size();
            Output o = captured([&] {
                for (int i = 0; i < 200; ++i)
                    ASSERT_EQ(playback ? sound_outputData(sound, 2400) : sound_inputData(sound, 2400), 1);
            });
            const size_t naps = fake::alsa.sleeps.size() - before;
            EXPECT_LE(naps, 200u * 6 / 5) << naps << " naps for 200 periods";
            EXPECT_EQ(o.err, "");
            playback ? sound_exitPlayback() : sound_exitRecord();
        }
    }
}

// Where a converter runs, chosen times move to the nearest sizes that
// convert exactly, as the library's own sizes do.
TEST_F(Fake, ChosenSizesConvertExactly) {
    fake::use(fake::profile("plug at 44.1 kHz over a 48 kHz file"));
    ASSERT_EQ(sound_setPlaybackBufferTime(180000, 45000), 1);
    captured([] {
        sound_initPlayback("default");
        EXPECT_EQ(sound_setupPlaybackDevice(44100, 16, 2), 1);
    });
    EXPECT_EQ(fake::count("hw_params"), 2);
    EXPECT_EQ(sound_getPlaybackBufferSize(), 7938u);  // 54 * 147
    EXPECT_EQ(sound_getPlaybackPeriodSize(), 1911u);  // 13 * 147, for 1984.5
    sound_setPlaybackBufferTime(0, 0);
}

// Each underrun and overrun line counts once, from the last setup on; a
// closed direction counts none.
TEST_F(Fake, UnderrunsAndOverrunsAreCounted) {
    open_playback();
    open_record();
    static unsigned char sound[48000 * 4];
    fake::alsa.transfer = {-EPIPE, 512, -EPIPE, -EPIPE};
    Output o = captured([] { EXPECT_EQ(sound_outputData(sound, 4800), 1); });
    EXPECT_EQ(o.err, repeat(kUnderrun, 3));
    EXPECT_EQ(sound_getPlaybackUnderruns(), 3u);
    EXPECT_EQ(sound_getRecordOverruns(), 0u);
    fake::alsa.transfer = {-EPIPE};
    o = captured([] { EXPECT_EQ(sound_inputData(sound, 4800), 1); });
    EXPECT_EQ(o.err, "read from audio interface failed (-32) (Broken pipe)\n");
    EXPECT_EQ(sound_getRecordOverruns(), 1u);
    // A reader that falls behind is an overrun too.
    fake::now_ns += 2000000000;
    o = captured([] { EXPECT_EQ(sound_inputData(sound, 48000), 1); });
    EXPECT_EQ(sound_getRecordOverruns(), 2u);
    // A new setup counts afresh; a close forgets.
    captured([] { sound_setupPlaybackDevice(48000, 16, 2); });
    EXPECT_EQ(sound_getPlaybackUnderruns(), 0u);
    sound_exitRecord();
    EXPECT_EQ(sound_getRecordOverruns(), 0u);
}

// A server over a link too slow for the buffer underflows and fills its
// prebuffer again, and no write fails: the gaps are told with the underrun
// line and counted, without a prepare, once a quarter of a second of them;
// with a buffer longer than the round trip there are none. A writer that
// pauses between calls underran as much; where the device reports the
// underrun itself, it counts once.
TEST_F(Fake, GapsThatAServerHidesAreTold) {
    static unsigned char sound[3 * 48000 * 4];
    fake::use(fake::profile("pulse over a slow link"));
    open_playback();
    Output o = captured([] { EXPECT_EQ(sound_outputData(sound, 3 * 48000), 1); });
    const unsigned long gaps = sound_getPlaybackUnderruns();
    const auto &d = fake::alsa.dev[0];
    // What the listener heard as silence, but for the ring still to play:
    // a gap for each quarter of a second of it, but for the first second,
    // while the server's reports settle, and the last, which the windows
    // after the call would tell; none for jitter.
    const int64_t silent_ms = (fake::now_ns - d.started_ns) / 1000000 - (d.played + d.level) / 48;
    EXPECT_GE(static_cast<int64_t>(gaps), (silent_ms - 2000) / 250) << silent_ms << " ms of silence";
    EXPECT_LE(static_cast<int64_t>(gaps), silent_ms / 250 + 2) << silent_ms << " ms of silence";
    EXPECT_EQ(o.err, repeat(kUnderrun, static_cast<long>(gaps)));
    EXPECT_EQ(fake::count("prepare"), 0);
    sound_exitPlayback();

    fake::reset();
    fake::use(fake::profile("pulse over a slow link"));
    ASSERT_EQ(sound_setPlaybackBufferTime(200000, 50000), 1);
    open_playback();
    o = captured([] { EXPECT_EQ(sound_outputData(sound, 3 * 48000), 1); });
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(sound_getPlaybackUnderruns(), 0u);
    EXPECT_LT(fake::now_ns, int64_t{3500000000});
    sound_exitPlayback();
    sound_setPlaybackBufferTime(0, 0);

    // Between two songs, a drained stream starts afresh: the pause after a
    // drain is no gap in the next song.
    for (const char *name : {"hw 2048/64", "pulse 2048/64, bursts of 256"}) {
        SCOPED_TRACE(name);
        fake::reset();
        fake::use(fake::profile(name));
        open_playback();
        o = captured([] {
            EXPECT_EQ(sound_outputData(sound, 2 * 48000), 1);
            EXPECT_EQ(sound_drainPlayback(), 1);
        });
        fake::now_ns += 1500000000;
        o = captured([] { EXPECT_EQ(sound_outputData(sound, 2 * 48000), 1); });
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(sound_getPlaybackUnderruns(), 0u);
        sound_exitPlayback();
    }
    for (const char *name : {"hw 2048/64", "pulse 2048/64, bursts of 256"}) {
        SCOPED_TRACE(name);
        fake::reset();
        fake::use(fake::profile(name));
        open_playback();
        captured([] { EXPECT_EQ(sound_outputData(sound, 2 * 48000), 1); });
        fake::now_ns += 1500000000;  // the writer pauses
        o = captured([] { EXPECT_EQ(sound_outputData(sound, 2 * 48000), 1); });
        EXPECT_EQ(o.err, kUnderrun);
        EXPECT_EQ(sound_getPlaybackUnderruns(), 1u);
        sound_exitPlayback();
    }
}

// The position counts what the listener heard: never more than was written,
// the delay the rest, both exact once the drain has returned; a closed
// direction knows nothing. A report that moves in steps, or answers -EIO
// after the start, never makes it go back.
TEST_F(Fake, PositionAndDelayTellWhereTheSoundIs) {
    static unsigned char sound[48000 * 4];
    for (const char *name : {"hw 2048/64", "pulse 2048/64, bursts of 256"}) {
        SCOPED_TRACE(name);
        fake::reset();
        fake::use(fake::profile(name));
        fake::alsa.delay_step = 256;
        fake::alsa.delay_eio_ns = 20000000;
        open_playback();
        uint64_t frames = 1, at = 1, delay = 1;
        EXPECT_EQ(sound_getPlaybackPosition(&frames, &at), 1);
        EXPECT_EQ(frames, 0u);
        EXPECT_EQ(sound_getPlaybackDelay(&delay), 1);
        EXPECT_EQ(delay, 0u);
        uint64_t last = 0;
        for (int i = 0; i < 10; ++i) {
            captured([] { EXPECT_EQ(sound_outputData(sound, 4800), 1); });
            ASSERT_EQ(sound_getPlaybackPosition(&frames, &at), 1);
            EXPECT_GE(frames, last);
            EXPECT_LE(frames, 4800u * (i + 1));
            EXPECT_EQ(at, static_cast<uint64_t>(fake::now_ns));
            if (sound_getPlaybackDelay(&delay) == 1) {
                EXPECT_LE(delay + frames, 4800u * (i + 1));
            }
            last = frames;
        }
        EXPECT_GT(last, 4800u * 10 - 2048 - 256 - 64);
        captured([] { EXPECT_EQ(sound_drainPlayback(), 1); });
        EXPECT_EQ(sound_getPlaybackPosition(&frames, &at), 1);
        EXPECT_EQ(frames, 48000u);
        EXPECT_EQ(sound_getPlaybackDelay(&delay), 1);
        EXPECT_EQ(delay, 0u);
        sound_exitPlayback();
        EXPECT_EQ(sound_getPlaybackPosition(&frames, &at), 0);
        EXPECT_EQ(frames + at, 0u);
        EXPECT_EQ(sound_getPlaybackDelay(&delay), 0);
    }
}

// Between two of the device's reports the position goes on with the clock
// (a report that moves in steps of half a period is carried on frame by
// frame, in the time's own unit), and it never goes back however the reports
// jitter.
TEST_F(Fake, PositionGoesOnWithTheClockBetweenReports) {
    static unsigned char sound[48000 * 4];
    for (const bool jitter : {false, true}) {
        SCOPED_TRACE(jitter ? "jittering reports" : "reports in steps");
        fake::reset();
        fake::use(fake::profile(jitter ? "hw 2048/64" : "dmix 2048/1024"));
        if (jitter)
            fake::alsa.delay_jitter = 512;
        else
            fake::alsa.delay_step = 512;
        open_playback();
        captured([] { EXPECT_EQ(sound_outputData(sound, 48000), 1); });
        uint64_t first = 0, last = 0, frames = 0;
        int moved = 0;
        ASSERT_EQ(sound_getPlaybackPosition(&first, nullptr), 1);
        last = first;
        for (int ms = 1; ms <= 20; ++ms) {
            fake::now_ns += 1000000;
            ASSERT_EQ(sound_getPlaybackPosition(&frames, nullptr), 1);
            EXPECT_GE(frames, last) << ms << " ms on";
            moved += frames > last;
            last = frames;
        }
        if (!jitter) {
            // 20 ms are 960 frames: each millisecond moves it.
            EXPECT_GE(moved, 18);
            EXPECT_GE(last - first, 900u);
        }
    }
}

// Where the device's report stops moving (a stall) and its pointer has not
// been watched long enough to bound it, the clock carries the position on a
// period at most; the -EIO that the pulse plugin answers after a start for a
// while leaves it where it was, not at all that was written; and a capture
// stream's report that runs past what it holds reads as nothing queued, one
// that falls short of what waits to be read as that.
TEST_F(Fake, PositionAndDelayHoldTheirBounds) {
    static unsigned char sound[2048 * 4];
    {
        SCOPED_TRACE("a stall");
        fake::use(fake::profile("dmix 2048/1024"));
        open_playback();
        static unsigned char second[48000 * 4];
        captured([] { EXPECT_EQ(sound_outputData(second, 48000), 1); });
        uint64_t before = 0, after = 0;
        for (int ms = 0; ms < 10; ms += 5) {
            fake::now_ns += 5000000;
            ASSERT_EQ(sound_getPlaybackPosition(&before, nullptr), 1);
        }
        fake::at(0, fake::Event::stop, 0);
        fake::now_ns += 500000000;
        ASSERT_EQ(sound_getPlaybackPosition(&after, nullptr), 1);
        EXPECT_LE(after, before + 1024);
        fake::go(0);
        sound_exitPlayback();
    }
    {
        SCOPED_TRACE("-EIO after the start");
        fake::reset();
        fake::use(fake::profile("pulse 2048/64, bursts of 256"));
        fake::alsa.delay_eio_ns = 200000000;
        open_playback();
        captured([] { EXPECT_EQ(sound_outputData(sound, 2048), 1); });
        fake::now_ns += 10000000;
        uint64_t frames = 0;
        ASSERT_EQ(sound_getPlaybackPosition(&frames, nullptr), 1);
        EXPECT_LE(frames, static_cast<uint64_t>(fake::alsa.dev[0].played) + 256);
        sound_exitPlayback();
    }
    {
        SCOPED_TRACE("a capture report past what it holds");
        fake::reset();
        open_record();
        fake::alsa.delay_offset = -100;
        static unsigned char into[64 * 4];
        captured([] { EXPECT_EQ(sound_inputData(into, 64), 1); });
        uint64_t frames = 1;
        ASSERT_EQ(sound_getRecordDelay(&frames), 1);
        EXPECT_LT(frames, 2048u);
        sound_exitRecord();
    }
    {
        // The pulse plugin on a sink's monitor: a negative latency, read as
        // none, with a backlog waiting in the ring.
        SCOPED_TRACE("a capture report below what waits in the ring");
        fake::reset();
        open_record();
        fake::alsa.delay_offset = -100000;
        static unsigned char into[64 * 4];
        captured([] { EXPECT_EQ(sound_inputData(into, 64), 1); });
        fake::now_ns += 20000000;  // 960 frames come in
        uint64_t frames = 0;
        ASSERT_EQ(sound_getRecordDelay(&frames), 1);
        EXPECT_GE(frames, 900u);
    }
}

// A server that stops for a quarter of a second in the middle of a song and
// goes on, failing nothing and reporting no underrun: the listener heard a
// gap, which the window that follows it does not make up, and which is told
// once.
TEST_F(Fake, AGapOnlyTheClockSeesIsToldOnce) {
    static std::vector<unsigned char> song(8 * 48000 * 4);
    fake::use(fake::profile("pulse 2048/64, bursts of 256"));
    open_playback();
    fake::at(0, fake::Event::stop, 4500000000);
    fake::at(0, fake::Event::go, 4750000000);
    Output o = captured([] { EXPECT_EQ(sound_outputData(song.data(), 8 * 48000), 1); });
    EXPECT_EQ(o.err, kUnderrun);
    EXPECT_EQ(sound_getPlaybackUnderruns(), 1u);
}

// A writer that pauses three times for 400 ms through a server that takes
// whole quanta and holds back a rest shorter than one (PipeWire's pulse
// server): the ring never reads as dry, but for that rest, and each pause is
// told and counted, whatever the rest; at a chosen buffer too.
TEST_F(Fake, PausesThroughAServerThatHoldsBackARestAreCounted) {
    static unsigned char sound[1024 * 4];
    const struct {
        long between;  // frames written between two pauses
        unsigned long buffer_us, period_us;
    } cases[] = {{72000, 0, 0}, {71680, 0, 0}, {72192, 0, 0}, {72000, 200000, 50000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.between) + " frames at " + std::to_string(c.buffer_us) + " us");
        fake::reset();
        fake::Profile server = fake::profile("pipewire-pulse 2048/64, quanta of 256");
        server.quantum = 1024;
        if (c.buffer_us != 0)
            server.buffer = server.period = 0;  // settles on what is asked
        fake::use(server);
        ASSERT_EQ(sound_setPlaybackBufferTime(c.buffer_us, c.period_us), 1);
        open_playback();
        Output o = captured([&] {
            for (int pause = 0; pause < 4; ++pause) {
                for (long at = 0; at < c.between; at += 1024)
                    ASSERT_EQ(sound_outputData(sound, std::min(1024L, c.between - at)), 1);
                if (pause < 3)
                    fake::now_ns += 400000000;
            }
        });
        EXPECT_EQ(sound_getPlaybackUnderruns(), 3u);
        EXPECT_EQ(o.err, repeat(kUnderrun, 3));
        sound_exitPlayback();
    }
}

// Playback at 400/100 ms through a pulse server whose pointer moves a period
// at a time and whose delay report counts down by itself while the server is
// stopped, as the pulse plugin's does.
static void open_server_whose_report_runs_on() {
    fake::Profile server = fake::profile("pulse 2048/64, bursts of 256");
    server.buffer = 19200;
    server.period = server.step = 4800;
    fake::use(server);
    fake::alsa.delay_runs_on = true;
    captured([] {
        sound_setPlaybackBufferTime(400000, 100000);
        sound_initPlayback("default");
        sound_setupPlaybackDevice(48000, 16, 2);
    });
}

// A server frozen right after the last write, whose delay report counts down
// by itself meanwhile (the pulse plugin's): the position stops within a
// period of what the listener heard, as the device's pointer does.
TEST_F(Fake, PositionStopsWithAFrozenServer) {
    static unsigned char sound[4800 * 4];
    open_server_whose_report_runs_on();
    uint64_t frames = 0;
    captured([&] {
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(sound_outputData(sound, 4800), 1);
            sound_getPlaybackPosition(&frames, nullptr);
        }
    });
    fake::at(0, fake::Event::stop, 0);
    uint64_t most = 0;
    for (int ms = 0; ms < 1000; ms += 10) {
        fake::now_ns += 10000000;
        ASSERT_EQ(sound_getPlaybackPosition(&frames, nullptr), 1);
        most = std::max(most, frames);
    }
    const auto heard = static_cast<uint64_t>(fake::alsa.dev[0].played);
    EXPECT_LE(most, heard + 4800);
    EXPECT_GE(most, heard);
    fake::go(0);
}

// A sink that rendered ahead before the stream came (PulseAudio's, on a card
// or a null sink without norewinds) plays the stream only once that has
// played: the server takes nothing for a second and a half while the pulse
// plugin's delay report runs down from the start by itself. A position read
// every 20 ms meanwhile, and between the writes after, never runs more than
// a period past what the device played, and no gap is told for it.
TEST_F(Fake, PositionWaitsForAServerThatStartsLate) {
    static unsigned char sound[1024 * 4];
    open_server_whose_report_runs_on();
    fake::at(0, fake::Event::stop, 0);
    fake::at(0, fake::Event::go, 1500000000);
    uint64_t most_ahead = 0;
    const auto look = [&] {
        uint64_t frames = 0;
        ASSERT_EQ(sound_getPlaybackPosition(&frames, nullptr), 1);
        const auto played = static_cast<uint64_t>(fake::alsa.dev[0].played);
        most_ahead = std::max(most_ahead, frames > played ? frames - played : 0);
    };
    Output o = captured([&] {
        for (int i = 0; i < 18; ++i)
            ASSERT_EQ(sound_outputData(sound, 1024), 1);
        for (int ms = 0; ms < 1500; ms += 20) {
            fake::now_ns += 20000000;
            look();
        }
        for (int i = 0; i < 3 * 48000 / 1024; ++i) {
            ASSERT_EQ(sound_outputData(sound, 1024), 1);
            look();
        }
    });
    EXPECT_LE(most_ahead, 4800u);
    EXPECT_EQ(sound_getPlaybackUnderruns(), 0u);
    EXPECT_EQ(o.err, "");
}

// A graph that plays silence when the ring runs dry (PipeWire fails no
// write for it, and reports room short of the buffer): each pause the
// listener heard is counted once; a device whose clock runs 0.1 % slow
// counts nothing over half an hour.
TEST_F(Fake, DryRingsAreCountedAsHeard) {
    static unsigned char sound[4800 * 4];
    fake::Profile graph = fake::profile("pipewire 2048/1024, quanta of 1024");
    graph.never_xruns = true;
    graph.dry_short = 192;
    graph.dry_hold_ns = 400000000;
    {
        fake::reset();
        fake::use(graph);
        open_playback();
        Output o = captured([] {
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(sound_outputData(sound, 4800), 1);
                fake::now_ns += 400000000;
            }
            EXPECT_EQ(sound_outputData(sound, 4800), 1);
        });
        EXPECT_EQ(sound_getPlaybackUnderruns(), 3u);
        EXPECT_EQ(o.err, repeat(kUnderrun, 3));
        sound_exitPlayback();
    }
    fake::reset();
    fake::use(fake::profile("pulse 2048/64, bursts of 256"));
    fake::alsa.slow_ppm = 1000;
    open_playback();
    static unsigned char minute[60 * 48000 * 4];
    Output o = captured([] {
        for (int i = 0; i < 30; ++i)
            ASSERT_EQ(sound_outputData(minute, 60 * 48000), 1);
    });
    EXPECT_EQ(sound_getPlaybackUnderruns(), 0u);
    EXPECT_EQ(o.err, "");
}

// A server whose own queue after the ring drains for seconds and is topped
// up at once, while its delay report counts it full (PipeWire's, at a
// period of 50 ms, whose report fell 5000 frames behind over four seconds):
// the position it tells falls behind the clock by up to 6000 frames and
// catches up, and the sound goes on whole. No gap is told, at the shapes
// that give such periods.
TEST_F(Fake, AServerQueueThatDrainsUnseenTellsNoGap) {
    static unsigned char minute[60 * 48000 * 4];
    for (const auto &[buffer_us, period_us] : {std::pair{200000ul, 50000ul}, {400000ul, 100000ul}}) {
        SCOPED_TRACE(std::to_string(buffer_us) + "/" + std::to_string(period_us));
        fake::reset();
        fake::Profile server = fake::profile("pipewire 2048/1024, quanta of 1024");
        server.buffer = server.period = 0;  // settles on what is asked
        server.step = 1024;  // the graph takes a quantum at a time
        server.queue = 7168;
        fake::use(server);
        fake::alsa.queue_trickles = true;
        ASSERT_EQ(sound_setPlaybackBufferTime(buffer_us, period_us), 1);
        open_playback();
        Output o = captured([] { ASSERT_EQ(sound_outputData(minute, 60 * 48000), 1); });
        EXPECT_EQ(sound_getPlaybackUnderruns(), 0u);
        EXPECT_EQ(o.err, "");
        // The sound went on whole: the device played it at the clock's pace.
        const auto &d = fake::alsa.dev[0];
        EXPECT_GE(d.played, (fake::now_ns - d.started_ns) * 48 / 1000000 - 1024);
        sound_exitPlayback();
    }
    sound_setPlaybackBufferTime(0, 0);
}

// Reports that jitter (a server's over a network, 30 ms of it) tell no gap
// of a stream that keeps up, however long it runs; a link too slow for the
// buffer is still told, with the same jitter.
TEST_F(Fake, JitteringReportsTellNoGap) {
    static unsigned char minute[60 * 48000 * 4];
    fake::use(fake::profile("pulse 2048/64, bursts of 256"));
    fake::alsa.delay_jitter = 1440;
    open_playback();
    Output o = captured([] {
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(sound_outputData(minute, 60 * 48000), 1);
    });
    EXPECT_EQ(sound_getPlaybackUnderruns(), 0u);
    EXPECT_EQ(o.err, "");
    sound_exitPlayback();

    fake::reset();
    fake::use(fake::profile("pulse over a slow link"));
    fake::alsa.delay_jitter = 1440;
    open_playback();
    captured([] { EXPECT_EQ(sound_outputData(minute, 10 * 48000), 1); });
    EXPECT_GE(sound_getPlaybackUnderruns(), 3u);
}
