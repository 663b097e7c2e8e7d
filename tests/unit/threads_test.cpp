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
