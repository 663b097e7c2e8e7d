// SPDX-License-Identifier: MIT
#include "support.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Waits on the real clock (the fake's naps are virtual) until `done`, for
// five seconds at most.
bool eventually(const std::function<bool()> &done) {
    for (int ms = 0; ms < 5000 && !done(); ++ms) {
        const timespec one = {0, 1000000};
        syscall(SYS_nanosleep, &one, nullptr);
    }
    return done();
}

// What a test's callback sees and does: each call's frames, flags and
// times, the bytes it was given, and what it returns after `blocks` calls.
struct Seen {
    std::atomic<int> calls{0};
    std::atomic<int> finished{0};
    int blocks = 1000000;
    int said_at_end = SOUND_CALLBACK_COMPLETE;
    size_t frame = 4;
    std::vector<unsigned long> frames;
    std::vector<unsigned int> flags;
    std::vector<sound_callback_time> times;
    std::vector<unsigned char> input;
    std::function<void(int call)> during;  // run inside the call, before it returns
    std::string inside_err;                // what a call made from inside the callback wrote
};

int record_call(void *user, const unsigned char *input, unsigned char *output, unsigned long frames,
                const sound_callback_time *time, unsigned int flags) {
    auto *seen = static_cast<Seen *>(user);
    const int call = seen->calls;
    seen->frames.push_back(frames);
    seen->flags.push_back(flags);
    seen->times.push_back(*time);
    if (input != nullptr)
        seen->input.insert(seen->input.end(), input, input + frames * seen->frame);
    if (output != nullptr)
        std::memset(output, (call + 1) & 0xff, frames * seen->frame);
    if (seen->during)
        seen->during(call);
    ++seen->calls;
    return seen->calls >= seen->blocks ? seen->said_at_end : SOUND_CALLBACK_CONTINUE;
}

void record_finished(void *user) { ++static_cast<Seen *>(user)->finished; }

}  // namespace

// A playback callback stream at the library's shape: blocks of a period, each
// the callback's bytes in order on the device; the stream ends after the
// block that says so, played out, with `finished` called once; each block
// is heard a block's length after the one before.
TEST_F(Fake, PlaybackCallbackPlaysEachBlockInOrder) {
    open_playback();
    Seen seen;
    seen.blocks = 40;
    Output o = captured([&] {
        ASSERT_EQ(sound_startCallback(SOUND_CALLBACK_PLAYBACK, record_call, record_finished, &seen, 0), 1);
        EXPECT_TRUE(eventually([&] { return seen.finished == 1; }));
        EXPECT_TRUE(eventually([&] { return !sound_isCallbackActive(SOUND_CALLBACK_PLAYBACK); }));
    });
    EXPECT_EQ(o.err, "");
    ASSERT_EQ(seen.calls, 40);
    EXPECT_EQ(seen.finished, 1);
    const auto &w = fake::alsa.written;
    ASSERT_EQ(w.size(), 40u * 64 * 4);
    for (size_t i = 0; i < w.size(); ++i)
        ASSERT_EQ(w[i], static_cast<unsigned char>(i / (64 * 4) + 1)) << "byte " << i;
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(seen.frames[i], 64u);
        EXPECT_EQ(seen.flags[i], 0u) << "call " << i;
        EXPECT_EQ(seen.times[i].input_ns, 0u);
        EXPECT_GE(seen.times[i].output_ns, seen.times[i].current_ns);
    }
    // Once the ring is full, each block is heard a block (1.33 ms) after the
    // one before.
    for (int i = 36; i < 40; ++i)
        EXPECT_NEAR(static_cast<double>(seen.times[i].output_ns - seen.times[i - 1].output_ns), 1333333,
                    2000000)
            << "call " << i;
    // All of it was heard: the drain ran before `finished`.
    EXPECT_GE(fake::alsa.dev[0].played, 40 * 64);
    // The direction is the client's again.
    captured([] {
        static unsigned char sound[64 * 4];
        EXPECT_EQ(sound_outputData(sound, 64), 1);
    });
}

// Through a server whose reports fall behind what it plays for seconds and
// then catch up at once (see Alsa::queue_trickles), each block is still
// heard a block's length after the one before, within 2 ms, and no flag is
// set.
TEST_F(Fake, BlockTimesGoOnThroughReportsThatDrift) {
    fake::Profile server = fake::profile("pipewire 2048/1024, quanta of 1024");
    server.buffer = server.period = 0;  // settles on what is asked
    server.step = 1024;
    server.queue = 7168;
    fake::use(server);
    fake::alsa.queue_trickles = true;
    ASSERT_EQ(sound_setPlaybackBufferTime(200000, 50000), 1);
    open_playback();
    Seen seen;
    seen.blocks = 200;  // ten seconds, past two catch-ups
    captured([&] {
        ASSERT_EQ(sound_startCallback(SOUND_CALLBACK_PLAYBACK, record_call, record_finished, &seen, 0), 1);
        EXPECT_TRUE(eventually([&] { return seen.finished == 1; }));
    });
    ASSERT_EQ(seen.calls, 200);
    for (int i = 10; i < 200; ++i) {
        EXPECT_EQ(seen.flags[i], 0u) << "call " << i;
        EXPECT_NEAR(static_cast<double>(seen.times[i].output_ns - seen.times[i - 1].output_ns), 50000000,
                    2000000)
            << "call " << i;
    }
    sound_setPlaybackBufferTime(0, 0);
}

// A callback that stalls past the buffer is told of the gap in one of its
// next three calls, and no call is told of one before it.
TEST_F(Fake, StalledCallbackIsToldOfTheUnderflow) {
    open_playback();
    Seen seen;
    seen.blocks = 200;
    seen.during = [](int call) {
        if (call == 100)
            fake::now_ns += 100000000;  // 100 ms, where the buffer holds 43
    };
    captured([&] {
        ASSERT_EQ(sound_startCallback(SOUND_CALLBACK_PLAYBACK, record_call, record_finished, &seen, 0), 1);
        EXPECT_TRUE(eventually([&] { return seen.finished == 1; }));
    });
    ASSERT_EQ(seen.calls, 200);
    int first = -1;
    for (int i = 0; i < 200; ++i)
        if (seen.flags[i] & SOUND_CALLBACK_OUTPUT_UNDERFLOW) {
            first = i;
            break;
        }
    EXPECT_GT(first, 100);
    EXPECT_LE(first, 103);
    EXPECT_GE(sound_getPlaybackUnderruns(), 1u);
}

// Capture alone: each block as the device captured it, in order; an
// overrun (a reader that stalls past a buffer on hw) is flagged once.
TEST_F(Fake, CaptureCallbackGetsEachBlockInOrder) {
    open_record();
    Seen seen;
    seen.blocks = 50;
    seen.during = [](int call) {
        if (call == 20)
            fake::now_ns += 100000000;
    };
    captured([&] {
        ASSERT_EQ(sound_startCallback(SOUND_CALLBACK_RECORD, record_call, record_finished, &seen, 256), 1);
        EXPECT_TRUE(eventually([&] { return seen.finished == 1; }));
    });
    ASSERT_EQ(seen.calls, 50);
    // The bytes count up but for the frames the overrun lost.
    for (size_t i = 1; i < 20 * 256 * 4; ++i)
        ASSERT_EQ(seen.input[i], static_cast<unsigned char>(seen.input[i - 1] + 1)) << "byte " << i;
    int flagged = 0;
    for (int i = 0; i < 50; ++i) {
        flagged += (seen.flags[i] & SOUND_CALLBACK_INPUT_OVERFLOW) != 0;
        EXPECT_EQ(seen.times[i].output_ns, 0u);
        EXPECT_LE(seen.times[i].input_ns, seen.times[i].current_ns);
    }
    EXPECT_EQ(flagged, 1);
}

// Both directions in step: each call gets a captured block and gives one to
// play, and reports no flag once it runs; rates that differ are refused.
TEST_F(Fake, DuplexCallbackRunsBothInStep) {
    open_playback();
    open_record();
    Seen seen;
    seen.blocks = 100;
    Output o = captured([&] {
        ASSERT_EQ(sound_startCallback(SOUND_CALLBACK_PLAYBACK | SOUND_CALLBACK_RECORD, record_call,
                                      record_finished, &seen, 0), 1);
        EXPECT_TRUE(eventually([&] { return seen.finished == 1; }));
    });
    EXPECT_EQ(o.err, "");
    ASSERT_EQ(seen.calls, 100);
    EXPECT_EQ(seen.input.size(), 100u * 64 * 4);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(seen.flags[i], 0u) << "call " << i;
        EXPECT_GE(seen.times[i].output_ns, seen.times[i].current_ns);
        EXPECT_LE(seen.times[i].input_ns, seen.times[i].current_ns);
    }
    // Each block came in a block's length after the one before.
    for (int i = 50; i < 100; ++i)
        EXPECT_NEAR(static_cast<double>(seen.times[i].input_ns - seen.times[i - 1].input_ns), 1333333, 2000000)
            << "call " << i;
    captured([] { EXPECT_EQ(sound_setupRecordDevice(44100, 16, 2), 1); });
    o = captured([&] {
        EXPECT_EQ(sound_startCallback(SOUND_CALLBACK_PLAYBACK | SOUND_CALLBACK_RECORD, record_call,
                                      nullptr, &seen, 0), 0);
    });
    EXPECT_EQ(o.err, "cannot start a callback stream on both directions: playback runs at 48000 Hz, "
                     "record at 44100 Hz\n");
}

// Each start that cannot run is refused with its line, and nothing starts.
TEST_F(Fake, CallbackStartsThatCannotRunAreRefused) {
    Seen seen;
    const struct {
        const char *name;
        std::function<sound_bool()> call;
        std::string err;
    } cases[] = {
        {"no callback", [&] { return sound_startCallback(SOUND_CALLBACK_PLAYBACK, nullptr, nullptr, &seen, 0); },
         "cannot start a callback stream: no callback given\n"},
        {"no direction", [&] { return sound_startCallback(0, record_call, nullptr, &seen, 0); },
         "cannot start a callback stream on directions 0: they are 1 (playback), 2 (record) or 3 (both)\n"},
        {"capture not open", [&] { return sound_startCallback(SOUND_CALLBACK_RECORD, record_call, nullptr, &seen, 0); },
         "cannot start a callback stream: record audio interface is not open\n"},
        {"frames past the buffer",
         [&] { return sound_startCallback(SOUND_CALLBACK_PLAYBACK, record_call, nullptr, &seen, 2049); },
         "cannot start a callback stream of 2049 frames: the buffer holds 2048\n"},
        {"a stop with none running", [] { return sound_stopCallback(SOUND_CALLBACK_PLAYBACK); },
         "no callback stream runs on directions 1\n"},
        {"an abort with none running", [] { return sound_abortCallback(SOUND_CALLBACK_RECORD); },
         "no callback stream runs on directions 2\n"},
    };
    open_playback();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Output o = captured([&] { EXPECT_EQ(c.call(), 0); });
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(sound_isCallbackActive(SOUND_CALLBACK_PLAYBACK), 0);
        EXPECT_EQ(seen.calls, 0);
    }
    captured([] { sound_initRecord("default"); });
    Output o = captured([&] { EXPECT_EQ(sound_startCallback(SOUND_CALLBACK_RECORD, record_call, nullptr, &seen, 0), 0); });
    EXPECT_EQ(o.err, "cannot start a callback stream: record audio interface is not set up\n");
}

// While a callback stream runs, the calls that would move or change its
// stream are refused with a line, the getters answer, a second start is
// refused; from inside the callback only the getters may be called; a stop
// lets what was given play out; a close aborts the stream, then closes.
TEST_F(Fake, CallsWhileACallbackStreamRuns) {
    open_playback();
    Seen seen;
    seen.during = [&seen](int call) {
        if (call == 5) {
            uint64_t frames = 0;
            EXPECT_EQ(sound_getPlaybackPosition(&frames, nullptr), 1);
            EXPECT_EQ(sound_stopCallback(SOUND_CALLBACK_PLAYBACK), 0);
            EXPECT_EQ(sound_setupPlaybackDevice(48000, 16, 2), 0);
            char lines[512];
            sound_getLastMessages(lines, sizeof lines);
            seen.inside_err = lines;
        }
    };
    fake::alsa.real_nap_ns = 100000;
    Output o = captured([&] {
        ASSERT_EQ(sound_startCallback(SOUND_CALLBACK_PLAYBACK, record_call, record_finished, &seen, 0), 1);
        EXPECT_TRUE(eventually([&] { return seen.calls > 10; }));
        static unsigned char sound[64 * 4];
        uint64_t frames = 0;
        EXPECT_EQ(sound_outputData(sound, 64), 0);
        EXPECT_EQ(sound_drainPlayback(), 0);
        EXPECT_EQ(sound_play(), 0);
        EXPECT_EQ(sound_getPlaybackAvailable(&frames), 0);
        EXPECT_EQ(sound_initPlayback("default"), 0);
        EXPECT_EQ(sound_startCallback(SOUND_CALLBACK_PLAYBACK, record_call, nullptr, &seen, 0), 0);
        EXPECT_EQ(sound_getPlaybackPosition(&frames, nullptr), 1);
        EXPECT_EQ(sound_isCallbackActive(SOUND_CALLBACK_PLAYBACK), 1);
        EXPECT_EQ(sound_isCallbackActive(SOUND_CALLBACK_PLAYBACK | SOUND_CALLBACK_RECORD), 0);
        EXPECT_EQ(sound_stopCallback(SOUND_CALLBACK_PLAYBACK), 1);
    });
    const std::string busy = "playback audio interface runs a callback stream\n";
    const std::string inside = " cannot be called from inside a callback: only the getters can\n";
    EXPECT_EQ(o.err, "sound_stopCallback" + inside + "sound_setupPlaybackDevice" + inside + busy + busy +
                         busy + busy + busy + "cannot start a callback stream: playback audio interface runs one already\n");
    // The callback thread's last messages are its last call's.
    EXPECT_EQ(seen.inside_err, "sound_setupPlaybackDevice" + inside);
    EXPECT_EQ(seen.finished, 1);
    EXPECT_EQ(sound_isCallbackActive(SOUND_CALLBACK_PLAYBACK), 0);
    // What was given was heard before the stop returned.
    uint64_t heard = 0;
    sound_getPlaybackPosition(&heard, nullptr);
    EXPECT_EQ(heard, static_cast<uint64_t>(seen.calls) * 64);

    Seen again;
    captured([&] {
        ASSERT_EQ(sound_startCallback(SOUND_CALLBACK_PLAYBACK, record_call, record_finished, &again, 0), 1);
        EXPECT_TRUE(eventually([&] { return again.calls > 10; }));
    });
    o = captured([] { sound_exitPlayback(); });
    EXPECT_EQ(o.out, "playback audio interface freed.\n");
    EXPECT_EQ(again.finished, 1);
    EXPECT_EQ(sound_isCallbackActive(SOUND_CALLBACK_PLAYBACK), 0);
}

// An abort drops what is queued and returns soon after the call in
// progress; `finished` is called before it returns. Also while the stream's
// last block drains on a card that stalled: the kernel refuses to prepare a
// draining stream, which is dropped first.
TEST_F(Fake, AbortDropsWhatIsQueued) {
    for (const bool draining : {false, true}) {
        SCOPED_TRACE(draining ? "while the last block drains" : "while the callback runs");
        fake::reset();
        open_playback();
        Seen seen;
        if (draining) {
            seen.blocks = 40;
            seen.during = [](int call) {
                if (call == 39)
                    fake::at(0, fake::Event::stop, 10000000);
            };
        }
        fake::alsa.real_nap_ns = draining ? 1000000 : 100000;
        Output o = captured([&] {
            ASSERT_EQ(sound_startCallback(SOUND_CALLBACK_PLAYBACK, record_call, record_finished, &seen, 0), 1);
            if (draining) {
                EXPECT_TRUE(eventually([] { return fake::count("drain") > 0; }));
            } else {
                EXPECT_TRUE(eventually([&] { return seen.calls > 100; }));
            }
            EXPECT_EQ(sound_abortCallback(SOUND_CALLBACK_PLAYBACK), 1);
        });
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(seen.finished, 1);
        EXPECT_EQ(fake::alsa.dev[0].level, 0);
        EXPECT_EQ(fake::alsa.dev[0].state, SND_PCM_STATE_PREPARED);
        sound_exitPlayback();
    }
}

// The looks that never wait: a closed or not set up direction answers 0
// with a line; a set-up one what a write or read moves at once, which
// moves without a nap; an underrun found is repaired and told as a write
// would tell it.
TEST_F(Fake, AvailableTellsWhatMovesWithoutWaiting) {
    uint64_t frames = 1;
    Output o = captured([&] {
        EXPECT_EQ(sound_getPlaybackAvailable(&frames), 0);
        EXPECT_EQ(sound_getRecordAvailable(&frames), 0);
    });
    EXPECT_EQ(frames, 0u);
    EXPECT_EQ(o.err, "cannot tell what playback audio interface has room for: it is not open\n"
                     "cannot tell what record audio interface holds: it is not open\n");
    captured([] { sound_initPlayback("default"); });
    o = captured([&] { EXPECT_EQ(sound_getPlaybackAvailable(&frames), 0); });
    EXPECT_EQ(o.err, "cannot tell what playback audio interface has room for: it is not set up\n");
    sound_exitPlayback();

    open_playback();
    ASSERT_EQ(sound_getPlaybackAvailable(&frames), 1);
    EXPECT_EQ(frames, 2048u);
    static unsigned char sound[4096 * 4];
    captured([] { EXPECT_EQ(sound_outputData(sound, 2000), 1); });
    fake::now_ns += 5000000;  // 240 frames played
    ASSERT_EQ(sound_getPlaybackAvailable(&frames), 1);
    EXPECT_GE(frames, 240u - 64);
    const size_t naps = fake::alsa.sleeps.size();
    captured([&] { EXPECT_EQ(sound_outputData(sound, static_cast<long>(frames)), 1); });
    EXPECT_EQ(fake::alsa.sleeps.size(), naps);
    fake::now_ns += 200000000;  // ran dry
    o = captured([&] { EXPECT_EQ(sound_getPlaybackAvailable(&frames), 1); });
    EXPECT_EQ(o.err, "\nbroken pipe in playback audio interface. fixing...\n");
    EXPECT_EQ(frames, 2048u);
    EXPECT_EQ(sound_getPlaybackUnderruns(), 1u);

    open_record();
    ASSERT_EQ(sound_getRecordAvailable(&frames), 1);
    EXPECT_EQ(frames, 0u);  // started now
    fake::now_ns += 10000000;
    ASSERT_EQ(sound_getRecordAvailable(&frames), 1);
    EXPECT_GE(frames, 448u);
    captured([&] { EXPECT_EQ(sound_inputData(sound, static_cast<long>(frames)), 1); });
}

// Where the room report runs past the buffer (mmap emulation that copies
// the server's pointer, with nothing converting above it), the look tells
// the room of the plugin underneath: a loop that writes what it is told
// every 10 ms never waits, and plays on without a gap.
TEST_F(Fake, AvailableThroughARoomReportThatRunsAheadNeverWaits) {
    fake::use(fake::profile("plug at 48 kHz over mmap emulation, room running ahead"));
    open_playback();
    static unsigned char sound[2048 * 4];
    uint64_t written = 0;
    for (int i = 0; i < 100; ++i) {
        uint64_t frames = 0;
        ASSERT_EQ(sound_getPlaybackAvailable(&frames), 1);
        ASSERT_LE(frames, 2048u);
        const int64_t before = fake::now_ns;
        captured([&] { EXPECT_EQ(sound_outputData(sound, static_cast<long>(frames)), 1); });
        EXPECT_EQ(fake::now_ns, before) << "write " << i << " of " << frames << " frames waited";
        written += frames;
        fake::now_ns += 10000000;
    }
    EXPECT_GE(written, 47000u);  // a second's worth, less the ring
    EXPECT_EQ(sound_getPlaybackUnderruns(), 0u);
}
