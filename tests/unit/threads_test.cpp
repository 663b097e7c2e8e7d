// SPDX-License-Identifier: MIT
#include "support.h"

#include <atomic>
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
