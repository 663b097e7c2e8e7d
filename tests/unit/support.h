/* SPDX-License-Identifier: MIT */
// Shared by the unit tests: the fake device reset per test, and the two
// standard streams captured around a call.
#pragma once

#include "../capture.h"
#include "alsaaudio.h"
#include "fake_alsa.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Calls = std::vector<std::string>;

// The fake's calls that begin with `call`, in order.
inline Calls only(const std::string &call) {
    Calls picked;
    for (const auto &c : fake::alsa.calls)
        if (c.rfind(call, 0) == 0)
            picked.push_back(c);
    return picked;
}

class Fake : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    // The buffer times chosen are the library's for the process, and kept
    // past a close: each test starts at the library's own shape.
    void TearDown() override {
        sound_exitPlayback();
        sound_exitRecord();
        sound_setPlaybackBufferTime(0, 0);
        sound_setRecordBufferTime(0, 0);
    }
    // Opens and sets up a direction, then forgets the calls that took.
    static void open_playback(unsigned long bits = 16, unsigned long channels = 2) {
        captured([&] {
            ASSERT_TRUE(sound_initPlayback("default"));
            ASSERT_TRUE(sound_setupPlaybackDevice(48000, bits, channels));
        });
        fake::alsa.calls.clear();
    }
    static void open_record(unsigned long bits = 16, unsigned long channels = 2) {
        captured([&] {
            ASSERT_TRUE(sound_initRecord("default"));
            ASSERT_TRUE(sound_setupRecordDevice(48000, bits, channels));
        });
        fake::alsa.calls.clear();
    }
};
