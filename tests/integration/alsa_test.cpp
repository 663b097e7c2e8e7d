// SPDX-License-Identifier: MIT
// The built library on the real libasound, with ALSA's null PCM and the
// project's file PCMs.
#include "../capture.h"
#include "files.h"
#include "alsaaudio.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Bytes that differ from one frame to the next and never repeat in step with
// a chunk.
std::vector<unsigned char> pattern(size_t bytes) {
    std::vector<unsigned char> data(bytes);
    for (size_t i = 0; i < bytes; ++i)
        data[i] = static_cast<unsigned char>((i * 7 + i / 251) & 0xff);
    return data;
}

// The shared object's exported constants, read at run time, are the header's
// compile-time ones.
TEST(Constants, ExportedValuesAreTheCompileTimeOnes) {
    EXPECT_EQ(MAXFRAME, ALSAAUDIO_MAXFRAME);
    EXPECT_EQ(BUFFERSIZE, ALSAAUDIO_BUFFERSIZE);
    EXPECT_EQ(PERIODSIZE, ALSAAUDIO_PERIODSIZE);
}

class Alsa : public testing::Test {
protected:
    void TearDown() override {
        captured([] {
            sound_exitPlayback();
            sound_exitRecord();
        });
    }
};

}  // namespace

TEST_F(Alsa, NullDeviceOpensAndSetsUpBothDirections) {
    Output o = captured([] {
        EXPECT_EQ(sound_initPlayback("null"), 1);
        EXPECT_EQ(sound_setupPlaybackDevice(44100, 16, 2), 1);
        EXPECT_EQ(sound_play(), 1);
        EXPECT_EQ(sound_initRecord("null"), 1);
        EXPECT_EQ(sound_setupRecordDevice(8000, 8, 1), 1);
        EXPECT_EQ(sound_record(), 1);
    });
    EXPECT_EQ(o.out,
              "opening device 'null' for playback\n"
              "setting device to 44100 hz 16 bits 2 channels\n"
              "playback audio interface set up.\n"
              "playback audio interface ready for use\n"
              "opening device 'null' for record\n"
              "setting device to 8000 hz 8 bits 1 channels\n"
              "record audio interface set up.\n"
              "record audio interface ready for use\n");
    EXPECT_EQ(o.err, "");
    EXPECT_LE(sound_getPlayBufferlen(), 4096u);
    o = captured([] {
        sound_exitPlayback();
        sound_exitRecord();
    });
    EXPECT_EQ(o.out, "playback audio interface freed.\nrecord audio interface freed.\n");
}

// The null PCM's capture hands over frames without writing them: they read
// as silence, in integers and floats alike, whatever the buffer held.
TEST_F(Alsa, FramesADeviceNeverWroteReadAsSilence) {
    for (const bool floats : {false, true}) {
        std::vector<unsigned char> heard(4 * 2 * 3000, 0xa5);
        captured([&] {
            ASSERT_EQ(sound_initRecord("null"), 1);
            ASSERT_EQ(floats ? sound_setupRecordDeviceFloat(48000, 2) : sound_setupRecordDevice(48000, 32, 2), 1);
            EXPECT_EQ(sound_inputData(heard.data(), 3000), 1);
            sound_exitRecord();
        });
        EXPECT_EQ(std::count(heard.begin(), heard.end(), 0), static_cast<long>(heard.size())) << floats;
    }
}

TEST_F(Alsa, UnknownDeviceFailsWithAlsasText) {
    Output o = captured([] { EXPECT_EQ(sound_initRecord("alsaaudio_no_such_pcm"), 0); });
    EXPECT_EQ(o.out, "opening device 'alsaaudio_no_such_pcm' for record\n");
    // ALSA writes lines of its own before the library's.
    const std::string line =
        "cannot open audio device 'alsaaudio_no_such_pcm' for record (No such file or directory)\n";
    ASSERT_GE(o.err.size(), line.size());
    EXPECT_EQ(o.err.substr(o.err.size() - line.size()), line);
    EXPECT_EQ(sound_record(), 0);
}

TEST_F(Alsa, ChannelCountTheDeviceCannotDoFailsAtThatStep) {
    Output o = captured([] {
        ASSERT_EQ(sound_initPlayback("alsaaudio_stereo"), 1);
        EXPECT_EQ(sound_setupPlaybackDevice(48000, 16, 3), 0);
        EXPECT_EQ(sound_setupPlaybackDevice(48000, 16, 2), 1);
    });
    EXPECT_EQ(o.err, "cannot set channel count (Invalid argument)\n"
                     "cannot setup playback device. error occurred\n");
}

struct PlayCase {
    unsigned long bits, channels;
    std::vector<long> calls;  // frames per sound_outputData call
};

TEST_F(Alsa, PlayedFramesReachTheFileByteForByte) {
    const PlayCase cases[] = {
        {8, 1, {1, 511, 512, 513, 3000}},
        {8, 2, {700}},
        {16, 1, {1024, 5}},
        {16, 2, {700, 1, 4096, 333}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits " << c.channels << " channels");
        const std::string path = temp_path("play.raw");
        const std::string name = "alsaaudio_file:FILE=" + path;
        const size_t frame = c.bits * c.channels / 8;
        long total = 0;
        for (long n : c.calls)
            total += n;
        const auto sound = pattern(static_cast<size_t>(total) * frame);
        Output o = captured([&] {
            ASSERT_EQ(sound_initPlayback(name.c_str()), 1);
            ASSERT_EQ(sound_setupPlaybackDevice(48000, c.bits, c.channels), 1);
            const unsigned char *at = sound.data();
            for (long n : c.calls) {
                EXPECT_EQ(sound_outputData(at, n), 1);
                at += n * frame;
            }
            // Nothing here holds a partial period back: the drain adds no
            // frame of its own.
            EXPECT_EQ(sound_drainPlayback(), 1);
            sound_exitPlayback();
        });
        EXPECT_EQ(o.err, "");
        EXPECT_TRUE(read_file(path) == sound) << "the file differs from what was played";
        unlink(path.c_str());
    }
}

// The left channel of 16-bit stereo: its frames from the first non-zero one
// to the last.
std::vector<int16_t> heard_left(const std::vector<unsigned char> &bytes) {
    std::vector<int16_t> left(bytes.size() / 4);
    for (size_t i = 0; i < left.size(); ++i)
        memcpy(&left[i], &bytes[4 * i], 2);
    size_t first = 0, last = left.size();
    while (first < last && left[first] == 0)
        ++first;
    while (last > first && left[last - 1] == 0)
        --last;
    return {left.begin() + static_cast<long>(first), left.begin() + static_cast<long>(last)};
}

// A tone's frequency: its rising passes through a quarter of its amplitude,
// once each below a quarter below zero, per second.
double frequency(const std::vector<int16_t> &samples, unsigned long rate, int amplitude) {
    size_t rises = 0, first = 0, last = 0;
    bool below = false;
    for (size_t i = 0; i < samples.size(); ++i) {
        if (samples[i] < -amplitude / 4) {
            below = true;
        } else if (below && samples[i] > amplitude / 4) {
            below = false;
            if (rises++ == 0)
                first = i;
            last = i;
        }
    }
    return rises < 3 ? 0 : double(rises - 1) * double(rate) / double(last - first);
}

// CD-rate sound on a 48 kHz-only device, through plug's rate converter,
// which converts whole periods, each to a whole number of frames: the tone
// keeps its pitch (sizes that convert exactly), the song's tail comes out
// (the converter's rest is pushed through), and the drain ends at once, also
// for a song shorter than a period; the file gets the song and no more than
// the silence that completes the converter's last period.
TEST_F(Alsa, RateConverterKeepsPitchAndTail) {
    const std::pair<unsigned long, long> songs[] = {{44100, 44100}, {44100, 30}, {8000, 8000}};
    for (const auto &[rate, frames] : songs) {
        SCOPED_TRACE(testing::Message() << frames << " frames at " << rate);
        const std::string path = temp_path("converted.raw");
        const std::string name = "alsaaudio_file48:FILE=" + path;
        std::vector<int16_t> song(static_cast<size_t>(frames) * 2);
        for (long i = 0; i < frames; ++i)
            song[2 * i] = song[2 * i + 1] = static_cast<int16_t>(8000 * sin(2 * M_PI * 1000 * i / double(rate)));
        sound_bool drained = 0;
        double took = 0;
        Output o = captured([&] {
            ASSERT_EQ(sound_initPlayback(name.c_str()), 1);
            ASSERT_EQ(sound_setupPlaybackDevice(rate, 16, 2), 1);
            EXPECT_EQ(sound_getPlaybackRate(), rate);
            EXPECT_EQ(sound_outputData(reinterpret_cast<const unsigned char *>(song.data()), frames), 1);
            timespec a, b;
            clock_gettime(CLOCK_MONOTONIC, &a);
            drained = sound_drainPlayback();
            clock_gettime(CLOCK_MONOTONIC, &b);
            took = double(b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
            sound_exitPlayback();
        });
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(drained, 1);
        EXPECT_LT(took, 1.0);
        const auto out = read_file(path);
        // All of the song, converted, and silence after it; a second of it
        // lasts a second (within the converter's filter delay) at its pitch.
        const auto converted = static_cast<size_t>(frames * 48000 / static_cast<long>(rate));
        EXPECT_GE(out.size() / 4, converted);
        EXPECT_LE(out.size() / 4, converted + 48000 * 5 / 1000);
        if (frames == static_cast<long>(rate)) {
            const auto tone = heard_left(out);
            EXPECT_NEAR(static_cast<double>(tone.size()), 48000.0, 100.0);
            EXPECT_NEAR(frequency(tone, 48000, 8000), 1000.0, 1.0);
        }
        unlink(path.c_str());
    }
}

// Float samples made safe and converted the same on every device: behind
// plug's own converter to S16_LE (which would wrap 1.5 and turn NaN into
// -32768), behind linear (no floats there: the library converts), and on a
// device that takes floats, which gets the very bits, less the NaN made 0.
TEST_F(Alsa, FloatSamplesAreMadeSafeAndConvertedTheSameEverywhere) {
    const float kInf = std::numeric_limits<float>::infinity();
    struct Sample {
        float in;
        int16_t at_16;
        float as_float;
    };
    const Sample samples[] = {
        {0.5f, 16384, 0.5f},       {1.0f, 32767, 1.0f},        {1.5f, 32767, 1.0f},
        {-1.0f, -32768, -1.0f},    {-1.5f, -32768, -1.0f},     {std::nanf(""), 0, 0.0f},
        {kInf, 32767, 1.0f},       {-kInf, -32768, -1.0f},     {1.0f / 32768, 1, 1.0f / 32768},
        {-1.0f / 32768, -1, -1.0f / 32768}, {0.25f, 8192, 0.25f}, {-0.5f, -16384, -0.5f},
    };
    const size_t n = sizeof samples / sizeof samples[0];
    std::vector<float> frames;
    for (const auto &s : samples)
        frames.insert(frames.end(), {s.in, s.in});
    for (const char *device : {"alsaaudio_file16", "alsaaudio_linear16", "alsaaudio_file"}) {
        SCOPED_TRACE(device);
        const std::string path = temp_path("float.raw");
        const std::string name = std::string(device) + ":FILE=" + path;
        Output o = captured([&] {
            ASSERT_EQ(sound_initPlayback(name.c_str()), 1);
            ASSERT_EQ(sound_setupPlaybackDeviceFloat(48000, 2), 1);
            EXPECT_EQ(sound_outputData(reinterpret_cast<const unsigned char *>(frames.data()),
                                       static_cast<long>(n)), 1);
            EXPECT_EQ(sound_drainPlayback(), 1);
            sound_exitPlayback();
        });
        EXPECT_EQ(o.out, "opening device '" + name + "' for playback\n"
                         "setting device to 48000 hz 32 bits 2 channels\n"
                         "playback audio interface set up.\n"
                         "playback audio interface freed.\n");
        const auto out = read_file(path);
        const bool floats = std::string(device) == "alsaaudio_file";
        ASSERT_EQ(out.size(), n * 2 * (floats ? 4 : 2));
        for (size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(samples[i].in);
            if (floats) {
                float got;
                std::memcpy(&got, out.data() + i * 8, 4);
                EXPECT_EQ(got, samples[i].as_float);
            } else {
                int16_t got;
                std::memcpy(&got, out.data() + i * 4, 2);
                EXPECT_EQ(got, samples[i].at_16);
            }
        }
        unlink(path.c_str());
    }
}

// Captured integers come back as floats exactly: each divided by 2^15.
TEST_F(Alsa, CapturedIntegersReadBackAsFloats) {
    const int16_t values[] = {16384, 32767, -32768, 1, -1, 0};
    const std::string path = temp_path("capture16.raw");
    {
        std::ofstream in(path, std::ios::binary);
        for (const int16_t v : values)
            for (int channel = 0; channel < 2; ++channel)
                in.write(reinterpret_cast<const char *>(&v), sizeof v);
    }
    std::vector<float> got(2 * 6);
    const std::string name = "alsaaudio_infile16:INFILE=" + path;
    Output o = captured([&] {
        ASSERT_EQ(sound_initRecord(name.c_str()), 1);
        ASSERT_EQ(sound_setupRecordDeviceFloat(48000, 2), 1);
        EXPECT_EQ(sound_inputData(reinterpret_cast<unsigned char *>(got.data()), 6), 1);
        sound_exitRecord();
    });
    EXPECT_EQ(o.err, "");
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(got[2 * i], values[i] / 32768.0f);
        EXPECT_EQ(got[2 * i + 1], values[i] / 32768.0f);
    }
    unlink(path.c_str());
}

TEST_F(Alsa, CapturedFramesComeFromTheInfileByteForByte) {
    const std::string path = temp_path("capture.raw");
    const auto sound = pattern(3000 * 4);
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(sound.data()),
                  static_cast<std::streamsize>(sound.size()));
    }
    const std::string name = "alsaaudio_infile:INFILE=" + path;
    std::vector<unsigned char> got(sound.size());
    Output o = captured([&] {
        ASSERT_EQ(sound_initRecord(name.c_str()), 1);
        ASSERT_EQ(sound_setupRecordDevice(48000, 16, 2), 1);
        EXPECT_EQ(sound_inputData(got.data(), 700), 1);
        EXPECT_EQ(sound_inputData(got.data() + 700 * 4, 2300), 1);
    });
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(got == sound) << "the captured frames differ from the infile";
    unlink(path.c_str());
}

namespace {

using Lines = std::vector<std::pair<int, std::string>>;

void collect(void *user, int level, const char *line) {
    static_cast<Lines *>(user)->emplace_back(level, line);
}

}  // namespace

// Through a handler, a failed open's lines and alsa-lib's own come at their
// levels, alsa-lib's formatted as alsa-lib formats them, and nothing reaches
// the streams; alsa-lib's lines from the client's own call stay on standard
// error; with the handler gone, the streams get everything again.
TEST_F(Alsa, HandlerGetsAlsasOwnLinesDuringTheLibrarysCallsOnly) {
    Lines lines;
    sound_setMessageHandler(collect, &lines);
    Output o = captured([] {
        EXPECT_EQ(sound_initPlayback("alsaaudio_no_such_pcm"), 0);
        snd_pcm_t *pcm = nullptr;
        EXPECT_LT(snd_pcm_open(&pcm, "alsaaudio_clients_own", SND_PCM_STREAM_PLAYBACK, 0), 0);
    });
    sound_setMessageHandler(nullptr, nullptr);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("ALSA lib "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("alsaaudio_clients_own"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("alsaaudio_no_such_pcm"), std::string::npos) << o.err;
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(),
              std::make_pair(SOUND_MESSAGE_PROGRESS,
                             std::string("opening device 'alsaaudio_no_such_pcm' for playback\n")));
    EXPECT_EQ(lines.back(),
              std::make_pair(SOUND_MESSAGE_ERROR,
                             std::string("cannot open audio device 'alsaaudio_no_such_pcm' for "
                                         "playback(No such file or directory)\n")));
    size_t alsa = 0;
    for (const auto &[level, line] : lines) {
        if (level != SOUND_MESSAGE_ALSA)
            continue;
        ++alsa;
        EXPECT_EQ(line.rfind("ALSA lib ", 0), 0u) << line;
        EXPECT_NE(line.find(":("), std::string::npos) << line;
        EXPECT_EQ(line.back(), '\n') << line;
        EXPECT_EQ(line.find("alsaaudio_clients_own"), std::string::npos) << line;
    }
    EXPECT_GE(alsa, 1u);

    o = captured([] { EXPECT_EQ(sound_initPlayback("alsaaudio_no_such_pcm"), 0); });
    EXPECT_EQ(o.out, "opening device 'alsaaudio_no_such_pcm' for playback\n");
    EXPECT_EQ(o.err.rfind("ALSA lib ", 0), 0u) << o.err;
}

// The device list on the real libasound, with PCMs of the test's own: one
// hinted (its description listed), one hinted as output only, one hinted
// with show off, and a file PCM whose file is a FIFO
// with no reader, whose open would block for good: the list opens nothing.
TEST_F(Alsa, DeviceListShowsHintedPcmsAndOpensNone) {
    const std::string fifo = temp_path("list.fifo");
    const std::string conf = temp_path("list.conf");
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(conf) << "pcm.alsaaudio_hinted { type null hint { show on description \"A hinted device\" } }\n"
                           "pcm.alsaaudio_speakers { type null hint { show on description \"Speakers only|IOIDOutput\" } }\n"
                           "pcm.alsaaudio_hidden { type null hint { show off description \"Hidden\" } }\n"
                           "pcm.alsaaudio_fifo { type file slave.pcm null file \""
                        << fifo << "\" format raw hint { show on description \"A FIFO\" } }\n";
    setenv("ALSA_CONFIG_PATH", (std::string(getenv("ALSA_CONFIG_PATH")) + ":" + conf).c_str(), 1);
    snd_config_update_free_global();
    const bool pulse = access("/usr/share/alsa/alsa.conf.d/pulse.conf", F_OK) == 0;
    for (const bool playback : {true, false}) {
        SCOPED_TRACE(playback ? "playback" : "capture");
        const auto start = std::chrono::steady_clock::now();
        const unsigned long n = playback ? sound_listPlaybackDevices() : sound_listRecordDevices();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        std::vector<std::pair<std::string, std::string>> entries;
        for (unsigned long i = 0; i < n; ++i) {
            char name[256], description[256];
            (playback ? sound_getListedPlaybackDeviceName : sound_getListedRecordDeviceName)(i, name, sizeof name);
            (playback ? sound_getListedPlaybackDeviceDescription : sound_getListedRecordDeviceDescription)(
                i, description, sizeof description);
            entries.push_back({name, description});
        }
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries[0].first, "default");
        const auto has = [&](const std::string &name) {
            for (const auto &e : entries)
                if (e.first == name)
                    return true;
            return false;
        };
        const auto description = [&](const std::string &name) {
            for (const auto &e : entries)
                if (e.first == name)
                    return e.second;
            return std::string("(not listed)");
        };
        EXPECT_EQ(description("alsaaudio_hinted"), "A hinted device");
        EXPECT_EQ(description("alsaaudio_fifo"), "A FIFO");
        EXPECT_EQ(has("alsaaudio_speakers"), playback);
        EXPECT_FALSE(has("alsaaudio_hidden"));
        EXPECT_FALSE(has("null"));
        EXPECT_FALSE(has("speexrate"));
        EXPECT_EQ(has("pulse"), pulse);
        for (const auto &e : entries) {
            EXPECT_EQ(e.first.find(':'), e.first.rfind("plughw:", 0) == 0 ? 6u : std::string::npos) << e.first;
            EXPECT_EQ(e.second.find('\n'), std::string::npos) << e.second;
        }
    }
    unlink(fifo.c_str());
    unlink(conf.c_str());
}
