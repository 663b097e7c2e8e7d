// The built library through ALSA's default device, routed to the private
// PulseAudio server that the test fixture starts (null sink, its monitor as
// the default source).
#include "alsaaudio.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned long kRate = 48000;

std::vector<int16_t> tone(double hz, long frames, double amplitude) {
    std::vector<int16_t> samples(static_cast<size_t>(frames) * 2);
    for (long i = 0; i < frames; ++i)
        samples[2 * i] = samples[2 * i + 1] =
            static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * i / kRate));
    return samples;
}

// The power of one frequency in the left channel, as a Goertzel filter sees it,
// scaled to the mean square of a sine of that amplitude.
double power_at(const std::vector<int16_t> &stereo, double hz) {
    const size_t n = stereo.size() / 2;
    const double coeff = 2 * std::cos(2 * M_PI * hz / kRate);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
        double s = stereo[2 * i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return (s1 * s1 + s2 * s2 - coeff * s1 * s2) * 2 / (double(n) * n);
}

bool pactl(const std::string &args) {
    return std::system(("pactl " + args + " >/dev/null").c_str()) == 0;
}

class Pulse : public testing::Test {
protected:
    void TearDown() override {
        sound_exitPlayback();
        sound_exitRecord();
    }
};

}  // namespace

TEST_F(Pulse, PreparationOnTheServersDeviceIsReady) {
    testing::internal::CaptureStdout();
    ASSERT_EQ(sound_initPlayback("default"), 1);
    ASSERT_EQ(sound_setupPlaybackDevice(kRate, 16, 2), 1);
    EXPECT_EQ(sound_play(), 1);
    ASSERT_EQ(sound_initRecord("default"), 1);
    ASSERT_EQ(sound_setupRecordDevice(kRate, 16, 2), 1);
    EXPECT_EQ(sound_record(), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("playback audio interface ready for use\n"), std::string::npos) << out;
    EXPECT_NE(out.find("record audio interface ready for use\n"), std::string::npos) << out;
}

// One thread plays a tone while another captures the sink's monitor.
TEST_F(Pulse, LoopbackCarriesTheTone) {
    ASSERT_EQ(sound_initPlayback("default"), 1);
    ASSERT_EQ(sound_setupPlaybackDevice(kRate, 16, 2), 1);
    ASSERT_EQ(sound_initRecord("default"), 1);
    ASSERT_EQ(sound_setupRecordDevice(kRate, 16, 2), 1);

    const double amplitude = 8000;
    const auto played = tone(1000, 4 * kRate, amplitude);
    sound_bool play_ok = 0;
    std::thread player([&] {
        play_ok = sound_outputData(reinterpret_cast<const unsigned char *>(played.data()),
                                   static_cast<long>(played.size() / 2));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<int16_t> heard(2 * kRate * 2);
    EXPECT_EQ(sound_inputData(reinterpret_cast<unsigned char *>(heard.data()),
                              static_cast<long>(heard.size() / 2)), 1);
    player.join();
    EXPECT_EQ(play_ok, 1);

    const double sine_power = amplitude * amplitude / 2;
    const double at_tone = power_at(heard, 1000);
    EXPECT_GT(at_tone, 0.25 * sine_power) << "the tone is missing or far too quiet";
    EXPECT_LT(at_tone, 2.0 * sine_power) << "the tone is far too loud";
    EXPECT_LT(power_at(heard, 1500), 0.01 * at_tone);
    EXPECT_LT(power_at(heard, 700), 0.01 * at_tone);
}

// A suspended sink stops taking frames without any error: the writer gives up
// after its time-out, and plays again once the sink is back.
TEST_F(Pulse, SuspendedSinkTimesOutAndPlaysAgainAfterResume) {
    ASSERT_EQ(sound_initPlayback("default"), 1);
    ASSERT_EQ(sound_setupPlaybackDevice(kRate, 16, 2), 1);
    const auto sound = tone(440, 6 * kRate, 4000);
    const auto *frames = reinterpret_cast<const unsigned char *>(sound.data());

    std::thread suspender([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_TRUE(pactl("suspend-sink alsaaudio_null 1"));
    });
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    sound_bool ok = sound_outputData(frames, 6 * kRate);
    const auto took = std::chrono::steady_clock::now() - start;
    std::string err = testing::internal::GetCapturedStderr();
    suspender.join();
    ASSERT_TRUE(pactl("suspend-sink alsaaudio_null 0"));

    EXPECT_EQ(ok, 0);
    EXPECT_EQ(err, "timed out waiting for room in playback audio interface\n");
    EXPECT_LT(took, std::chrono::seconds(4));
    EXPECT_EQ(sound_outputData(frames, kRate / 2), 1);
}

namespace {

// A server of the test's own, so that killing it leaves the shared one alone.
class DoomedServer : public Pulse {
protected:
    void SetUp() override {
        dir_ = testing::TempDir() + "alsaaudio-doomed-" + std::to_string(getpid());
        ASSERT_EQ(std::system((script() + " start " + dir_).c_str()), 0);
        const char *old = std::getenv("PULSE_SERVER");
        old_server_ = old ? old : "";
        setenv("PULSE_SERVER", ("unix:" + dir_ + "/native").c_str(), 1);
    }
    void TearDown() override {
        Pulse::TearDown();
        setenv("PULSE_SERVER", old_server_.c_str(), 1);
        std::system((script() + " stop " + dir_ + " >/dev/null 2>&1").c_str());
    }
    // Runs a transfer while the server is killed outright half a second in, as
    // a crash would; the transfer must end with 0 in bounded time.
    void transfer_through_kill(const std::function<sound_bool()> &transfer) {
        std::thread killer([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            std::system(("kill -9 $(cat " + dir_ + "/pid)").c_str());
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(transfer(), 0);
        const auto took = std::chrono::steady_clock::now() - start;
        killer.join();
        EXPECT_LT(took, std::chrono::seconds(3));
    }
    static std::string script() { return ALSAAUDIO_SERVER_SCRIPT; }
    std::string dir_, old_server_;
};

}  // namespace

TEST_F(DoomedServer, PlaybackEndsWhenTheServerDies) {
    ASSERT_EQ(sound_initPlayback("pulse"), 1);
    ASSERT_EQ(sound_setupPlaybackDevice(kRate, 16, 2), 1);
    const auto sound = tone(440, 5 * kRate, 4000);
    const auto *frames = reinterpret_cast<const unsigned char *>(sound.data());
    testing::internal::CaptureStderr();
    transfer_through_kill([&] { return sound_outputData(frames, 5 * kRate); });
    // Every later call fails at once and cleanly.
    EXPECT_EQ(sound_outputData(frames, kRate), 0);
    EXPECT_EQ(sound_play(), 0);
    // The plugin reports a lost server as an underrun that no prepare repairs.
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot recover playback audio interface from underrun (Broken pipe)\n"),
              std::string::npos) << err;
}

TEST_F(DoomedServer, CaptureEndsWhenTheServerDies) {
    ASSERT_EQ(sound_initRecord("pulse"), 1);
    ASSERT_EQ(sound_setupRecordDevice(kRate, 16, 2), 1);
    std::vector<int16_t> heard(5 * kRate * 2);
    auto *frames = reinterpret_cast<unsigned char *>(heard.data());
    testing::internal::CaptureStderr();
    transfer_through_kill([&] { return sound_inputData(frames, 5 * kRate); });
    EXPECT_EQ(sound_inputData(frames, kRate), 0);
    EXPECT_EQ(sound_record(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("read from audio interface failed 16 times in a row. giving up\n"),
              std::string::npos) << err;
}
