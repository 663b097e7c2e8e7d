// SPDX-License-Identifier: MIT
#include "support.h"

#include <cerrno>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>


// The tests below write these sizes out as plain numbers. A transfer of 600 frames is expected to
// split at frame 512, and a setup is expected to ask for 2048 and 64. A change to a constant
// therefore fails here first, and the literal offsets further down must change with it.
TEST(Boundary, ConstantsAndTruthValue) {
    EXPECT_EQ(MAXFRAME, 512);
    EXPECT_EQ(BUFFERSIZE, 2048);
    EXPECT_EQ(PERIODSIZE, 64);
    EXPECT_EQ(sizeof(sound_bool), 4u);
}

// Frame sizes are never reset, so their starting value is only visible in a
// process of its own.
TEST(FreshProcess, FrameSizesStartAtOneByte) {
    // The threadsafe style starts the test binary again for the child instead of only forking it,
    // so the library's static frame sizes hold their starting values there, whatever tests ran
    // before in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child has only its exit code to answer with, so the checks are folded into one flag. The
    // empty pattern accepts whatever the child writes to stderr.
    EXPECT_EXIT(
        {
            fake::reset();
            static unsigned char buffer[1024];
            captured([] {
                sound_initPlayback("default");
                sound_initRecord("default");
                // Streams that some earlier user left configured.
                fake::alsa.dev[0].state = fake::alsa.dev[1].state = SND_PCM_STATE_PREPARED;
                // More than 512 frames are needed to see the frame size: 600 go out as two writes,
                // and the second starts 512 times the frame size into the buffer. At one byte a
                // frame that is buffer + 512.
                sound_outputData(buffer, 600);
                sound_inputData(buffer, 600);
            });
            const auto &a = fake::alsa;
            bool ok = a.writes.size() == 2 && a.writes[1].data == buffer + 512 &&
                      a.reads.size() == 2 && a.reads[1].data == buffer + 512;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The calls differ in what they return, so each is wrapped to give a long. The two exits return
// nothing, and their wrappers supply the 0 themselves; for them only the output and the call
// record say something.
struct ClosedCase {
    const char *name;
    std::function<long()> call;
    long result;
    const char *err;
};

TEST_F(Fake, ClosedDirectionFailsWithoutDeviceCalls) {
    static unsigned char buffer[64];
    const ClosedCase cases[] = {
        {"setupPlayback", [] { return sound_setupPlaybackDevice(48000, 16, 2); }, 0,
         "cannot setup playback device. no handle\n"},
        {"setupRecord", [] { return sound_setupRecordDevice(48000, 16, 2); }, 0,
         "cannot setup record device. no handle\n"},
        {"play", [] { return sound_play(); }, 0, ""},
        {"record", [] { return sound_record(); }, 0, ""},
        {"output 0", [] { return sound_outputData(buffer, 0); }, 0, ""},
        {"output -1", [] { return sound_outputData(buffer, -1); }, 0, ""},
        {"output 16", [] { return sound_outputData(buffer, 16); }, 0, ""},
        {"input 0", [] { return sound_inputData(buffer, 0); }, 0, ""},
        {"input -1", [] { return sound_inputData(buffer, -1); }, 0, ""},
        {"input 16", [] { return sound_inputData(buffer, 16); }, 0, ""},
        {"playBufferlen", [] { return long(sound_getPlayBufferlen()); }, 0, ""},
        {"recordBufferlen", [] { return long(sound_getRecordBufferlen()); }, 0, ""},
        {"exitPlayback", [] { sound_exitPlayback(); return 0L; }, 0, ""},
        {"exitRecord", [] { sound_exitRecord(); return 0L; }, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        // No row expects -1, so a call that never ran cannot pass for one that returned 0.
        long result = -1;
        Output o = captured([&] { result = c.call(); });
        EXPECT_EQ(result, c.result);
        // The setups of a direction look for their handle before they announce the request, so not
        // even the "setting device" line appears. sound_setupDevice does it the other way round,
        // as DirectSetupRefusesANullHandle shows.
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(fake::alsa.calls, Calls{});
    }
}

// In the recorded calls the first number after a name is the stream, 0 for playback and 1 for
// capture; for an open, the second is the mode, where 1 is SND_PCM_NONBLOCK.
TEST_F(Fake, OpenWritesItsLineBeforeOpeningAndStoresTheHandle) {
    Output o = captured([] { EXPECT_EQ(sound_initPlayback("hw:3,1"), 1); });
    EXPECT_EQ(o.out, "opening device 'hw:3,1' for playback\n");
    EXPECT_EQ(o.err, "");
    o = captured([] { EXPECT_EQ(sound_initRecord("default"), 1); });
    EXPECT_EQ(o.out, "opening device 'default' for record\n");
    // Opened without blocking, then switched to blocking transfers.
    EXPECT_EQ(fake::alsa.calls,
              (Calls{"open hw:3,1 0 1", "nonblock 0", "open default 1 1", "nonblock 0"}));
    o = captured([] {
        sound_exitPlayback();
        sound_exitRecord();
    });
    EXPECT_EQ(o.out, "playback audio interface freed.\nrecord audio interface freed.\n");
    EXPECT_EQ(fake::alsa.calls.back(), "close 1");
}

// A null name is turned away before the "opening device" line is printed and before ALSA is asked,
// so neither stream of output nor the call record shows a trace of it.
TEST_F(Fake, NullNameFailsSilently) {
    Output o = captured([] {
        EXPECT_EQ(sound_initPlayback(nullptr), 0);
        EXPECT_EQ(sound_initRecord(nullptr), 0);
    });
    EXPECT_EQ(o.out + o.err, "");
    EXPECT_TRUE(fake::alsa.calls.empty());
}

TEST_F(Fake, FailedOpenNamesDeviceAndErrorAndLeavesDirectionClosed) {
    fake::push("open", -ENOENT);
    fake::push("open", -EBUSY);
    Output o = captured([] {
        EXPECT_EQ(sound_initPlayback("nosuch"), 0);
        EXPECT_EQ(sound_initRecord("%s%n"), 0);
    });
    EXPECT_EQ(o.out, "opening device 'nosuch' for playback\nopening device '%s%n' for record\n");
    EXPECT_EQ(o.err,
              "ALSA lib pcm.c:2666:(snd_pcm_open_noupdate) Unknown PCM nosuch\n"
              "cannot open audio device 'nosuch' for playback(No such file or directory)\n"
              "cannot open audio device '%s%n' for record (Device or resource busy)\n");
    EXPECT_EQ(captured([] { EXPECT_EQ(sound_play(), 0); }).err, "");
}

// A blocking open of a busy device would sleep until it is free (the fake
// aborts there); the open fails at once instead.
TEST_F(Fake, BusyDeviceFailsToOpenAtOnce) {
    fake::alsa.busy = true;
    Output o = captured([] { EXPECT_EQ(sound_initPlayback("plughw:0,0"), 0); });
    EXPECT_EQ(o.err, "cannot open audio device 'plughw:0,0' for playback(Device or resource busy)\n");
    fake::alsa.busy = false;

    // A handle that cannot be made blocking is closed again, not kept.
    fake::push("nonblock", -EINVAL);
    o = captured([] { EXPECT_EQ(sound_initRecord("default"), 0); });
    EXPECT_EQ(o.err, "cannot open audio device 'default' for record (Invalid argument)\n");
    // The busy open has no "nonblock 0" after it because there was no handle to switch. The second
    // open did yield one, so its failed switch must be followed by a close, or the device would
    // stay taken.
    EXPECT_EQ(fake::alsa.calls, (Calls{"open plughw:0,0 0 1", "open default 1 1", "nonblock 0",
                                       "close 1"}));
    EXPECT_EQ(sound_record(), 0);
}

// The handle is forgotten even when ALSA reports that closing it failed. Keeping it would let the
// second exit close it again and let the later write use it; the call record staying at one "close
// 0" rules out both.
TEST_F(Fake, CloseFailureIsIgnoredAndSecondCloseDoesNothing) {
    open_playback();
    fake::push("close", -EIO);
    Output o = captured([] {
        sound_exitPlayback();
        sound_exitPlayback();
    });
    EXPECT_EQ(o.out, "playback audio interface freed.\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(fake::alsa.calls, Calls{"close 0"});
    unsigned char buffer[4];
    EXPECT_EQ(sound_outputData(buffer, 1), 0);
    EXPECT_EQ(fake::alsa.calls, Calls{"close 0"});
}

TEST_F(Fake, SetupNegotiatesInOrderAndStoresFrameSize) {
    captured([] { sound_initPlayback("default"); });
    fake::alsa.calls.clear();
    Output o = captured([] { EXPECT_EQ(sound_setupPlaybackDevice(44100, 16, 2), 1); });
    EXPECT_EQ(o.out, "setting device to 44100 hz 16 bits 2 channels\n"
                     "playback audio interface set up.\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(fake::alsa.calls,
              (Calls{"state", "hw_params_malloc", "hw_params_any", "set_access 3", "set_format 2",
                     "set_rate_near 44100", "set_channels 2", "set_buffer_size_near 2048",
                     "set_period_size_near 64", "hw_params", "dump", "hw_params_free",
                     "nonblock 1", "info", "get_chmap"}));
    EXPECT_EQ(fake::alsa.access, SND_PCM_ACCESS_RW_INTERLEAVED);
    EXPECT_TRUE(fake::alsa.rate_dir_null);
    EXPECT_TRUE(fake::alsa.period_dir_null);
}

struct ConvertCase {
    unsigned int rate;
    snd_pcm_uframes_t buffer, period;  // what the last negotiation asks for
};

// A rate converter maps each period to a whole number of frames out, so a
// period that does not convert exactly makes the sound fast (64 frames at
// 44.1 kHz become 69 for 69.66 at 48 kHz); where the dump shows a converter,
// the setup asks again for the sizes nearest the library's shape that do,
// and where none runs it asks once, for the library's shape.
TEST_F(Fake, SizesConvertExactlyWhereAConverterRuns) {
    const ConvertCase cases[] = {
        {44100, 2058, 147}, {22050, 2058, 147}, {11025, 2058, 147},
        {32000, 2048, 64},  {8000, 2048, 64},   {96000, 2048, 64},
    };
    static unsigned char sound[96000 / 2 * 4];
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rate);
        fake::reset();
        fake::use(fake::profile("plug at 44.1 kHz over a 48 kHz file"));
        fake::alsa.settle_rate = c.rate;
        captured([] { sound_initPlayback("default"); });
        Output o = captured([&] { EXPECT_EQ(sound_setupPlaybackDevice(c.rate, 16, 2), 1); });
        EXPECT_EQ(o.err, "");
        const bool again = c.buffer != 2048;
        EXPECT_EQ(fake::count("hw_params"), again ? 2 : 1);
        EXPECT_EQ(fake::alsa.buffer_asked, c.buffer);
        EXPECT_EQ(fake::alsa.period_asked, c.period);
        captured([&] {
            sound_outputData(sound, static_cast<long>(c.rate) / 2);
            sound_drainPlayback();
        });
        const auto &dev = fake::alsa.dev[0];
        EXPECT_GE(dev.played, static_cast<long>(c.rate) / 2);
        // The rest of the last period goes with silence after it.
        const long period = static_cast<long>(c.period);
        EXPECT_EQ(dev.converted * static_cast<long>(c.rate),
                  (dev.played + period - 1) / period * period * 48000);
        sound_exitPlayback();
    }
    // With no card behind a converter, and where no size near the asked
    // ones converts exactly (44101 Hz over 48 kHz converts exactly only in
    // multiples of 44101 frames, a second), the sizes asked stand.
    for (const unsigned int rate : {44100u, 44101u}) {
        SCOPED_TRACE(rate);
        fake::reset();
        fake::use(fake::profile(rate == 44100 ? "hw 44.1 kHz 4096/64" : "plug at 44.1 kHz over a 48 kHz file"));
        fake::alsa.settle_rate = rate;
        captured([&] {
            sound_initPlayback("default");
            EXPECT_EQ(sound_setupPlaybackDevice(rate, 16, 2), 1);
        });
        EXPECT_EQ(fake::count("hw_params"), 1);
        EXPECT_EQ(fake::alsa.buffer_asked, 2048u);
        EXPECT_EQ(fake::alsa.period_asked, 64u);
    }
}

// A chain that refuses the sizes that convert exactly (plug's converter
// straight over the pulse plugin) plays at the sizes asked, with no line.
TEST_F(Fake, RefusedExactSizesFallBackToThoseAsked) {
    fake::use(fake::profile("plug at 44.1 kHz over a 48 kHz file"));
    fake::alsa.settle_buffer = fake::alsa.settle_period = 0;
    for (const unsigned long buffer_us : {0ul, 180000ul}) {
        SCOPED_TRACE(buffer_us);
        ASSERT_EQ(sound_setPlaybackBufferTime(buffer_us, buffer_us / 4), 1);
        fake::push("hw_params", 0);
        fake::push("hw_params", -EINVAL);
        captured([] { sound_initPlayback("default"); });
        Output o = captured([] { EXPECT_EQ(sound_setupPlaybackDevice(44100, 16, 2), 1); });
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(fake::count("hw_params"), 3);
        EXPECT_EQ(sound_getPlaybackBufferSize(), buffer_us ? 7938u : 2048u);
        EXPECT_EQ(sound_getPlaybackPeriodSize(), buffer_us ? 1984u : 64u);
        sound_exitPlayback();
        fake::alsa.calls.clear();
    }
    sound_setPlaybackBufferTime(0, 0);
}

// The device settles on 44100 for a request of 44000, and the setup succeeds without a warning.
// The printed line still names the rate asked for, so a client that needs the real one has to read
// it with sound_getPlaybackRate.
TEST_F(Fake, NearestRateIsTakenSilently) {
    fake::alsa.settle_rate = 44100;
    captured([] { sound_initPlayback("default"); });
    Output o = captured([] { EXPECT_EQ(sound_setupPlaybackDevice(44000, 16, 2), 1); });
    EXPECT_EQ(fake::alsa.rate_asked, 44000u);
    EXPECT_EQ(o.out, "setting device to 44000 hz 16 bits 2 channels\n"
                     "playback audio interface set up.\n");
    EXPECT_EQ(o.err, "");
}

struct WidthCase {
    unsigned long bits, channels;
    int format;
    long frame;
};

// The frame size shows as the distance between the first two writes.
TEST_F(Fake, WidthsPickTheirFormatAndFrameSize) {
    // The frame is bits / 8 * channels. 24 bits means three packed bytes a sample, so stereo takes
    // 6; a format that pads each sample to four bytes would give 8 and put the second write in the
    // wrong place.
    const WidthCase cases[] = {
        {8, 1, SND_PCM_FORMAT_S8, 1},       {8, 2, SND_PCM_FORMAT_S8, 2},
        {16, 1, SND_PCM_FORMAT_S16_LE, 2},  {16, 2, SND_PCM_FORMAT_S16_LE, 4},
        {24, 2, SND_PCM_FORMAT_S24_3LE, 6}, {32, 6, SND_PCM_FORMAT_S32_LE, 24},
    };
    static unsigned char buffer[600 * 24];
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits " << c.channels << " channels");
        fake::reset();
        open_playback(c.bits, c.channels);
        EXPECT_EQ(fake::alsa.format, c.format);
        EXPECT_EQ(sound_outputData(buffer, 600), 1);
        ASSERT_EQ(fake::alsa.writes.size(), 2u);
        EXPECT_EQ(fake::alsa.writes[1].data, buffer + 512 * c.frame);
        sound_exitPlayback();
    }
}

// 8-bit signed samples reach a device without S8 (the servers' plugins) as
// U8, each sign bit flipped on the way out and back; the client's own handle
// gets no such help, and a device with neither format fails at the format
// step, keeping the frame size.
TEST_F(Fake, EightBitsGoAsUnsignedWhereTheDeviceHasNoS8) {
    fake::use(fake::profile("pulse 1024/341"));
    open_playback(8, 2);
    open_record(8, 2);
    EXPECT_EQ(fake::alsa.format, SND_PCM_FORMAT_U8);
    std::vector<unsigned char> song(3000 * 2);
    // Since 7 is odd, i * 7 runs through all 256 byte values before it repeats, so 6000 bytes
    // cover both signs and the two extremes.
    for (size_t i = 0; i < song.size(); ++i)
        song[i] = static_cast<unsigned char>(i * 7);
    EXPECT_EQ(sound_outputData(song.data(), 3000), 1);
    ASSERT_EQ(fake::alsa.written.size(), song.size());
    // Flipping the top bit adds 128 modulo 256: the signed low end 0x80 becomes 0x00, and silence
    // 0x00 becomes 0x80, the middle of the unsigned range.
    for (size_t i = 0; i < song.size(); ++i)
        ASSERT_EQ(fake::alsa.written[i], song[i] ^ 0x80) << "at byte " << i;
    std::vector<unsigned char> heard(3000 * 2);
    EXPECT_EQ(sound_inputData(heard.data(), 3000), 1);
    for (size_t i = 0; i < heard.size(); ++i)
        ASSERT_EQ(heard[i], static_cast<unsigned char>(i) ^ 0x80) << "at byte " << i;

    // A direct setup ends with the line of the failing step alone. The closing "cannot setup
    // playback device" line belongs to the setup of a direction, as the next failure shows.
    Output o = captured([] { EXPECT_EQ(sound_setupDevice(fake::spare(), 48000, 8, 1), 0); });
    EXPECT_EQ(o.err, "cannot set sample format (Invalid argument)\n");

    fake::alsa.formats = {SND_PCM_FORMAT_S16_LE};
    open_playback(16, 2);
    o = captured([] { EXPECT_EQ(sound_setupPlaybackDevice(48000, 8, 1), 0); });
    EXPECT_EQ(o.err, "cannot set sample format (Invalid argument)\n"
                     "cannot setup playback device. error occurred\n");
    static unsigned char buffer[600 * 4];
    // The writes of the 3000-frame song must not be counted, because at(1) below has to be the
    // second write of this transfer. It lies 2048 bytes in, for the four-byte frame set up last;
    // the refused 8-bit mono would have put it at 512.
    fake::alsa.writes.clear();
    EXPECT_EQ(sound_outputData(buffer, 600), 1);
    EXPECT_EQ(fake::alsa.writes.at(1).data, buffer + 512 * 4);
}

// The rate the device settled on, per direction, from the last setup that
// succeeded; 0 once closed, before a setup and after one that failed.
TEST_F(Fake, SettledRateIsReadPerDirection) {
    const auto quietly = [](auto call) { captured([&] { call(); }); };
    EXPECT_EQ(sound_getPlaybackRate(), 0u);
    fake::alsa.settle_rate = 48000;
    quietly([] { sound_initPlayback("default"); });
    EXPECT_EQ(sound_getPlaybackRate(), 0u);
    quietly([] { sound_setupPlaybackDevice(44100, 16, 2); });
    EXPECT_EQ(sound_getPlaybackRate(), 48000u);
    EXPECT_EQ(sound_getRecordRate(), 0u);
    // With no rate forced on it, the fake settles by its own limits: the 4000000000 asked for
    // below still fits an unsigned int, is passed on, and comes back as 768000.
    fake::alsa.settle_rate = 0;
    quietly([] { sound_initRecord("default"); });
    quietly([] { sound_setupRecordDevice(0, 16, 2); });
    EXPECT_EQ(sound_getRecordRate(), 0u);  // refused
    quietly([] { sound_setupRecordDevice(4000000000UL, 16, 2); });
    EXPECT_EQ(sound_getRecordRate(), 768000u);
    // The pushed error serves one call only. The first of the next two setups fails and takes the
    // rate back to 0, although the stream is still open; the second succeeds and sets it again.
    fake::push("set_channels", -EINVAL);
    quietly([] { sound_setupPlaybackDevice(44100, 16, 2); });
    EXPECT_EQ(sound_getPlaybackRate(), 0u);
    quietly([] { sound_setupPlaybackDevice(44100, 16, 2); });
    EXPECT_EQ(sound_getPlaybackRate(), 44100u);
    quietly([] { sound_exitPlayback(); });
    EXPECT_EQ(sound_getPlaybackRate(), 0u);
    // The failed setup and the close of playback have left the rate of the other direction alone.
    EXPECT_EQ(sound_getRecordRate(), 768000u);
}

struct RefusedCase {
    unsigned long freq, bits, channels;
    const char *line;
};

// What the ALSA calls cannot take is refused before any device call, rather
// than cut down to a different value that the device then accepts.
TEST_F(Fake, ArgumentsTheDeviceCannotTakeAreRefusedBeforeAnyDeviceCall) {
    // The value has 32 zero bits at its low end, so beyond + 44100 cut to 32 bits would be a
    // perfectly good 44100. Where unsigned long has only 32 bits no such value exists, and 0
    // leaves these rows out.
    const unsigned long beyond = sizeof(unsigned long) > 4 ? (~0ul >> 31) + 1 : 0;  // 2^33
    std::vector<RefusedCase> cases = {
        {8000, 0, 1, "cannot set sample format"},  {8000, 4, 1, "cannot set sample format"},
        {8000, 12, 1, "cannot set sample format"}, {8000, 20, 1, "cannot set sample format"},
        {8000, 64, 1, "cannot set sample format"},
        {0, 16, 2, "cannot set sample rate"},
    };
    if (beyond != 0) {
        cases.push_back({48000, 16, beyond + 2, "cannot set channel count"});
        cases.push_back({beyond + 44100, 16, 2, "cannot set sample rate"});
        cases.push_back({48000, beyond + 16, 2, "cannot set sample format"});
        // With all three arguments out of range, only the format line is expected, which pins down
        // that the width is checked first.
        cases.push_back({beyond, beyond, beyond, "cannot set sample format"});
    }
    captured([] { sound_initRecord("default"); });
    fake::alsa.calls.clear();
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.freq << " " << c.bits << " " << c.channels);
        Output o = captured([&] { EXPECT_EQ(sound_setupRecordDevice(c.freq, c.bits, c.channels), 0); });
        // The announcement is printed before the check and as ints, so beyond + 44100 appears as
        // an ordinary 44100 hz there, and only the error line tells that it was refused.
        EXPECT_EQ(o.out, "setting device to " + std::to_string(static_cast<int>(c.freq)) + " hz " +
                             std::to_string(static_cast<int>(c.bits)) + " bits " +
                             std::to_string(static_cast<int>(c.channels)) + " channels\n");
        EXPECT_EQ(o.err, std::string(c.line) + " (Invalid argument)\n"
                         "cannot setup record device. error occurred\n");
    }
    // The record is not cleared between rows, so this one check covers all of them.
    EXPECT_TRUE(fake::alsa.calls.empty());
}

struct StartedCase {
    const char *name;
    long played;     // frames written before the new setup
    long later_ns;   // virtual time that passes after them
    bool drops;
};

// The kernel refuses new parameters past the prepared state, so a stream that
// has played is dropped first: a client may change the rate between songs.
TEST_F(Fake, SetupAfterPlayingDropsTheStreamFirst) {
    // Nothing written leaves the stream prepared. 4096 frames are twice the buffer, so it has to
    // be playing before the write can end. 1024 frames last about 21 ms at 48 kHz, so a second
    // later the stream has long run dry.
    const StartedCase cases[] = {
        {"prepared", 0, 0, false},
        {"running", 4096, 0, true},
        {"underrun", 1024, 1000000000, true},
    };
    static unsigned char buffer[4096 * 4];
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        open_playback();
        EXPECT_EQ(sound_outputData(buffer, c.played), 1);
        fake::now_ns += c.later_ns;
        fake::alsa.calls.clear();
        Output o = captured([] { EXPECT_EQ(sound_setupPlaybackDevice(44100, 16, 2), 1); });
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(fake::count("drop 0"), c.drops ? 1 : 0);
        EXPECT_EQ(fake::alsa.dev[0].rate, 44100u);
        // The stream must also be usable after the drop and the new setup, not merely accept the
        // parameters.
        EXPECT_EQ(sound_outputData(buffer, 4096), 1);
        sound_exitPlayback();
    }
}

struct FailingStep {
    const char *call;
    const char *line;
};

TEST_F(Fake, EachFailingStepStopsTheSetupAndKeepsTheFrameSize) {
    // The rows must stay in the order of the negotiation, because the checks below work out from a
    // row's index where its call stands in the record.
    const FailingStep steps[] = {
        {"hw_params_malloc", "cannot allocate hardware parameter structure (Cannot allocate memory)\n"},
        {"hw_params_any", "cannot initialize hardware parameter structure (Cannot allocate memory)\n"},
        {"set_access", "cannot set access type (Cannot allocate memory)\n"},
        {"set_format", "cannot set sample format (Cannot allocate memory)\n"},
        {"set_rate_near", "cannot set sample rate (Cannot allocate memory)\n"},
        {"set_channels", "cannot set channel count (Cannot allocate memory)\n"},
        {"set_buffer_size_near", "cannot set buffer size (Cannot allocate memory)\n"},
        {"set_period_size_near", "cannot set period size (Cannot allocate memory)\n"},
        {"hw_params", "cannot set parameters (Cannot allocate memory)\n"},
    };
    static unsigned char buffer[4096];
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(steps[i].call);
        fake::reset();
        // The refused setup asks for 16 bits stereo, four bytes a frame, so starting from two
        // makes a frame size stored too early visible.
        open_playback(8, 2);  // frame size 2
        fake::push(steps[i].call, -ENOMEM);
        Output o = captured([] { EXPECT_EQ(sound_setupPlaybackDevice(48000, 16, 2), 0); });
        EXPECT_EQ(o.out, "setting device to 48000 hz 16 bits 2 channels\n");
        EXPECT_EQ(o.err, std::string(steps[i].line) +
                             "cannot setup playback device. error occurred\n");
        // The failing call is the last ALSA call but for freeing the record
        // (the first looks at the stream's state).
        const auto &calls = fake::alsa.calls;
        // A failed allocation leaves two calls, "state" and itself, and nothing to free. Later
        // steps add the calls before them and the free: for hw_params_any, with i = 1, that is
        // state, malloc, any and free, so 4.
        size_t made = i == 0 ? 2 : i + 3;
        ASSERT_EQ(calls.size(), made);
        // rfind with position 0 tests for a prefix, which is needed because the record holds
        // arguments too, such as "set_access 3".
        EXPECT_EQ(calls[i + 1].rfind(steps[i].call, 0), 0u);
        EXPECT_EQ(fake::count("hw_params_free"), i == 0 ? 0 : 1);
        EXPECT_EQ(sound_outputData(buffer, 600), 1);
        EXPECT_EQ(fake::alsa.writes.at(1).data, buffer + 512 * 2);
        sound_exitPlayback();
    }
}

TEST_F(Fake, FrameSizeSurvivesCloseAndReopen) {
    open_record(8, 1);
    // The second setup replaces the one-byte frame with four bytes, so the read after the reopen
    // must split at 2048; a value left from the first setup would give 512.
    open_record(16, 2);
    // Copied before the close, since the reopened stream is given no setup and a transfer needs a
    // configured one.
    const fake::Device configured = fake::alsa.dev[1];
    captured([] {
        sound_exitRecord();
        sound_initRecord("default");
    });
    // The same stream as before the close, so that only the frame size can differ.
    fake::alsa.dev[1] = configured;
    static unsigned char buffer[4096];
    EXPECT_EQ(sound_inputData(buffer, 600), 1);
    EXPECT_EQ(fake::alsa.reads.at(1).data, buffer + 512 * 4);
}

// A setup on the client's own handle must not make playback look open: the buffer length stays 0,
// and a preparation prints no ready line.
TEST_F(Fake, DirectSetupTouchesNoDirectionState) {
    snd_pcm_t *own = fake::spare();
    Output o = captured([&] { EXPECT_EQ(sound_setupDevice(own, 22050, 8, 1), 1); });
    EXPECT_EQ(o.out, "setting device to 22050 hz 8 bits 1 channels\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(sound_getPlayBufferlen(), 0u);
    EXPECT_EQ(captured([] { sound_play(); }).out, "");
}

TEST_F(Fake, DirectSetupRefusesANullHandle) {
    Output o = captured([] { EXPECT_EQ(sound_setupDevice(nullptr, 48000, 16, 2), 0); });
    // The request is announced before the handle is checked, so this line appears although the
    // setup goes no further.
    EXPECT_EQ(o.out, "setting device to 48000 hz 16 bits 2 channels\n");
    EXPECT_EQ(o.err, "cannot setup device. no handle\n");
    EXPECT_TRUE(fake::alsa.calls.empty());
}

TEST_F(Fake, SetupPrintsArgumentsAsSignedInts) {
    snd_pcm_t *own = fake::spare();
    // 4294967295 has all 32 bits set and prints as -1 once converted to int. The result of the
    // setup is left unchecked, as only the text matters here.
    Output o = captured([&] { sound_setupDevice(own, 4294967295ul, 16, 2); });
    EXPECT_EQ(o.out, "setting device to -1 hz 16 bits 2 channels\n");
}

TEST_F(Fake, PlaybackPreparationWaitsOnceAndReports) {
    open_playback();
    for (int waited : {1, 0}) {  // ready, and the 1000 ms time-out passing
        fake::alsa.calls.clear();
        // Both results count as success: 1 for a stream that is ready and 0 for a wait that timed
        // out. Only a negative one makes the preparation fail, and neither leads to a second wait.
        fake::push("wait", waited);
        Output o = captured([&] { EXPECT_EQ(sound_play(), 1); });
        EXPECT_EQ(o.out, "playback audio interface ready for use\n");
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(fake::alsa.calls, (Calls{"state", "prepare 0", "wait 1000"}));
    }
    // The line carries the system error, not the wait's own result.
    fake::push("wait", -EBADFD);
    // The two errors differ on purpose: had the message been made from the returned -EBADFD, its
    // text would not be the one for EINTR.
    fake::alsa.wait_errno = EINTR;
    Output o = captured([&] { EXPECT_EQ(sound_play(), 0); });
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "playback poll failed (Interrupted system call)\n");
}

// A capture stream that has not started never becomes ready, so waiting for
// it would stall every recording for the whole second: the first read
// starts it instead.
TEST_F(Fake, CapturePreparationDoesNotWait) {
    open_record();
    Output o = captured([&] { EXPECT_EQ(sound_record(), 1); });
    EXPECT_EQ(o.out, "record audio interface ready for use\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(fake::alsa.calls, (Calls{"state", "prepare 1"}));
    // No nap: what passes is the prepare's own thread starting.
    EXPECT_LT(fake::now_ns, 10000000);
    std::vector<unsigned char> buffer(4800 * 4);
    EXPECT_EQ(sound_inputData(buffer.data(), 4800), 1);
    EXPECT_LT(fake::now_ns, 200000000L);
}

// One table drives the tests of both directions. The lambdas give the two transfers a common
// signature, and stream is 0 for playback and 1 for capture, which picks the matching open and
// exit.
struct PrepareCase {
    const char *name;
    std::function<sound_bool()> call;
    std::function<sound_bool(unsigned char *, long)> transfer;
    int stream;
    const char *ready, *prepare_failed;
};

const PrepareCase kPreparations[] = {
    {"play", sound_play, [](unsigned char *d, long n) { return sound_outputData(d, n); }, 0,
     "playback audio interface ready for use\n",
     "cannot prepare playback audio interface for use (Input/output error)\n"},
    {"record", sound_record, [](unsigned char *d, long n) { return sound_inputData(d, n); }, 1,
     "record audio interface ready for use\n",
     "cannot prepare record audio interface for use (Input/output error)\n"},
};

TEST_F(Fake, RefusedPreparationIsReported) {
    for (const auto &c : kPreparations) {
        SCOPED_TRACE(c.name);
        fake::reset();
        c.stream == 0 ? open_playback() : open_record();
        fake::push("prepare", -EIO);
        Output o = captured([&] { EXPECT_EQ(c.call(), 0); });
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, c.prepare_failed);
        c.stream == 0 ? sound_exitPlayback() : sound_exitRecord();
    }
}

// The kernel refuses to prepare a running stream, so a client that prepares
// before each song would fail from the second one on: a stream that has run
// is dropped first.
TEST_F(Fake, PreparingBetweenSongsWorks) {
    std::vector<unsigned char> song(4800 * 4);
    for (const auto &c : kPreparations) {
        SCOPED_TRACE(c.name);
        fake::reset();
        c.stream == 0 ? open_playback() : open_record();
        // The first round finds a freshly set up stream and drops nothing; the second and third
        // each find one that has run, which makes the two drops counted below.
        for (int i = 0; i < 3; ++i) {
            Output o = captured([&] {
                EXPECT_EQ(c.call(), 1);
                EXPECT_EQ(c.transfer(song.data(), 4800), 1);
            });
            // Only the ready line may appear: neither the drop nor the transfer prints anything.
            EXPECT_EQ(o.out, c.ready);
            EXPECT_EQ(o.err, "");
        }
        EXPECT_EQ(fake::count("drop"), 2);
        c.stream == 0 ? sound_exitPlayback() : sound_exitRecord();
    }
}

// The preparation must not put the frame size back to some default: after 8 bits mono the second
// write still starts 512 bytes in.
TEST_F(Fake, PreparationKeepsFrameSize) {
    open_playback(8, 1);
    captured([] { sound_play(); });
    static unsigned char buffer[1024];
    EXPECT_EQ(sound_outputData(buffer, 600), 1);
    EXPECT_EQ(fake::alsa.writes.at(1).data, buffer + 512);
}

TEST(Catalogue, FixedNamesForBothDirections) {
    using Lookup = void (*)(char *, unsigned long);
    for (Lookup lookup : {sound_getPlaybackDeviceName, sound_getRecordDeviceName}) {
        // Index 0 is "default", and the others tried, including ones far past the count of two,
        // give the same second name, so an index out of range is no error.
        for (unsigned long index : {0ul, 1ul, 2ul, 99ul, ~0ul}) {
            char name[16];
            // The filler shows how far a lookup writes. "default" takes bytes 0 to 6 and its NUL
            // byte 7, so byte 8 must still be an x; a copy that pads the rest with zeros would
            // fail too.
            memset(name, 'x', sizeof name);
            lookup(name, index);
            const char *expected = index == 0 ? "default" : "plughw:0,0";
            EXPECT_STREQ(name, expected);
            EXPECT_EQ(name[strlen(expected) + 1], 'x') << "wrote past the NUL";
        }
    }
    sound_enumerateDevices();
    EXPECT_EQ(sound_getPlaybackDeviceCount(), 2u);
    EXPECT_EQ(sound_getRecordDeviceCount(), 2u);
}

struct FloatWayCase {
    std::vector<int> formats;  // what the device offers
    int settled;               // what a float stream runs it as
    // The integers for 1.0, -1.0, 0.5, NaN, 1.5, -inf, and 0.7 and -0.7,
    // which fall between two steps and go to the nearer.
    std::vector<long> expected;
};

// A float stream runs the device as floats where it takes them, else as the
// widest integers it takes; every sample made safe and scaled by 2^(bits-1)
// on its way, and captured integers come back divided by the same.
TEST_F(Fake, FloatStreamsTakeTheWidestFormatAndConvertSafely) {
    const FloatWayCase cases[] = {
        {{SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S24_3LE}, SND_PCM_FORMAT_S24_3LE,
         {8388607, -8388608, 4194304, 0, 8388607, -8388608, 5872026, -5872026}},
        {{SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE}, SND_PCM_FORMAT_S32_LE,
         {2147483647, -2147483647 - 1, 1073741824, 0, 2147483647, -2147483647 - 1, 1503238528, -1503238528}},
        {{SND_PCM_FORMAT_U8, SND_PCM_FORMAT_S16_LE}, SND_PCM_FORMAT_S16_LE,
         {32767, -32768, 16384, 0, 32767, -32768, 22938, -22938}},
        {{SND_PCM_FORMAT_S8}, SND_PCM_FORMAT_S8, {127, -128, 64, 0, 127, -128, 90, -90}},
        {{SND_PCM_FORMAT_U8}, SND_PCM_FORMAT_U8, {255, 0, 192, 128, 255, 0, 218, 38}},
    };
    const float in[] = {1.0f, -1.0f, 0.5f, std::nanf(""), 1.5f, -std::numeric_limits<float>::infinity(),
                        0.7f, -0.7f};
    constexpr size_t kIn = sizeof in / sizeof in[0];
    for (const auto &c : cases) {
        SCOPED_TRACE(c.settled);
        fake::reset();
        fake::alsa.formats = c.formats;
        Output o = captured([] {
            sound_initPlayback("default");
            EXPECT_EQ(sound_setupPlaybackDeviceFloat(48000, 1), 1);
        });
        EXPECT_EQ(o.out, "opening device 'default' for playback\n"
                         "setting device to 48000 hz 32 bits 1 channels\n"
                         "playback audio interface set up.\n");
        EXPECT_EQ(fake::alsa.format, c.settled);
        captured([&] { EXPECT_EQ(sound_outputData(reinterpret_cast<const unsigned char *>(in), kIn), 1); });
        const auto &w = fake::alsa.written;
        const size_t bytes = c.settled == SND_PCM_FORMAT_S24_3LE ? 3
                             : c.settled == SND_PCM_FORMAT_S32_LE ? 4
                             : c.settled == SND_PCM_FORMAT_S16_LE ? 2
                                                                  : 1;
        ASSERT_EQ(w.size(), kIn * bytes);
        for (size_t i = 0; i < kIn; ++i) {
            uint32_t u = 0;
            for (size_t b = 0; b < bytes; ++b)
                u |= uint32_t{w[i * bytes + b]} << (8 * b);
            long got = static_cast<long>(u);
            if (c.settled != SND_PCM_FORMAT_U8 && bytes < 4 && (u >> (8 * bytes - 1)) != 0)
                got -= 1L << (8 * bytes);
            if (bytes == 4)
                got = static_cast<int32_t>(u);
            EXPECT_EQ(got, c.expected[i]) << "sample " << i;
        }
        sound_exitPlayback();
    }
    // Capture of 24-bit integers: the fake's bytes count up, here from 0xf7,
    // so that the first three samples are negative (the high bit of their
    // top byte set) and the last one positive.
    fake::reset();
    fake::alsa.formats = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S24_3LE};
    fake::alsa.next_byte = 0xf7;
    captured([] {
        sound_initRecord("default");
        EXPECT_EQ(sound_setupRecordDeviceFloat(48000, 1), 1);
    });
    float got[4];
    captured([&] { EXPECT_EQ(sound_inputData(reinterpret_cast<unsigned char *>(got), 4), 1); });
    const int32_t samples[4] = {0xf9f8f7 - 0x1000000, 0xfcfbfa - 0x1000000, 0xfffefd - 0x1000000, 0x020100};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(got[i], static_cast<float>(samples[i] / 8388608.0)) << "sample " << i;
}

struct PositionCase {
    unsigned long channels;
    std::vector<unsigned int> map;       // what the device reports
    std::vector<unsigned long> expected;  // and one past the channels
};

// Each channel's speaker: the device's map, its flag bits masked off, where
// it reports one of as many channels; else ALSA's standard order up to 8;
// unknown past the channels, beyond 8 with no map, and once closed.
TEST_F(Fake, ChannelPositionsComeFromTheDeviceOrTheStandardOrder) {
    const PositionCase cases[] = {
        {1, {}, {SOUND_CHANNEL_MONO, SOUND_CHANNEL_UNKNOWN}},
        {2, {}, {SOUND_CHANNEL_FL, SOUND_CHANNEL_FR, SOUND_CHANNEL_UNKNOWN}},
        {6, {}, {SOUND_CHANNEL_FL, SOUND_CHANNEL_FR, SOUND_CHANNEL_RL, SOUND_CHANNEL_RR,
                 SOUND_CHANNEL_FC, SOUND_CHANNEL_LFE, SOUND_CHANNEL_UNKNOWN}},
        {6, {SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_FC, SND_CHMAP_LFE | SND_CHMAP_DRIVER_SPEC,
             SND_CHMAP_RL, SND_CHMAP_RR},
         {SOUND_CHANNEL_FL, SOUND_CHANNEL_FR, SOUND_CHANNEL_FC, SOUND_CHANNEL_LFE,
          SOUND_CHANNEL_RL, SOUND_CHANNEL_RR, SOUND_CHANNEL_UNKNOWN}},
        {2, {SND_CHMAP_FL}, {SOUND_CHANNEL_FL, SOUND_CHANNEL_FR, SOUND_CHANNEL_UNKNOWN}},
        {10, {}, {SOUND_CHANNEL_UNKNOWN}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, a map of " << c.map.size());
        fake::reset();
        fake::alsa.chmap = c.map;
        captured([&] {
            sound_initPlayback("default");
            ASSERT_EQ(sound_setupPlaybackDevice(48000, 16, c.channels), 1);
            sound_initRecord("default");
            ASSERT_EQ(sound_setupRecordDevice(48000, 16, c.channels), 1);
        });
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(sound_getPlaybackChannelPosition(i), c.expected[i]) << "channel " << i;
            EXPECT_EQ(sound_getRecordChannelPosition(i), c.expected[i]) << "channel " << i;
        }
        captured([] { sound_exitPlayback(); });
        EXPECT_EQ(sound_getPlaybackChannelPosition(0), static_cast<unsigned long>(SOUND_CHANNEL_UNKNOWN));
        EXPECT_EQ(sound_getRecordChannelPosition(0), c.expected[0]);
        captured([] { sound_exitRecord(); });
    }
}
