// SPDX-License-Identifier: MIT
#include "support.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Lines = std::vector<std::pair<int, std::string>>;

// `user` is the Lines vector registered together with this handler, so the vector must outlive the
// registration. Both tests set the handler back to null before their vector goes away. The text is
// copied into a std::string, so an entry doesn't depend on `line` after the return.
void collect(void *user, int level, const char *line) {
    static_cast<Lines *>(user)->emplace_back(level, line);
}

// The lines of `level` (or either of two levels), in the order they came.
std::string joined(const Lines &lines, int level, int or_level = -1) {
    std::string text;
    for (const auto &[at, line] : lines)
        if (at == level || at == or_level)
            text += line;
    return text;
}

// `play` runs twice, once for the streams and once for the handler, so it must do its own opening
// and scripting from a freshly reset fake.
struct Scene {
    const char *name;
    std::function<void()> play;
};

// 3010 characters: the 10 of the prefix and 3000 of filler.
const std::string kLongName = "alsaaudio_" + std::string(3000, 'x');

// Needs a 16-bit stereo playback setup: 4800 frames of 4 bytes fill the array exactly, and wider
// frames would be read past its end. At 48 kHz this is 100 ms of silence.
void song() {
    static unsigned char sound[4800 * 4];
    sound_outputData(sound, 4800);
}

}  // namespace

// What each call writes reaches a handler whole, line by line, at its level,
// byte for byte what the standard streams get without one; with a handler set
// the streams get nothing.
TEST_F(Fake, HandlerGetsTheLinesTheStreamsWouldGet) {
    const Scene scenes[] = {
        {"open, setup, play, record, close",
         [] {
             sound_initPlayback("default");
             sound_setupPlaybackDevice(48000, 16, 2);
             sound_play();
             sound_initRecord("default");
             sound_setupRecordDevice(44100, 8, 1);
             sound_record();
             sound_exitPlayback();
             sound_exitRecord();
         }},
        {"failed open and setups",
         [] {
             fake::push("open", -ENOENT);
             sound_initRecord("nosuch");
             sound_setupPlaybackDevice(48000, 16, 2);
             sound_initPlayback("default");
             fake::push("set_channels", -EINVAL);
             sound_setupPlaybackDevice(48000, 16, 9);
             sound_setupDevice(nullptr, 48000, 16, 2);
         }},
        {"a name longer than any buffer",
         [] {
             fake::push("open", -ENOENT);
             sound_initPlayback(kLongName.c_str());
         }},
        {"an underrun and a failed read",
         [] {
             sound_initPlayback("default");
             sound_setupPlaybackDevice(48000, 16, 2);
             fake::alsa.transfer = {-EPIPE};
             song();
             sound_initRecord("default");
             sound_setupRecordDevice(48000, 16, 2);
             static unsigned char heard[480 * 4];
             fake::alsa.transfer = {-EIO};
             sound_inputData(heard, 480);
         }},
        {"a drain that times out",
         [] {
             sound_initPlayback("default");
             sound_setupPlaybackDevice(48000, 16, 2);
             song();
             fake::at(0, fake::Event::stop, 0);
             sound_drainPlayback();
         }},
        {"null buffers",
         [] {
             sound_initPlayback("default");
             sound_setupPlaybackDevice(48000, 16, 2);
             sound_initRecord("default");
             sound_setupRecordDevice(48000, 16, 2);
             sound_outputData(nullptr, 100);
             sound_inputData(nullptr, 100);
         }},
    };
    for (const auto &scene : scenes) {
        SCOPED_TRACE(scene.name);
        fake::reset();
        const auto close_both = [] {
            captured([] {
                sound_exitPlayback();
                sound_exitRecord();
            });
        };
        const Output streams = captured(scene.play);
        close_both();
        ASSERT_FALSE(streams.out.empty() && streams.err.empty());

        fake::reset();
        Lines lines;
        sound_setMessageHandler(collect, &lines);
        const Output handled = captured(scene.play);
        sound_setMessageHandler(nullptr, nullptr);
        close_both();
        EXPECT_EQ(handled.out + handled.err, "");
        EXPECT_EQ(joined(lines, SOUND_MESSAGE_PROGRESS), streams.out);
        EXPECT_EQ(joined(lines, SOUND_MESSAGE_ERROR, SOUND_MESSAGE_ALSA), streams.err);
        for (const auto &[level, line] : lines)
            EXPECT_EQ(line.back(), '\n') << line;
    }
}

// ALSA's own lines come at their level during the library's calls, formatted
// as alsa-lib formats them; outside the library's calls alsa-lib's handler is
// the one the thread had.
TEST_F(Fake, AlsasLinesComeDuringTheLibrarysCallsOnly) {
    Lines lines;
    sound_setMessageHandler(collect, &lines);
    fake::push("open", -ENOENT);
    sound_initPlayback("nosuch");
    sound_setMessageHandler(nullptr, nullptr);
    EXPECT_EQ(joined(lines, SOUND_MESSAGE_ALSA),
              "ALSA lib pcm.c:2666:(snd_pcm_open_noupdate) Unknown PCM nosuch\n");
    // Setting a local handler returns the one it replaces, so null here means the library left
    // none of its own on this thread.
    EXPECT_EQ(snd_lib_error_set_local(nullptr), nullptr);
}

// alsa-lib asserts on a null buffer and ends the process: the library
// refuses one first, with no device call, and a null name buffer gets nothing.
TEST_F(Fake, NullBuffersAreRefusedBeforeAnyDeviceCall) {
    open_playback();
    open_record();
    Output o = captured([] {
        EXPECT_EQ(sound_outputData(nullptr, 100), 0);
        EXPECT_EQ(sound_inputData(nullptr, 100), 0);
        // With no frames to move, the null pointer doesn't matter: the call succeeds and adds no
        // line to the two expected below.
        EXPECT_EQ(sound_outputData(nullptr, 0), 1);
        EXPECT_EQ(sound_inputData(nullptr, -1), 1);
        sound_getPlaybackDeviceName(nullptr, 0);
        sound_getRecordDeviceName(nullptr, 1);
    });
    EXPECT_EQ(o.err, "write to audio interface failed (-14) (Bad address)\n"
                     "read from audio interface failed (-14) (Bad address)\n");
    // The open helpers clear the call log, so this covers just the calls in the block above.
    EXPECT_TRUE(fake::alsa.calls.empty());
    sound_exitPlayback();
    o = captured([] { EXPECT_EQ(sound_outputData(nullptr, 100), 0); });
    EXPECT_EQ(o.err, "");  // closed: silent, as ever
}

// Lines at the length where formatting moves from a buffer on the stack to
// one of their own, 511 to 513 bytes with the newline, come whole.
TEST_F(Fake, LinesAroundTheStackBuffersLengthComeWhole) {
    const std::string fixed = "opening device '' for playback\n";
    for (const size_t length : {511u, 512u, 513u}) {
        SCOPED_TRACE(length);
        const std::string name(length - fixed.size(), 'x');
        Output o = captured([&] { sound_initPlayback(name.c_str()); });
        EXPECT_EQ(o.out, "opening device '" + name + "' for playback\n");
        EXPECT_EQ(o.out.size(), length);
        sound_exitPlayback();
    }
}
