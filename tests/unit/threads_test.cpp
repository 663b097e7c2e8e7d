// SPDX-License-Identifier: MIT
#include "support.h"

#include <chrono>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

// The two directions share no state, so one thread may play while another
// captures; under ThreadSanitizer this shows that the library agrees.
TEST_F(Fake, PlaybackAndCaptureInTwoThreads) {
    open_playback();
    open_record();
    std::atomic<int> played{0}, recorded{0};
    Output o = captured([&] {
        std::thread player([&] {
            std::vector<unsigned char> sound(4800 * 4);
            for (int i = 0; i < 200; ++i)
                played += sound_outputData(sound.data(), 4800);
        });
        std::thread recorder([&] {
            std::vector<unsigned char> sound(4800 * 4);
            for (int i = 0; i < 200; ++i)
                recorded += sound_inputData(sound.data(), 4800);
        });
        player.join();
        recorder.join();
    });
    EXPECT_EQ(played, 200);
    EXPECT_EQ(recorded, 200);
    EXPECT_EQ(o.err, "");
}

struct StopCase {
    const char *name;
    int stream;
    std::function<sound_bool()> call;
};

// A stop button: another thread closes the direction while a transfer or the
// drain waits on its device. The call ends with 0 and no line, the close
// frees the device only then, and nothing touches the handle afterwards (the
// fake aborts on a call on a closed handle).
// Waits, in real time, until the fake has seen `closes` closes.
static void await_close(long closes) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (fake::count("close") < closes && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(fake::count("close"), closes);
}

TEST_F(Fake, CloseFromOtherThreadsEndsTheWaitingCall) {
    static unsigned char sound[48000 * 4];
    const StopCase cases[] = {
        {"playback", 0, [] { return sound_outputData(sound, 48000); }},
        {"capture", 1, [] { return sound_inputData(sound, 48000); }},
        {"drain", 0, [] { return sound_drainPlayback(); }},
        {"drain through a server", 0, [] { return sound_drainPlayback(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        if (std::string(c.name) == "drain through a server")
            fake::use(fake::profile("pulse 2048/64, bursts of 256"));
        c.stream == 0 ? open_playback() : open_record();
        if (c.stream == 0)
            captured([] { sound_outputData(sound, 4800); });
        fake::at(c.stream, fake::Event::stop, 0);
        fake::alsa.real_nap_ns = 1000000;
        std::atomic<sound_bool> result{-1};
        Output o = captured([&] {
            std::thread caller([&] { result = c.call(); });
            const size_t before = fake::naps();
            while (fake::naps() < before + 3)
                std::this_thread::yield();
            c.stream == 0 ? sound_exitPlayback() : sound_exitRecord();
            caller.join();
        });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out, c.stream == 0 ? "playback audio interface freed.\n"
                                       : "record audio interface freed.\n");
        // A stopped PulseAudio server answers the close once it goes on.
        fake::go(c.stream);
        await_close(1);
    }
}

// A close that waits for a frozen server (PulseAudio's plugin waits for the
// server's answer to its stop, with no time-out) returns within a fraction
// of a second and frees the direction; the close ends once the server goes
// on. A new open of the direction meanwhile works and never touches the old
// handle; on a healthy device the close has ended when it returns.
TEST_F(Fake, CloseOnAFrozenServerReturnsSoon) {
    static unsigned char sound[48000 * 4];
    fake::use(fake::profile("pulse 2048/64, bursts of 256"));
    open_playback();
    captured([] { sound_outputData(sound, 4800); });
    fake::at(0, fake::Event::stop, 0);
    sound_getPlayBufferlen();  // the stop is seen
    const auto start = std::chrono::steady_clock::now();
    Output o = captured([] { sound_exitPlayback(); });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    EXPECT_EQ(o.out, "playback audio interface freed.\n");
    EXPECT_EQ(fake::count("close"), 0);
    // The direction is free: a new open and setup work, on a handle of
    // their own.
    sound_bool ok = 0;
    o = captured([&] {
        ok = sound_initPlayback("default") && sound_setupPlaybackDevice(48000, 16, 2) &&
             sound_outputData(sound, 4800);
    });
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(o.err, "");
    await_close(1);
    // A healthy device's close has ended by the time it returns.
    captured([] { sound_exitPlayback(); });
    EXPECT_EQ(fake::count("close"), 2);
}

// A video clock: another thread reads the position and the delay as fast as
// it can while songs are written and drained one after another through a
// chain that is set up afresh after each prepare (plug's converter over mmap
// emulation over the pulse plugin), or opened afresh at each setup (over
// PipeWire's), whose setups, prepares and drops take real time,
// and while the client sets the stream up and prepares it again between
// songs. No getter touches the handle while it is being changed (the fake
// aborts on that), each answers, and the position never goes back within a
// song's timeline and equals what was written once a drain ends.
TEST_F(Fake, PlaybackGettersOnOtherThreadsNeverTouchAHandleBeingChanged) {
    for (const bool pipewire : {false, true}) {
        SCOPED_TRACE(pipewire ? "over pipewire, opened afresh at each setup" : "over pulse");
        fake::reset();
        fake::use(fake::profile(pipewire ? "plug at 44.1 kHz over mmap emulation over pipewire, bursts of 300"
                                         : "plug at 44.1 kHz over mmap emulation, bursts of 300"));
        fake::alsa.stale_prepare = !pipewire;
        fake::alsa.links_once = pipewire;
        captured([] {
            sound_initPlayback("default");
            sound_setupPlaybackDevice(44100, 16, 2);
        });
        fake::alsa.rebuild_real_ns = 300000;
        fake::alsa.real_nap_ns = 20000;
        std::atomic<bool> done{false};
        std::atomic<int> failed{0}, backwards{0};
        std::atomic<long> looks{0};
        // Bumped by the writer for each new timeline (a setup, a prepare).
        std::atomic<int> timeline{0};
        std::vector<unsigned char> song(8820 * 4, 0x11);
        Output o = captured([&] {
            std::thread clock([&] {
                // The last reading taken wholly within one timeline, and which.
                uint64_t last = 0;
                int last_timeline = -1;
                while (!done) {
                    const int before = timeline;
                    uint64_t frames = 0, delay = 0;
                    const sound_bool ok = sound_getPlaybackPosition(&frames, nullptr);
                    sound_getPlaybackDelay(&delay);
                    if (!ok)
                        ++failed;
                    if (before % 2 == 0 && timeline == before) {
                        if (before == last_timeline && frames < last)
                            ++backwards;
                        last = frames;
                        last_timeline = before;
                    }
                    ++looks;
                }
            });
            for (int round = 0; round < 4; ++round) {
                for (int s = 0; s < 3; ++s) {
                    EXPECT_EQ(sound_outputData(song.data(), 8820), 1);
                    EXPECT_EQ(sound_drainPlayback(), 1);
                    uint64_t frames = 0;
                    sound_getPlaybackPosition(&frames, nullptr);
                    EXPECT_EQ(frames, 8820u * static_cast<uint64_t>(s + 1));
                }
                ++timeline;
                if (round % 2 == 0)
                    EXPECT_EQ(sound_setupPlaybackDevice(44100, 16, 2), 1);
                else
                    EXPECT_EQ(sound_play(), 1);
                ++timeline;
            }
            done = true;
            clock.join();
        });
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(backwards, 0);
        EXPECT_GT(looks, 100);
        captured([] { sound_exitPlayback(); });
    }
}

// The same for capture: its delay getter, while the reader sets the stream up
// and prepares it again between reads.
TEST_F(Fake, CaptureDelayOnOtherThreadsNeverTouchesAHandleBeingChanged) {
    open_record();
    fake::alsa.rebuild_real_ns = 300000;
    fake::alsa.real_nap_ns = 20000;
    std::atomic<bool> done{false};
    std::atomic<long> looks{0};
    std::vector<unsigned char> sound(4800 * 4);
    Output o = captured([&] {
        std::thread clock([&] {
            while (!done) {
                uint64_t delay = 0;
                sound_getRecordDelay(&delay);
                ++looks;
            }
        });
        for (int round = 0; round < 12; ++round) {
            EXPECT_EQ(sound_inputData(sound.data(), 4800), 1);
            EXPECT_EQ(round % 2 == 0 ? sound_setupRecordDevice(48000, 16, 2) : sound_record(), 1);
        }
        done = true;
        clock.join();
    });
    EXPECT_EQ(o.err, "");
    EXPECT_GT(looks, 100);
}
