// SPDX-License-Identifier: MIT
#include "support.h"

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
        EXPECT_EQ(fake::count("close"), 1);
    }
}
