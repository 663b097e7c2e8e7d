// SPDX-License-Identifier: MIT
// The C++ header on the real libasound: the project's file PCMs, and a
// private sound server where one is given.
#include "../capture.h"
#include "files.h"
#include "alsaaudio.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::int16_t> ramp(std::size_t samples) {
    std::vector<std::int16_t> data(samples);
    for (std::size_t i = 0; i < samples; ++i)
        data[i] = std::int16_t(i * 37 - 20000);
    return data;
}

}  // namespace

// What is written reaches the file, and what a file holds is read back,
// both streams open at once; the library's progress lines go to standard
// output as the C interface writes them, and nothing to standard error.
TEST(Cxx, FramesGoThroughTheFileDevicesBothWays) {
    const std::string out_path = temp_path("out.raw"), in_path = temp_path("in.raw");
    const std::vector<std::int16_t> samples = ramp(2 * 3000);
    {
        std::ofstream in(in_path, std::ios::binary);
        in.write(reinterpret_cast<const char *>(samples.data()), std::streamsize(samples.size() * 2));
    }
    std::vector<std::int16_t> got(samples.size());
    Output o = captured([&] {
        alsaaudio::Playback out("alsaaudio_file:" + out_path, 48000, 2, 16);
        alsaaudio::Record in("alsaaudio_infile:" + in_path, 48000, 2, 16);
        EXPECT_EQ(out.rate(), 48000u);
        EXPECT_EQ(out.frame_bytes(), 4u);
        EXPECT_GT(out.buffer_size(), 0u);
        EXPECT_GT(in.period_size(), 0u);
        out.write(samples);
        out.drain();
        EXPECT_EQ(out.underruns(), 0u);
        in.read(got.data(), got.size() / 2);
        EXPECT_EQ(in.overruns(), 0u);
    });
    EXPECT_EQ(o.out, "opening device 'alsaaudio_file:" + out_path + "' for playback\n"
                     "setting device to 48000 hz 16 bits 2 channels\nplayback audio interface set up.\n"
                     "opening device 'alsaaudio_infile:" + in_path + "' for record\n"
                     "setting device to 48000 hz 16 bits 2 channels\nrecord audio interface set up.\n"
                     "record audio interface freed.\nplayback audio interface freed.\n");
    EXPECT_EQ(o.err, "");
    const auto *bytes = reinterpret_cast<const unsigned char *>(samples.data());
    EXPECT_EQ(read_file(out_path), std::vector<unsigned char>(bytes, bytes + samples.size() * 2));
    EXPECT_EQ(got, samples);
    unlink(out_path.c_str());
    unlink(in_path.c_str());
}

// A stream opened for floats takes and gives floats, vectors too, and
// refuses integers: to a device of 16-bit samples they go made safe and
// converted; from one they come back divided by 2^15.
TEST(Cxx, FloatStreamsWriteAndReadFloats) {
    const std::string out_path = temp_path("float16.raw"), in_path = temp_path("in16.raw");
    const std::vector<float> samples = {0.5f, -1.0f, 1.5f, 0.25f};
    const std::vector<std::int16_t> as_16 = {16384, -32768, 32767, 8192};
    {
        std::ofstream in(in_path, std::ios::binary);
        in.write(reinterpret_cast<const char *>(as_16.data()), std::streamsize(as_16.size() * 2));
    }
    std::vector<float> got(4);
    captured([&] {
        alsaaudio::Playback out("alsaaudio_file16:" + out_path, 48000, 2, alsaaudio::float32);
        EXPECT_TRUE(out.is_float());
        EXPECT_EQ(out.frame_bytes(), 8u);
        out.write(samples);
        const std::int16_t ints[2] = {};
        EXPECT_THROW(out.write(ints, 1), alsaaudio::Error);
        out.drain();
        alsaaudio::Record in("alsaaudio_infile16:" + in_path, 48000, 2, alsaaudio::float32);
        in.read(got);
        EXPECT_EQ(in.channel_positions(),
                  (std::vector<unsigned long>{SOUND_CHANNEL_FL, SOUND_CHANNEL_FR}));
    });
    std::vector<std::int16_t> written(4);
    const auto bytes = read_file(out_path);
    ASSERT_EQ(bytes.size(), 8u);
    std::memcpy(written.data(), bytes.data(), 8);
    EXPECT_EQ(written, as_16);
    EXPECT_EQ(got, (std::vector<float>{0.5f, -1.0f, 32767 / 32768.0f, 0.25f}));
    unlink(out_path.c_str());
    unlink(in_path.c_str());
}

// Each stream reads where its own direction's sound is: a playback stream
// alone knows its delay and, drained, that all it wrote was heard; a capture
// stream alone knows its own delay.
TEST(Cxx, PositionAndDelayReadTheirOwnDirection) {
    const std::string out_path = temp_path("pos.raw");
    Output o = captured([&] {
        {
            alsaaudio::Playback out("alsaaudio_file:" + out_path, 48000, 2, 16);
            EXPECT_EQ(out.position().frames, 0u);
            out.write(ramp(2 * 3000));
            out.drain();
            const auto before = std::chrono::steady_clock::now();
            const alsaaudio::Position heard = out.position();
            EXPECT_EQ(heard.frames, 3000u);
            EXPECT_LE(heard.at, std::chrono::steady_clock::now());
            EXPECT_GE(heard.at, before);
            EXPECT_EQ(out.delay(), std::optional<std::uint64_t>(0));
            out.close();
            EXPECT_FALSE(out.delay().has_value());
            EXPECT_THROW(out.position(), alsaaudio::Error);
        }
        alsaaudio::Record in("alsaaudio_infile:" + out_path, 48000, 2, 16);
        EXPECT_TRUE(in.delay().has_value());
    });
    EXPECT_EQ(o.err, "");
    unlink(out_path.c_str());
}

// Each stream's getters read its own direction, both open at once; names
// that are not ASCII (UTF-8, as ALSA's configuration has them) open and list.
TEST(Cxx, EachStreamReadsItsOwnDirection) {
    captured([] {
        alsaaudio::set_playback_buffer_time(200000, 50000);
        alsaaudio::Playback out("null", 44100, 2, 16);
        alsaaudio::set_playback_buffer_time(0, 0);
        alsaaudio::Record in("alsaaudio_k\xc3\xbc" "che", 8000, 1, 16);
        EXPECT_EQ(out.rate(), 44100u);
        EXPECT_EQ(in.rate(), 8000u);
        EXPECT_EQ(out.buffer_size(), 8820u);
        EXPECT_EQ(in.buffer_size(), 2048u);
        EXPECT_EQ(in.period_size(), 64u);
        EXPECT_EQ(in.overruns(), 0u);
        out.close();
        EXPECT_TRUE(in.delay().has_value());  // with playback closed
        EXPECT_FALSE(out.delay().has_value());
    });
    bool listed = false;
    for (const auto &d : alsaaudio::record_devices())
        listed |= d.name == "alsaaudio_k\xc3\xbc" "che" && d.description == "K\xc3\xbc" "che: Lautsprecher";
    EXPECT_TRUE(listed);
}

// Failures throw with the library's own lines, which the library has also
// written to standard error as ever (the header silences nothing), and leave
// the direction free.
TEST(Cxx, FailuresThrowTheLibrarysLines) {
    struct Case {
        const char *what;
        std::function<void()> call;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a device that is not there",
         [] { alsaaudio::Playback("alsaaudio_no_such_device", 48000, 2, 16); },
         "cannot open audio device 'alsaaudio_no_such_device' for playback(No such file or directory)"},
        {"a width the library refuses",
         [] { alsaaudio::Record("null", 48000, 2, 12); },
         "cannot set sample format (Invalid argument)\ncannot setup record device. error occurred"},
        {"a channel count the device refuses",
         [] { alsaaudio::Playback("alsaaudio_stereo", 48000, 3, 16); },
         "cannot set channel count (Invalid argument)\ncannot setup playback device. error occurred"},
        {"samples of the wrong size",
         [] {
             alsaaudio::Playback out("null", 48000, 2, 32);
             const std::int16_t samples[4] = {};
             out.write(samples, 2);
         },
         "write: samples of 2 bytes for a stream of 32 bits"},
        {"a vector of no whole frames",
         [] {
             alsaaudio::Playback out("null", 48000, 2, 16);
             out.write(std::vector<std::int16_t>(3));
         },
         "write: 6 bytes are no whole number of frames of 4 bytes"},
        {"a second stream of one direction",
         [] {
             alsaaudio::Record first("null", 48000, 1, 16);
             alsaaudio::Record second("null", 48000, 1, 16);
         },
         "a capture stream is open already: close it first"},
        {"a write after close",
         [] {
             alsaaudio::Playback out("null", 48000, 1, 8);
             out.close();
             const std::int8_t sample = 0;
             out.write(&sample, 1);
         },
         "write: the stream is closed"},
        {"a buffer shorter than two periods",
         [] { alsaaudio::set_playback_buffer_time(10000, 10000); },
         "cannot choose a buffer of 10000 us with periods of 10000 us: it holds two periods at least and 10 s at most"},
        {"a reconnect wait past ten minutes",
         [] { alsaaudio::set_record_reconnect(600001); },
         "cannot wait 600001 ms for a sound server to come back: 600000 at most"},
    };
    for (const Case &c : cases) {
        std::string message = "nothing thrown";
        Output o = captured([&] {
            try {
                c.call();
            } catch (const alsaaudio::Error &e) {
                message = e.what();
            }
        });
        EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
        const bool libraries = message.find("cannot ") == 0 || message.find("ALSA lib") == 0;
        EXPECT_EQ(o.err.find(message) != std::string::npos, libraries) << c.what << ": " << o.err;
        // The direction is free again.
        EXPECT_NO_THROW((alsaaudio::Playback("null", 48000, 1, 16), alsaaudio::Record("null", 48000, 1, 16)))
            << c.what;
    }
}

// A moved stream is one stream: the moved-from object closes nothing, and the
// direction is free once the last owner is gone.
TEST(Cxx, StreamsMoveAndCloseOnce) {
    std::vector<alsaaudio::Playback> streams;
    streams.emplace_back("null", 48000, 2, 16);
    alsaaudio::Playback moved = std::move(streams.back());
    streams.clear();
    ASSERT_TRUE(moved.is_open());
    const std::int16_t frame[2] = {1, 2};
    EXPECT_NO_THROW(moved.write(frame, 1));
    EXPECT_THROW(alsaaudio::Playback("null", 48000, 2, 16), alsaaudio::Error);
    {
        alsaaudio::Playback other = std::move(moved);
        moved = std::move(other);
        EXPECT_FALSE(other.is_open());
    }
    EXPECT_TRUE(moved.is_open());
    EXPECT_NO_THROW(moved.write(frame, 1));
    // Once close() has returned, a new stream of the direction opens.
    moved.close();
    alsaaudio::Playback again("null", 8000, 1, 8);
    EXPECT_EQ(again.rate(), 8000u);
    EXPECT_THROW(moved.write(frame, 1), alsaaudio::Error);
    // A move-assignment closes the stream its target held.
    const unsigned long held = sound_getPlaybackStream();
    alsaaudio::Playback holder = std::move(again);
    EXPECT_EQ(sound_getPlaybackStream(), held);
    holder = std::move(again);  // `again` holds nothing now
    EXPECT_EQ(sound_getPlaybackStream(), 0u);
    alsaaudio::Record first("null", 8000, 1, 8);
    alsaaudio::Record second = std::move(first);
    second.close();
    alsaaudio::Record third("null", 8000, 1, 8);
    first = std::move(third);  // first held nothing: third's stream stays open
    EXPECT_NE(sound_getRecordStream(), 0u);
    second = std::move(first);
    EXPECT_NE(sound_getRecordStream(), 0u);
    { alsaaudio::Record gone = std::move(second); }
    EXPECT_EQ(sound_getRecordStream(), 0u);  // the destructor closed it
}

// The header keeps no state of its own: a C part of the program that sets
// the library's handler, or opens a direction the header's stream holds,
// leaves the header's exceptions their text and its stream out of the other.
TEST(Cxx, BesideCCodeTheLibrarysStateRules) {
    std::string c_lines;
    sound_setMessageHandler([](void *user, int, const char *line) { *static_cast<std::string *>(user) += line; },
                            &c_lines);
    std::string message;
    try {
        alsaaudio::Playback("alsaaudio_no_such_device", 48000, 2, 16);
    } catch (const alsaaudio::Error &e) {
        message = e.what();
    }
    sound_setMessageHandler(nullptr, nullptr);
    EXPECT_NE(message.find("cannot open audio device 'alsaaudio_no_such_device' for playback"),
              std::string::npos) << message;
    EXPECT_NE(c_lines.find(message), std::string::npos) << c_lines;
    // Each call's lines are its own: a second failure's text holds only its own.
    try {
        alsaaudio::Record("null", 48000, 2, 12);
    } catch (const alsaaudio::Error &e) {
        message = e.what();
    }
    EXPECT_EQ(message, "cannot set sample format (Invalid argument)\ncannot setup record device. error occurred");

    captured([] {
        alsaaudio::Playback held("null", 48000, 1, 16);
        // The C interface closes the header's stream and opens another.
        sound_exitPlayback();
        ASSERT_TRUE(sound_initPlayback("null"));
        ASSERT_TRUE(sound_setupPlaybackDevice(8000, 8, 1));
        const std::int16_t sample = 0;
        try {
            held.write(&sample, 1);
            ADD_FAILURE() << "a replaced stream wrote";
        } catch (const alsaaudio::Error &e) {
            EXPECT_STREQ(e.what(), "write: the stream was replaced");
        }
        EXPECT_THROW(held.rate(), alsaaudio::Error);
        EXPECT_FALSE(held.is_open());
        EXPECT_THROW(alsaaudio::Playback("null", 48000, 1, 16), alsaaudio::Error);
        held.close();  // leaves the C side's stream open
        EXPECT_NE(sound_getPlaybackStream(), 0u);
        EXPECT_EQ(sound_getPlaybackRate(), 8000u);
        sound_exitPlayback();
    });
}

// A handler that throws ends nothing: its exception is dropped, the close
// and destructor (noexcept) run, and failures still throw their own lines.
TEST(Cxx, AHandlerThatThrowsIsDropped) {
    alsaaudio::set_message_handler([](int, const char *) { throw std::runtime_error("handler"); });
    std::string message;
    {
        alsaaudio::Playback out("null", 48000, 1, 16);
        out.close();
        alsaaudio::Record in("null", 48000, 1, 16);
        try {
            alsaaudio::Playback("alsaaudio_no_such_device", 48000, 2, 16);
        } catch (const alsaaudio::Error &e) {
            message = e.what();
        }
    }
    alsaaudio::set_message_handler(nullptr);
    EXPECT_NE(message.find("for playback(No such file or directory)"), std::string::npos) << message;
}

// A capturing handler gets every line, progress lines included, and the
// exceptions still get theirs; an empty one puts the standard streams back.
TEST(Cxx, HandlerGetsEveryLine) {
    std::vector<std::pair<int, std::string>> lines;
    alsaaudio::set_message_handler([&lines](int level, const char *line) { lines.emplace_back(level, line); });
    std::string message;
    Output o = captured([&] {
        alsaaudio::Playback("null", 44100, 2, 16).close();
        try {
            alsaaudio::Record("alsaaudio_no_such_device", 8000, 1, 8);
        } catch (const alsaaudio::Error &e) {
            message = e.what();
        }
    });
    alsaaudio::set_message_handler(nullptr);
    EXPECT_EQ(o.out + o.err, "");
    EXPECT_EQ(captured([] { alsaaudio::Playback("null", 44100, 2, 16); }).out.rfind("opening device 'null'", 0), 0u);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], std::make_pair(SOUND_MESSAGE_PROGRESS, std::string("opening device 'null' for playback\n")));
    EXPECT_EQ(lines[1].second, "setting device to 44100 hz 16 bits 2 channels\n");
    EXPECT_EQ(lines.back().first, SOUND_MESSAGE_ERROR);
    EXPECT_EQ(lines.back().second + "", "cannot open audio device 'alsaaudio_no_such_device' for record (No such file or directory)\n");
    // ALSA's own line of the call comes first.
    EXPECT_EQ(message.rfind("ALSA lib ", 0), 0u) << message;
    const std::string last = "\ncannot open audio device 'alsaaudio_no_such_device' for record (No such file or directory)";
    EXPECT_EQ(message.substr(message.size() - std::min(message.size(), last.size())), last);
}

TEST(Cxx, DeviceListStartsWithDefault) {
    for (const auto &devices : {alsaaudio::playback_devices(), alsaaudio::record_devices()}) {
        ASSERT_FALSE(devices.empty());
        EXPECT_EQ(devices[0].name, "default");
        EXPECT_FALSE(devices[0].description.empty());
    }
}

// Through the private sound server: a second of sound plays out and drains,
// and a second is captured from its monitor or source.
// A callback stream over a Playback: each block the callback fills is in the
// file in order, the stream ends after the block that says so, and an
// exception thrown in the callback ends the next one and is thrown by stop()
// on the owner's thread; the destructor of one still running aborts it.
TEST(Cxx, CallbackStreamsPlayWhatTheCallbackGives) {
    const std::string out_path = temp_path("callback.raw");
    {
        alsaaudio::Playback out("alsaaudio_file:" + out_path, 48000, 2, 16);
        std::atomic<int> calls{0};
        alsaaudio::CallbackStream stream(out, [&](const unsigned char *input, unsigned char *output,
                                                  unsigned long frames, const sound_callback_time &,
                                                  unsigned int) {
            EXPECT_EQ(input, nullptr);
            std::fill(output, output + frames * 4, static_cast<unsigned char>(++calls));
            return calls == 5 ? SOUND_CALLBACK_COMPLETE : SOUND_CALLBACK_CONTINUE;
        }, 100);
        for (int ms = 0; ms < 5000 && stream.active(); ++ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(stream.active());
        EXPECT_NO_THROW(stream.stop());
        EXPECT_EQ(calls, 5);
    }
    const auto bytes = read_file(out_path);
    ASSERT_EQ(bytes.size(), 5u * 100 * 4);
    for (size_t i = 0; i < bytes.size(); ++i)
        ASSERT_EQ(bytes[i], i / 400 + 1) << "byte " << i;

    alsaaudio::Playback out("alsaaudio_file:" + out_path, 48000, 2, 16);
    alsaaudio::CallbackStream failing(out, [](const unsigned char *, unsigned char *, unsigned long,
                                              const sound_callback_time &, unsigned int) -> int {
        throw std::runtime_error("from the callback");
    });
    for (int ms = 0; ms < 5000 && failing.active(); ++ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_THROW(
        try { failing.stop(); } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "from the callback");
            throw;
        },
        std::runtime_error);
    {
        alsaaudio::CallbackStream running(out, [](const unsigned char *, unsigned char *, unsigned long,
                                                  const sound_callback_time &, unsigned int) {
            return SOUND_CALLBACK_CONTINUE;
        });
        EXPECT_TRUE(running.active());
    }
    EXPECT_EQ(sound_isCallbackActive(SOUND_CALLBACK_PLAYBACK), 0);
    unlink(out_path.c_str());
}

TEST(CxxServer, PlaysAndCapturesThroughTheServer) {
    const char *pcm = std::getenv("ALSAAUDIO_SERVER_PCM");
    if (!pcm)
        GTEST_SKIP() << "no sound server given";
    alsaaudio::set_playback_buffer_time(100000);
    alsaaudio::Playback out(pcm, 48000, 2, 16);
    alsaaudio::set_playback_buffer_time(0, 0);
    EXPECT_EQ(out.rate(), 48000u);
    EXPECT_NEAR(double(out.buffer_size()), 4800.0, 1024.0);
    out.write(ramp(48000 * 2));
    out.drain();
    EXPECT_EQ(out.underruns(), 0u);
    alsaaudio::Record in(pcm, 48000, 1, 32);
    std::vector<std::int32_t> got(48000);
    in.read(got);
    EXPECT_EQ(in.overruns(), 0u);
    // A reader that falls behind loses frames, counted on its own side.
    usleep(500000);
    in.read(got.data(), 480);
    EXPECT_GT(in.overruns(), 0u);
    EXPECT_EQ(out.underruns(), 0u);
}

// A close from another thread ends a blocked read with an exception.
TEST(CxxServer, CloseFromAnotherThreadEndsARead) {
    const char *pcm = std::getenv("ALSAAUDIO_SERVER_PCM");
    if (!pcm)
        GTEST_SKIP() << "no sound server given";
    alsaaudio::Record in(pcm, 48000, 1, 16);
    std::vector<std::int16_t> samples(48000 * 60);
    bool threw = false;
    std::thread reader([&] {
        try {
            in.read(samples);
        } catch (const alsaaudio::Error &) {
            threw = true;
        }
    });
    usleep(200000);
    in.close();
    reader.join();
    EXPECT_TRUE(threw);
}
