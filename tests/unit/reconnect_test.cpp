// SPDX-License-Identifier: MIT
// A sound server that goes away in mid-song and, or not, comes back: with a
// reconnect time chosen, the transfer opens the device again and goes on.
#include "support.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr long kRate = 48000;

struct Dir {
    const char *name;
    bool playback;
    sound_bool (*reconnect)(unsigned long);
    sound_bool (*init)(const char *);
    sound_bool (*setup)(unsigned long, unsigned long, unsigned long);
    sound_bool (*transfer)(unsigned char *, long);
    unsigned long (*xruns)();
    unsigned long (*stream)();
    const char *lost, *reconnected, *elsewhere, *io_failed;
};

sound_bool play(unsigned char *data, long len) {
    return sound_outputData(data, len);
}

const Dir kDirs[] = {
    {"playback", true, sound_setPlaybackReconnect, sound_initPlayback, sound_setupPlaybackDevice,
     play, sound_getPlaybackUnderruns, sound_getPlaybackStream,
     "playback audio interface lost its server\n",
     "playback audio interface lost its server: reconnected\n",
     "playback audio interface lost its server: the new one runs at another rate or format\n",
     "write to audio interface failed (-5) (Input/output error)\n"},
    {"capture", false, sound_setRecordReconnect, sound_initRecord, sound_setupRecordDevice,
     sound_inputData, sound_getRecordOverruns, sound_getRecordStream,
     "record audio interface lost its server\n",
     "record audio interface lost its server: reconnected\n",
     "record audio interface lost its server: the new one runs at another rate or format\n",
     "read from audio interface failed (-5) (Input/output error)\n"},
};

const char kBrokenPipeRead[] = "read from audio interface failed (-32) (Broken pipe)\n";

class Reconnect : public Fake {
protected:
    void TearDown() override {
        Fake::TearDown();
        sound_setPlaybackReconnect(0);
        sound_setRecordReconnect(0);
    }
    // Sets the direction up through a server, with `ms` to reconnect in, and
    // moves a second of sound.
    static void start(const Dir &d, unsigned long ms, const char *profile) {
        fake::use(fake::profile(profile));
        captured([&] {
            ASSERT_EQ(d.reconnect(ms), 1);
            ASSERT_EQ(d.init("default"), 1);
            ASSERT_EQ(d.setup(kRate, 16, 2), 1);
            ASSERT_EQ(d.transfer(sound().data(), kRate), 1);
        });
    }
    static std::vector<unsigned char> &sound() {
        static std::vector<unsigned char> frames(kRate * 4 * 2, 0x22);
        return frames;
    }
};

}  // namespace

// Killed (PulseAudio's lost connection, or PipeWire's graph that breaks the
// pipe for ever) and started again a second later: the transfer goes on on
// the new server and returns 1, with one line and one gap counted; the
// stream id, the rate and the position go on, and a new server that runs at
// another rate, or none within the time, fails the call with its line. With
// no reconnect time chosen, the call fails as it always did.
TEST_F(Reconnect, ATransferGoesOnOnTheServerThatComesBack) {
    enum Outcome { back, never, elsewhere, off };
    const struct {
        const char *name;
        fake::Event::Kind death;
        Outcome outcome;
    } cases[] = {
        {"lost connection, back", fake::Event::lose, back},
        {"dead graph, back", fake::Event::die, back},
        {"lost connection, not back in time", fake::Event::lose, never},
        {"back at another rate", fake::Event::lose, elsewhere},
        {"no reconnect chosen", fake::Event::lose, off},
    };
    for (const Dir &d : kDirs) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(d.name) + ", " + c.name);
            fake::reset();
            start(d, c.outcome == off ? 0 : 3000,
                  c.death == fake::Event::die ? "pipewire 2048/1024, quanta of 1024"
                                              : "pulse 2048/64, bursts of 256");
            const unsigned long stream = d.stream();
            fake::alsa.server_back_after_ns = c.outcome == never ? 5000000000 : 1000000000;
            fake::at(d.playback ? 0 : 1, c.death, 0);
            fake::alsa.calls.clear();
            if (c.outcome == elsewhere)
                fake::alsa.settle_rate = 44100;
            const int64_t start_ns = fake::now_ns;
            sound_bool ok = -1;
            Output o = captured([&] { ok = d.transfer(sound().data(), kRate / 10); });
            const int64_t took = fake::now_ns - start_ns;
            switch (c.outcome) {
            case back:
                EXPECT_EQ(ok, 1);
                EXPECT_EQ(o.out, "");
                // A read tells each broken pipe it met before the reconnect,
                // though none counts as an overrun.
                EXPECT_EQ(o.err, d.playback || c.death != fake::Event::die
                                     ? d.reconnected
                                     : std::string(kBrokenPipeRead) + kBrokenPipeRead + d.reconnected);
                EXPECT_EQ(d.xruns(), 1u);
                EXPECT_EQ(d.stream(), stream);
                // An attempt each 150 ms, the last one the new server's.
                EXPECT_GE(fake::count("open"), 5);
                EXPECT_LE(fake::count("open"), 10);
                EXPECT_GE(took, 1000000000);
                EXPECT_LT(took, 1300000000);
                if (d.playback) {
                    // What the dead server held counts as heard at once.
                    uint64_t now_heard = 0;
                    sound_getPlaybackPosition(&now_heard, nullptr);
                    EXPECT_GE(now_heard, static_cast<uint64_t>(kRate));
                    EXPECT_LE(now_heard, static_cast<uint64_t>(kRate + kRate / 10));
                    // The new server plays every frame the call was given
                    // (and the drain's silence up to a whole quantum), and
                    // the position, counting what the dead one held as
                    // heard, ends at all written.
                    captured([] { EXPECT_EQ(sound_drainPlayback(), 1); });
                    EXPECT_GE(fake::alsa.dev[0].played, kRate / 10);
                    EXPECT_LE(fake::alsa.dev[0].played, kRate / 10 + 1024);
                    uint64_t frames = 0;
                    sound_getPlaybackPosition(&frames, nullptr);
                    EXPECT_EQ(frames, static_cast<uint64_t>(kRate + kRate / 10));
                }
                break;
            case never:
                EXPECT_EQ(ok, 0);
                EXPECT_EQ(o.err, d.lost);
                EXPECT_GE(took, 3000000000);
                EXPECT_LT(took, 3300000000);
                break;
            case elsewhere:
                EXPECT_EQ(ok, 0);
                EXPECT_EQ(o.err, d.elsewhere);
                EXPECT_LT(took, 1300000000);
                break;
            case off:
                EXPECT_EQ(ok, 0);
                EXPECT_EQ(o.err, d.io_failed);
                EXPECT_EQ(fake::count("open"), 0);
                break;
            }
            sound_exitPlayback();
            sound_exitRecord();
        }
    }
}

// While a writer waits for its server to come back, a clock on another
// thread reads the position and the delay, which answer from what was known
// and never go back, and a close from a third ends the wait within a nap: no
// call waits on the dead handle.
TEST_F(Reconnect, GettersAndACloseMeanwhileNeverWaitOnTheDeadHandle) {
    start(kDirs[0], 600000, "pulse 2048/64, bursts of 256");
    uint64_t before = 0;
    sound_getPlaybackPosition(&before, nullptr);
    fake::alsa.real_nap_ns = 1000000;
    fake::at(0, fake::Event::lose, 0);
    std::atomic<sound_bool> ok{-1};
    std::atomic<bool> closing{false};
    std::atomic<long> looks{0}, back{0}, failed{0};
    Output o = captured([&] {
        std::thread writer([&] {
            ok = sound_outputData(sound().data(), kRate / 10);
        });
        std::thread clock([&] {
            uint64_t last = before;
            while (!closing) {
                uint64_t frames = 0, delay = 0;
                if (!sound_getPlaybackPosition(&frames, nullptr) || !sound_getPlaybackDelay(&delay))
                    ++failed;
                if (frames < last)
                    ++back;
                last = frames;
                ++looks;
            }
        });
        while (fake::count("open") < 4)
            std::this_thread::yield();
        closing = true;
        clock.join();
        const auto asked = std::chrono::steady_clock::now();
        sound_exitPlayback();
        writer.join();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
    });
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "playback audio interface freed.\n");
    EXPECT_GT(looks, 0);
    EXPECT_EQ(back, 0);
    EXPECT_EQ(failed, 0);
}

namespace {

struct Riding {
    std::atomic<int> calls{0}, flagged{0}, finished{0};
};

int ride(void *user, const unsigned char *, unsigned char *output, unsigned long frames,
         const sound_callback_time *, unsigned int flags) {
    auto *r = static_cast<Riding *>(user);
    std::memset(output, 0x11, frames * 4);
    if (flags & SOUND_CALLBACK_OUTPUT_UNDERFLOW)
        ++r->flagged;
    if (++r->calls == 100)
        fake::at(0, fake::Event::lose, 0);
    return r->calls >= 400 ? SOUND_CALLBACK_COMPLETE : SOUND_CALLBACK_CONTINUE;
}

}  // namespace

// A callback stream rides through a restart of its server: one call is told
// of the gap, and the stream goes on to its end on the new server.
TEST_F(Reconnect, ACallbackStreamRidesThroughWithOneUnderflowFlag) {
    start(kDirs[0], 5000, "pulse 2048/64, bursts of 256");
    fake::alsa.server_back_after_ns = 500000000;
    Riding r;
    Output o = captured([&] {
        ASSERT_EQ(sound_startCallback(SOUND_CALLBACK_PLAYBACK, ride,
                                      [](void *user) { ++static_cast<Riding *>(user)->finished; },
                                      &r, 0),
                  1);
        // On the real clock: the fake's naps are virtual.
        for (int ms = 0; ms < 10000 && r.finished == 0; ++ms) {
            const timespec one = {0, 1000000};
            syscall(SYS_nanosleep, &one, nullptr);
        }
    });
    EXPECT_EQ(r.finished, 1);
    EXPECT_EQ(r.calls, 400);
    EXPECT_EQ(r.flagged, 1);
    EXPECT_EQ(o.err, "playback audio interface lost its server: reconnected\n");
    EXPECT_EQ(sound_getPlaybackUnderruns(), 1u);
}

// Ten minutes at most: past that the choice is refused with its line, and the
// one before kept.
TEST_F(Reconnect, ALongerWaitThanTenMinutesIsRefused) {
    for (const Dir &d : kDirs) {
        SCOPED_TRACE(d.name);
        Output o = captured([&] {
            EXPECT_EQ(d.reconnect(600000), 1);
            EXPECT_EQ(d.reconnect(600001), 0);
        });
        EXPECT_EQ(o.err, "cannot wait 600001 ms for a sound server to come back: 600000 at most\n");
    }
    // The kept choice is the one the next setup takes: a loss is waited for.
    fake::alsa.server_back_after_ns = 2000000;
    start(kDirs[0], 600000, "pulse 2048/64, bursts of 256");
    captured([] { EXPECT_EQ(sound_setPlaybackReconnect(600001), 0); });
    fake::at(0, fake::Event::lose, 0);
    Output o = captured([] { EXPECT_EQ(sound_outputData(sound().data(), 4800), 1); });
    EXPECT_EQ(o.err, "playback audio interface lost its server: reconnected\n");
}
