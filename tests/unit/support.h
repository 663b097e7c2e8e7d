// Shared by the unit tests: the fake device reset per test, and the two
// standard streams captured at file-descriptor level around a call.
#pragma once

#include "alsaaudio.h"
#include "fake_alsa.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

struct Output {
    std::string out, err;
};

inline std::string slurp(FILE *file) {
    std::string text;
    rewind(file);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, n);
    fclose(file);
    return text;
}

// Runs `call` with stdout and stderr sent to files and returns what reached them.
template <typename Call>
Output captured(Call call) {
    fflush(stdout);
    fflush(stderr);
    FILE *out = tmpfile(), *err = tmpfile();
    int saved_out = dup(1), saved_err = dup(2);
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    call();
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    return {slurp(out), slurp(err)};
}

class Fake : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    void TearDown() override {
        sound_exitPlayback();
        sound_exitRecord();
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
