// SPDX-License-Identifier: MIT
// The built library through ALSA's default device, routed to a private sound
// server that the test fixture starts: PulseAudio or PipeWire, each with a
// null sink whose monitor is the default source. The same tests run on both;
// the environment names the server's control script and directory.
#include "alsaaudio.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The buffer and period that the next setups ask the device for in place of
// the library's own, so that a real server can be given a shape of its own;
// 0 asks for what the library asks for. These stand in for libasound's own
// calls, which they then make.
static snd_pcm_uframes_t g_buffer = 0, g_period = 0;

template <typename Fn>
static Fn next_definition(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

extern "C" int snd_pcm_hw_params_set_buffer_size_near(snd_pcm_t *pcm, snd_pcm_hw_params_t *params,
                                                      snd_pcm_uframes_t *size) {
    static const auto real =
        next_definition<int (*)(snd_pcm_t *, snd_pcm_hw_params_t *, snd_pcm_uframes_t *)>(
            "snd_pcm_hw_params_set_buffer_size_near");
    if (g_buffer)
        *size = g_buffer;
    return real(pcm, params, size);
}

extern "C" int snd_pcm_hw_params_set_period_size_near(snd_pcm_t *pcm, snd_pcm_hw_params_t *params,
                                                      snd_pcm_uframes_t *size, int *dir) {
    static const auto real =
        next_definition<int (*)(snd_pcm_t *, snd_pcm_hw_params_t *, snd_pcm_uframes_t *, int *)>(
            "snd_pcm_hw_params_set_period_size_near");
    if (g_period)
        *size = g_period;
    return real(pcm, params, size, dir);
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
constexpr unsigned long kRate = 48000;

std::vector<int16_t> tone(double hz, long frames, double amplitude, unsigned long rate = kRate) {
    std::vector<int16_t> samples(static_cast<size_t>(frames) * 2);
    for (long i = 0; i < frames; ++i)
        samples[2 * i] = samples[2 * i + 1] =
            static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * i / rate));
    return samples;
}

// The power of one frequency in `n` frames of the left channel from `first`,
// as a Goertzel filter sees it, scaled to the mean square of a sine of that
// amplitude; `phase` gets the filter's phase at the last frame.
double power_at(const std::vector<int16_t> &stereo, double hz, unsigned long rate, size_t first,
                size_t n, double *phase) {
    const double w = 2 * M_PI * hz / rate, coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = first; i < first + n; ++i) {
        double s = stereo[2 * i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    if (phase)
        *phase = std::atan2(s1 * std::sin(w), s1 * std::cos(w) - s2);
    return (s1 * s1 + s2 * s2 - coeff * s1 * s2) * 2 / (double(n) * n);
}

// Where a recording holds a steady tone, in blocks of 10 ms: each block holds
// it when its power at the tone is near a sine's of that amplitude and nothing
// else is heard; between two such blocks the tone's phase goes on as the time
// between them says, unless frames were lost or added.
struct ToneMap {
    std::string blocks;  // '#' the tone, '.' silence, '?' anything else
    size_t toned = 0, first = std::string::npos, last = 0, phase_jumps = 0;

    ToneMap(const std::vector<int16_t> &stereo, double hz, double amplitude, unsigned long rate) {
        const size_t kBlock = rate / 100;
        const double sine_power = amplitude * amplitude / 2;
        const double turn = 2 * M_PI * hz * kBlock / rate;
        double last_phase = 0;
        bool after_tone = false;
        for (size_t b = 0; (b + 1) * kBlock <= stereo.size() / 2; ++b) {
            double phase;
            const double at = power_at(stereo, hz, rate, b * kBlock, kBlock, &phase);
            double energy = 0;
            for (size_t i = b * kBlock; i < (b + 1) * kBlock; ++i)
                energy += double(stereo[2 * i]) * stereo[2 * i];
            const double mean_square = energy / kBlock;
            const bool tone = at > 0.5 * sine_power && at < 2 * sine_power &&
                              mean_square < 1.25 * at;
            blocks += tone ? '#' : mean_square < 1 ? '.' : '?';
            if (tone) {
                ++toned;
                first = std::min(first, b);
                last = b;
                const double drift = std::remainder(phase - last_phase - turn, 2 * M_PI);
                if (after_tone && std::abs(drift) > 0.2)
                    ++phase_jumps;
                last_phase = phase;
            }
            after_tone = tone;
        }
    }
    // The tone's stretch, first to last block that holds it, with no gap.
    size_t span() const { return toned == 0 ? 0 : last - first + 1; }
    std::string describe() const {
        return std::to_string(toned) + " of " + std::to_string(blocks.size()) +
               " blocks of 10 ms hold the tone, " + std::to_string(phase_jumps) +
               " phase jumps; blocks: " + blocks;
    }
};

std::string env(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

// The server's control script (start, stop, env, pid, pause-sink, resume-sink).
bool control(const std::string &action, const std::string &dir) {
    return std::system((env("ALSAAUDIO_SERVER_SCRIPT") + " " + action + " " + dir + " >/dev/null")
                           .c_str()) == 0;
}

// What the control script prints for `action`, a line each.
std::vector<std::string> script_lines(const std::string &action, const std::string &dir) {
    std::vector<std::string> lines;
    FILE *out = popen((env("ALSAAUDIO_SERVER_SCRIPT") + " " + action + " " + dir).c_str(), "r");
    char line[4096];
    while (out && fgets(line, sizeof line, out)) {
        lines.emplace_back(line);
        lines.back().erase(lines.back().find_last_not_of('\n') + 1);
    }
    if (out)
        pclose(out);
    return lines;
}

// What a shell command prints, its trailing newline dropped.
std::string script_output(const std::string &command) {
    std::string text;
    FILE *out = popen(command.c_str(), "r");
    char chunk[256];
    while (out && fgets(chunk, sizeof chunk, out))
        text += chunk;
    if (out)
        pclose(out);
    text.erase(text.find_last_not_of('\n') + 1);
    return text;
}

std::string server_pid(const std::string &dir) {
    const auto lines = script_lines("pid", dir);
    return lines.empty() ? "" : std::to_string(std::atol(lines[0].c_str()));
}

struct Result {
    sound_bool ok = -1;
    Clock::duration took{};
};

// Plays and captures at once, each in a thread of its own, for `seconds`
// of sound, while `meanwhile` runs on the calling thread.
void both_directions(double seconds, Result *played, Result *captured,
                     const std::function<void()> &meanwhile, unsigned long rate = kRate) {
    const long frames = static_cast<long>(seconds * rate);
    const auto sound = tone(440, frames, 4000, rate);
    std::vector<int16_t> heard(static_cast<size_t>(frames) * 2);
    const auto start = Clock::now();
    std::thread player([&] {
        played->ok = sound_outputData(reinterpret_cast<const unsigned char *>(sound.data()), frames);
        played->took = Clock::now() - start;
    });
    std::thread recorder([&] {
        captured->ok = sound_inputData(reinterpret_cast<unsigned char *>(heard.data()), frames);
        captured->took = Clock::now() - start;
    });
    meanwhile();
    player.join();
    recorder.join();
}

void open_both(const std::string &name, unsigned long rate = kRate) {
    ASSERT_EQ(sound_initPlayback(name.c_str()), 1);
    ASSERT_EQ(sound_setupPlaybackDevice(rate, 16, 2), 1);
    ASSERT_EQ(sound_initRecord(name.c_str()), 1);
    ASSERT_EQ(sound_setupRecordDevice(rate, 16, 2), 1);
}

// One thread plays a 4 s tone while another captures 2 s of the sink's
// monitor, from half a second on. Where the tone starts in the recording is
// the server's business (its links may come a little later under load); once
// there, it must go on to the end, since it lasts longer than the recording,
// with no block missing and no phase jump: a lost or silenced frame shows as
// either.
void expect_loopback_carries_the_tone(const std::string &device, unsigned long rate) {
    open_both(device, rate);
    const double amplitude = 8000;
    const auto played = tone(1000, 4 * rate, amplitude, rate);
    sound_bool play_ok = 0;
    std::thread player([&] {
        play_ok = sound_outputData(reinterpret_cast<const unsigned char *>(played.data()),
                                   static_cast<long>(played.size() / 2));
    });
    std::this_thread::sleep_for(milliseconds(500));
    std::vector<int16_t> heard(2 * rate * 2);
    EXPECT_EQ(sound_inputData(reinterpret_cast<unsigned char *>(heard.data()),
                              static_cast<long>(heard.size() / 2)), 1);
    player.join();
    EXPECT_EQ(play_ok, 1);

    const ToneMap map(heard, 1000, amplitude, rate);
    EXPECT_GE(map.toned, map.blocks.size() / 2) << map.describe();
    EXPECT_EQ(map.toned, map.span()) << map.describe();
    EXPECT_EQ(map.last + 1, map.blocks.size()) << map.describe();
    EXPECT_EQ(map.phase_jumps, 0u) << map.describe();
}

class Server : public testing::Test {
protected:
    void SetUp() override { dir_ = env("ALSAAUDIO_SERVER_DIR"); }
    void TearDown() override {
        sound_exitPlayback();
        sound_exitRecord();
    }
    std::string dir_;
};

// On the PipeWire run, ALSA's default is PipeWire's plugin, and its pulse
// device reaches PipeWire's own PulseAudio server.
bool pipewire_pulse() {
    return env("ALSAAUDIO_SERVER_PCM") != "pulse";
}

const std::string kPlaybackTimedOut = "timed out waiting for room in playback audio interface\n";
const std::string kCaptureTimedOut = "timed out waiting for frames from record audio interface\n";

bool has(const std::string &text, const std::string &line) {
    return text.find(line) != std::string::npos;
}

}  // namespace

TEST_F(Server, PreparationOnTheServersDeviceIsReady) {
    testing::internal::CaptureStdout();
    open_both("default");
    EXPECT_EQ(sound_play(), 1);
    EXPECT_EQ(sound_record(), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(has(out, "playback audio interface ready for use\n")) << out;
    EXPECT_TRUE(has(out, "record audio interface ready for use\n")) << out;
}

TEST_F(Server, LoopbackCarriesTheTone) {
    expect_loopback_carries_the_tone("default", kRate);
}

// Float samples both ways: a tone played as floats is recorded as floats at
// its level, with its samples' peaks where they were.
TEST_F(Server, FloatToneIsHeardAtItsLevel) {
    ASSERT_EQ(sound_initPlayback("default"), 1);
    ASSERT_EQ(sound_setupPlaybackDeviceFloat(kRate, 2), 1);
    ASSERT_EQ(sound_initRecord("default"), 1);
    ASSERT_EQ(sound_setupRecordDeviceFloat(kRate, 2), 1);
    const float amplitude = 0.25f;
    std::vector<float> played(3 * kRate * 2);
    for (size_t i = 0; i < played.size() / 2; ++i)
        played[2 * i] = played[2 * i + 1] = amplitude * static_cast<float>(std::sin(2 * M_PI * 1000 * i / kRate));
    sound_bool play_ok = 0;
    std::thread player([&] {
        play_ok = sound_outputData(reinterpret_cast<const unsigned char *>(played.data()),
                                   static_cast<long>(played.size() / 2));
    });
    std::this_thread::sleep_for(milliseconds(500));
    std::vector<float> heard(kRate * 2);
    EXPECT_EQ(sound_inputData(reinterpret_cast<unsigned char *>(heard.data()), kRate), 1);
    player.join();
    EXPECT_EQ(play_ok, 1);
    // The last half second, well inside the tone.
    double sum = 0, peak = 0;
    for (size_t i = kRate / 2; i < kRate; ++i) {
        sum += double(heard[2 * i]) * heard[2 * i];
        peak = std::max(peak, std::abs(double(heard[2 * i])));
    }
    const double rms = std::sqrt(sum / (kRate / 2));
    EXPECT_NEAR(rms, amplitude / std::sqrt(2.0), 0.02) << "peak " << peak;
    EXPECT_NEAR(peak, amplitude, 0.02);
}

// A client at 44.1 kHz on a rate converter in front of the server's plugin
// through mmap emulation, whose room report lags behind the server: both
// directions keep time, with no false time-out.
TEST_F(Server, RateConvertingChainKeepsTime) {
    open_both("alsaaudio_rateconv:" + env("ALSAAUDIO_SERVER_PCM"), 44100);
    Result played, captured;
    testing::internal::CaptureStderr();
    both_directions(3, &played, &captured, [] {}, 44100);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(played.ok, 1);
    EXPECT_EQ(captured.ok, 1);
    EXPECT_LT(played.took, milliseconds(4000));
    EXPECT_LT(captured.took, milliseconds(4000));
    EXPECT_FALSE(has(err, "timed out")) << err;
}

struct Shape {
    snd_pcm_uframes_t buffer, period;
};

// Few, long periods: both directions keep up, with at most one underrun
// repair between them (a server's first request may come late).
TEST_F(Server, LongPeriodsKeepUpInBothDirections) {
    const Shape shapes[] = {{1024, 341}, {1024, 512}, {2048, 1024}};
    for (const auto &shape : shapes) {
        SCOPED_TRACE(testing::Message() << shape.buffer << "/" << shape.period);
        g_buffer = shape.buffer;
        g_period = shape.period;
        open_both("default");
        g_buffer = g_period = 0;
        Result played, captured;
        testing::internal::CaptureStderr();
        both_directions(3, &played, &captured, [] {});
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(played.ok, 1);
        EXPECT_EQ(captured.ok, 1);
        size_t repairs = 0;
        for (size_t at = 0; (at = err.find("broken pipe", at)) != std::string::npos; ++at)
            ++repairs;
        EXPECT_LE(repairs, 1u) << err;
        EXPECT_FALSE(has(err, "read from audio interface failed")) << err;
        sound_exitPlayback();
        sound_exitRecord();
    }
}

// Stops the server (or its sink) and starts it again whatever happens to the
// test meanwhile: an assertion that fails between the two must not leave the
// shared server stopped for the tests after it.
class Stopped {
public:
    Stopped(const std::function<bool()> &stop, std::function<bool()> go) : go_(std::move(go)) {
        stopped_ = stop();
    }
    ~Stopped() { resume(); }
    Stopped(const Stopped &) = delete;
    Stopped &operator=(const Stopped &) = delete;
    bool stopped() const { return stopped_; }
    bool resume() {
        if (!stopped_)
            return true;
        stopped_ = false;
        return go_();
    }

private:
    std::function<bool()> go_;
    bool stopped_ = false;
};

bool signal_server(const char *signal, const std::string &pid) {
    return !pid.empty() && std::system(("kill -" + std::string(signal) + " " + pid).c_str()) == 0;
}

// The server frozen, as SIGSTOP freezes it, until the guard resumes it.
std::unique_ptr<Stopped> frozen(const std::string &pid) {
    return std::make_unique<Stopped>([pid] { return signal_server("STOP", pid); },
                                     [pid] { return signal_server("CONT", pid); });
}

struct StallCase {
    const char *name;
    std::function<bool(const std::string &dir)> stop, go;
};

// Fails on purpose once it has frozen the server; run only by the machinery's
// own test (server_machinery.sh), which then finds the server running.
TEST_F(Server, DISABLED_FailsWithTheServerFrozen) {
    const auto server = frozen(server_pid(dir_));
    ASSERT_TRUE(server->stopped());
    FAIL() << "failing on purpose with the server frozen";
}

// A sink that stops taking frames for good, or a server that stops answering,
// gives no error: both directions end with 0 within the stall rule's four
// seconds of the stop, and work again once the server does.
TEST_F(Server, StallEndsBothDirections) {
    const StallCase cases[] = {
        {"paused sink", [](const std::string &d) { return control("pause-sink", d); },
         [](const std::string &d) { return control("resume-sink", d); }},
        {"frozen server",
         [](const std::string &d) { return signal_server("STOP", server_pid(d)); },
         [](const std::string &d) { return signal_server("CONT", server_pid(d)); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        open_both("default");
        Result played, captured;
        testing::internal::CaptureStderr();
        std::unique_ptr<Stopped> stopped;
        both_directions(10, &played, &captured, [&] {
            std::this_thread::sleep_for(milliseconds(500));
            stopped = std::make_unique<Stopped>([&] { return c.stop(dir_); }, [&] { return c.go(dir_); });
            EXPECT_TRUE(stopped->stopped());
        });
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(stopped->resume());
        EXPECT_EQ(played.ok, 0);
        EXPECT_EQ(captured.ok, 0);
        EXPECT_LT(played.took, milliseconds(4500));
        EXPECT_LT(captured.took, milliseconds(4500));
        EXPECT_TRUE(has(err, kPlaybackTimedOut)) << err;
        EXPECT_TRUE(has(err, kCaptureTimedOut)) << err;

        std::this_thread::sleep_for(milliseconds(200));
        both_directions(0.5, &played, &captured, [] {});
        EXPECT_EQ(played.ok, 1);
        EXPECT_EQ(captured.ok, 1);
        sound_exitPlayback();
        sound_exitRecord();
    }
}

// A sink that pauses for a second and a half (as one waking up does) is no
// stall: both directions go on and get all their frames.
TEST_F(Server, PausedThenResumedSinkGoesOn) {
    open_both("default");
    Result played, captured;
    testing::internal::CaptureStderr();
    both_directions(4, &played, &captured, [&] {
        std::this_thread::sleep_for(milliseconds(500));
        Stopped paused([&] { return control("pause-sink", dir_); }, [&] { return control("resume-sink", dir_); });
        EXPECT_TRUE(paused.stopped());
        std::this_thread::sleep_for(milliseconds(1500));
        EXPECT_TRUE(paused.resume());
    });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(played.ok, 1);
    EXPECT_EQ(captured.ok, 1);
    EXPECT_FALSE(has(err, "timed out")) << err;
}

// A song, the drain, the close: the sink's monitor hears all of the song,
// where a close alone would cut off what was still queued; also through a
// rate converter over mmap emulation, whose room report says nothing of what
// the server still holds.
TEST_F(Server, DrainPlaysTheSongToTheEnd) {
    std::vector<std::pair<std::string, unsigned long>> ways = {
        {"default", kRate},
        {"alsaaudio_rateconv:" + env("ALSAAUDIO_SERVER_PCM"), kRate},
        {"alsaaudio_rateconv:" + env("ALSAAUDIO_SERVER_PCM"), 44100},
    };
    // ALSA's pulse plugin to PipeWire's PulseAudio server, the desktop's
    // common path: the server takes whole quanta and holds the rest.
    if (pipewire_pulse())
        ways.push_back({"pulse", kRate});
    for (const auto &[device, rate] : ways) {
        SCOPED_TRACE(testing::Message() << device << " at " << rate << " Hz");
        // The stream is set up before the recording starts, so that the
        // server links it while nothing is heard yet.
        const bool converted = rate != kRate;
        ASSERT_EQ(sound_initPlayback(device.c_str()), 1);
        ASSERT_EQ(sound_setupPlaybackDevice(rate, 16, 2), 1);
        ASSERT_EQ(sound_initRecord("default"), 1);
        ASSERT_EQ(sound_setupRecordDevice(kRate, 16, 2), 1);
        std::vector<int16_t> heard(kRate * 3 / 2 * 2);
        sound_bool heard_ok = 0;
        std::thread recorder([&] {
            heard_ok = sound_inputData(reinterpret_cast<unsigned char *>(heard.data()),
                                       static_cast<long>(heard.size() / 2));
        });
        std::this_thread::sleep_for(milliseconds(300));
        const double amplitude = 8000;
        const long frames = static_cast<long>(rate / 2);
        const auto song = tone(1000, frames, amplitude, rate);
        testing::internal::CaptureStderr();
        EXPECT_EQ(sound_outputData(reinterpret_cast<const unsigned char *>(song.data()), frames), 1);
        const auto start = Clock::now();
        EXPECT_EQ(sound_drainPlayback(), 1);
        const auto took = Clock::now() - start;
        sound_exitPlayback();
        recorder.join();
        sound_exitRecord();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(heard_ok, 1);
        EXPECT_LT(took, milliseconds(1000));
        // PipeWire's plugin behind the converter at 44.1 kHz garbles any
        // writer's sound (a plain blocking snd_pcm_writei's too), so there
        // the drain is judged by its time and result alone.
        if (converted && env("ALSAAUDIO_SERVER_PCM") != "pulse")
            continue;
        // 50 blocks of 10 ms; the two at the song's ends may hold part of it,
        // and a rate converter converts whole periods only, so the last
        // part of one (under 1.5 ms) is never played. A tail cut off shortens
        // the tone's stretch; PipeWire's graph, settling as the new stream
        // starts, may disturb one block inside it.
        const ToneMap map(heard, 1000, amplitude, kRate);
        EXPECT_GE(map.span(), converted ? 48u : 49u) << map.describe();
        EXPECT_GE(map.toned + 1, map.span()) << map.describe();
        // The converter's interpolation drifts the phase a little.
        if (!converted) {
            EXPECT_EQ(map.phase_jumps, 0u) << map.describe();
        }
    }
}

// Songs through plug's rate converter over mmap emulation over the pulse
// plugin (to PipeWire's own PulseAudio server on its run), set up a while
// before the first: each song is heard whole, after a drain and a pause,
// and after a pause in which the stream ran dry.
TEST_F(Server, LaterSongsThroughAConverterAreHeardWhole) {
    const unsigned long rate = 44100;
    const auto song = tone(1000, rate, 8000, rate);
    for (const bool drained : {true, false}) {
        SCOPED_TRACE(drained ? "drained between" : "run dry between");
        ASSERT_EQ(sound_initRecord("default"), 1);
        ASSERT_EQ(sound_setupRecordDevice(kRate, 16, 2), 1);
        ASSERT_EQ(sound_initPlayback("alsaaudio_rateconv:pulse"), 1);
        ASSERT_EQ(sound_setupPlaybackDevice(rate, 16, 2), 1);
        std::vector<int16_t> heard(kRate * 7 / 2 * 2);
        sound_bool heard_ok = 0;
        std::thread recorder([&] {
            heard_ok = sound_inputData(reinterpret_cast<unsigned char *>(heard.data()),
                                       static_cast<long>(heard.size() / 2));
        });
        std::this_thread::sleep_for(milliseconds(300));
        const auto *frames = reinterpret_cast<const unsigned char *>(song.data());
        EXPECT_EQ(sound_outputData(frames, static_cast<long>(rate)), 1);
        if (drained) {
            EXPECT_EQ(sound_drainPlayback(), 1);
        }
        std::this_thread::sleep_for(milliseconds(500));
        EXPECT_EQ(sound_outputData(frames, static_cast<long>(rate)), 1);
        EXPECT_EQ(sound_drainPlayback(), 1);
        sound_exitPlayback();
        recorder.join();
        sound_exitRecord();
        EXPECT_EQ(heard_ok, 1);
        // Two stretches of 100 blocks of 10 ms; the blocks at a song's ends
        // may hold part of it.
        const ToneMap map(heard, 1000, 8000, kRate);
        std::vector<size_t> songs;
        for (size_t at = map.blocks.find('#'); at != std::string::npos;) {
            const size_t end = map.blocks.find_first_not_of('#', at);
            songs.push_back((end == std::string::npos ? map.blocks.size() : end) - at);
            at = end == std::string::npos ? end : map.blocks.find('#', end);
        }
        ASSERT_EQ(songs.size(), 2u) << map.describe();
        EXPECT_GE(songs[0], 98u) << map.describe();
        EXPECT_GE(songs[1], 98u) << map.describe();
    }
}

// A video clock on another thread reads the position and the delay as fast
// as it can while songs of 0.2 s are written and drained one after another
// through plug's converter over mmap emulation over the pulse plugin, which
// is set up afresh at each song's first write: the reader never crashes the
// process nor waits, each song's position ends where it was written, and the
// reader's position never goes back.
TEST_F(Server, PositionReadOnOtherThreadsWhileSongsRenewTheChain) {
    const unsigned long rate = 44100;
    const long frames = static_cast<long>(rate) / 5;
    const auto song = tone(1000, frames, 8000, rate);
    ASSERT_EQ(sound_initPlayback("alsaaudio_rateconv:pulse"), 1);
    ASSERT_EQ(sound_setupPlaybackDevice(rate, 16, 2), 1);
    std::atomic<bool> done{false};
    std::atomic<long> looks{0}, backwards{0};
    std::atomic<int64_t> slowest_ns{0};
    std::thread clock([&] {
        uint64_t last = 0;
        while (!done) {
            uint64_t position = 0, delay = 0;
            const auto start = Clock::now();
            sound_getPlaybackPosition(&position, nullptr);
            sound_getPlaybackDelay(&delay);
            const int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
            slowest_ns = std::max<int64_t>(slowest_ns, took);
            if (position < last)
                ++backwards;
            last = position;
            ++looks;
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(sound_outputData(reinterpret_cast<const unsigned char *>(song.data()), frames), 1);
        EXPECT_EQ(sound_drainPlayback(), 1);
        uint64_t position = 0;
        sound_getPlaybackPosition(&position, nullptr);
        EXPECT_EQ(position, static_cast<uint64_t>(frames) * static_cast<uint64_t>(i + 1));
    }
    done = true;
    clock.join();
    EXPECT_GT(looks, 1000);
    EXPECT_EQ(backwards, 0);
    // A look asks the device once; it never waits for a setup.
    EXPECT_LT(slowest_ns, 50 * 1000 * 1000);
}

// A callback stream's tone at 200/50 ms, recorded from the sink's monitor by
// a blocking reader: heard whole, with no gap and no phase jump, and no flag
// set; then a callback that stalls for 300 ms is told of the gap in one of its
// next three calls.
struct ToneCallback {
    std::atomic<long> phase{0};
    std::atomic<int> calls{0};
    std::atomic<int> stall_at{-1};
    std::atomic<int> flagged_at{-1};
    std::atomic<int> flags_before{0};
};

int tone_block(void *user, const unsigned char *, unsigned char *output, unsigned long frames,
               const sound_callback_time *, unsigned int flags) {
    auto *t = static_cast<ToneCallback *>(user);
    const int call = t->calls++;
    if ((flags & SOUND_CALLBACK_OUTPUT_UNDERFLOW) != 0) {
        if (t->stall_at >= 0 && call > t->stall_at && t->flagged_at < 0)
            t->flagged_at = call;
        else if (t->flagged_at < 0)
            ++t->flags_before;
    }
    auto *samples = reinterpret_cast<int16_t *>(output);
    for (unsigned long i = 0; i < frames; ++i, ++t->phase)
        samples[2 * i] = samples[2 * i + 1] =
            static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000 * static_cast<double>(t->phase) / kRate));
    if (call == t->stall_at)
        std::this_thread::sleep_for(milliseconds(300));
    return SOUND_CALLBACK_CONTINUE;
}

TEST_F(Server, CallbackStreamIsHeardWholeAndToldOfAStall) {
    ASSERT_EQ(sound_setPlaybackBufferTime(200000, 50000), 1);
    ASSERT_EQ(sound_initPlayback("default"), 1);
    ASSERT_EQ(sound_setupPlaybackDevice(kRate, 16, 2), 1);
    ASSERT_EQ(sound_setPlaybackBufferTime(0, 0), 1);
    ASSERT_EQ(sound_initRecord("default"), 1);
    ASSERT_EQ(sound_setupRecordDevice(kRate, 16, 2), 1);
    ToneCallback t;
    ASSERT_EQ(sound_startCallback(SOUND_CALLBACK_PLAYBACK, tone_block, nullptr, &t, 0), 1);
    std::this_thread::sleep_for(milliseconds(500));
    std::vector<int16_t> heard(kRate * 2);
    EXPECT_EQ(sound_inputData(reinterpret_cast<unsigned char *>(heard.data()), kRate), 1);
    // Once there (PipeWire links a new stream a little later), to the end.
    const ToneMap map(heard, 1000, 8000, kRate);
    EXPECT_GE(map.toned, map.blocks.size() * 9 / 10) << map.describe();
    EXPECT_EQ(map.toned, map.span()) << map.describe();
    EXPECT_EQ(map.last + 1, map.blocks.size()) << map.describe();
    EXPECT_EQ(map.phase_jumps, 0u) << map.describe();
    EXPECT_EQ(t.flags_before, 0);
    t.stall_at = t.calls + 2;
    for (int ms = 0; ms < 3000 && t.calls < t.stall_at + 10; ++ms)
        std::this_thread::sleep_for(milliseconds(1));
    EXPECT_GE(t.flagged_at, t.stall_at + 1);
    EXPECT_LE(t.flagged_at, t.stall_at + 3);
    EXPECT_EQ(sound_stopCallback(SOUND_CALLBACK_PLAYBACK), 1);
}

// A duplex callback stream at the library's shape plays a click every half
// second and hears the sink's monitor: where each click comes back, the
// time the stream said it was captured agrees within 10 ms with the time it
// said the click would be heard, and the clicks agree with each other within
// 4 ms. (The monitor records what the sink renders, up to the sink's latency
// before it plays it, and the pulse plugin reads the monitor's negative
// latency as none; at a chosen 200/50 ms that lead is up to a period, 50 ms.)
struct Clicks {
    long out = 0, in = 0, quiet_until = 0;
    std::vector<double> played, heard;  // ns
};

int click_block(void *user, const unsigned char *input, unsigned char *output, unsigned long frames,
                const sound_callback_time *time, unsigned int) {
    auto *c = static_cast<Clicks *>(user);
    const auto *in = reinterpret_cast<const int16_t *>(input);
    auto *out = reinterpret_cast<int16_t *>(output);
    for (unsigned long f = 0; f < frames; ++f) {
        const double after = static_cast<double>(f) * 1e9 / kRate;
        if (c->out + static_cast<long>(f) > 0 && (c->out + static_cast<long>(f)) % (kRate / 2) == 0) {
            out[2 * f] = out[2 * f + 1] = 20000;
            c->played.push_back(static_cast<double>(time->output_ns) + after);
        }
        if (in[2 * f] > 10000 && c->in + static_cast<long>(f) >= c->quiet_until) {
            c->heard.push_back(static_cast<double>(time->input_ns) + after);
            c->quiet_until = c->in + static_cast<long>(f) + kRate / 4;
        }
    }
    c->out += static_cast<long>(frames);
    c->in += static_cast<long>(frames);
    return SOUND_CALLBACK_CONTINUE;
}

TEST_F(Server, DuplexTimesAgreeWithWhatTheMonitorHears) {
    if (pipewire_pulse())
        GTEST_SKIP() << "PipeWire's reports drift by up to 13 ms at this shape: the bound is PulseAudio's";
    open_both(env("ALSAAUDIO_SERVER_PCM"));
    Clicks c;
    ASSERT_EQ(sound_startCallback(SOUND_CALLBACK_PLAYBACK | SOUND_CALLBACK_RECORD, click_block, nullptr, &c, 1024),
              1);
    std::this_thread::sleep_for(milliseconds(3700));
    ASSERT_EQ(sound_abortCallback(SOUND_CALLBACK_PLAYBACK | SOUND_CALLBACK_RECORD), 1);
    ASSERT_GE(c.heard.size(), 5u);
    double least = 1e18, most = -1e18;
    for (const double heard : c.heard) {
        double off = 1e18;
        for (const double played : c.played)
            if (std::abs(heard - played) < std::abs(off))
                off = heard - played;
        EXPECT_LT(std::abs(off), 10e6) << "a click heard " << off / 1e6 << " ms after it was played";
        least = std::min(least, off);
        most = std::max(most, off);
    }
    EXPECT_LT(most - least, 4e6) << "from " << least / 1e6 << " to " << most / 1e6 << " ms";
}

// A client that never waits (a game's or a GUI's loop) asks every 10 ms what
// it may move and moves just that: capture gets what comes in, and playback
// runs without a gap, also through plug's rate converter over mmap
// emulation, whose cheap report moves only after a transfer or a query that
// syncs.
TEST_F(Server, LoopsThatNeverWaitMoveWhatTheyAreTold) {
    const std::pair<std::string, unsigned long> ways[] = {
        {"default", kRate}, {"alsaaudio_rateconv:" + env("ALSAAUDIO_SERVER_PCM"), 44100}};
    for (const auto &[device, rate] : ways) {
        SCOPED_TRACE(device);
        open_both(device, rate);
        // Silence out, and what comes in kept apart from it (the monitor
        // would otherwise be played back into itself).
        const std::vector<int16_t> silence(rate * 2);
        std::vector<int16_t> heard(rate * 2);
        uint64_t read = 0, ready = 0;
        testing::internal::CaptureStderr();
        for (int i = 0; i < 100; ++i) {
            ASSERT_EQ(sound_getPlaybackAvailable(&ready), 1);
            ASSERT_EQ(sound_outputData(reinterpret_cast<const unsigned char *>(silence.data()),
                                       static_cast<long>(std::min<uint64_t>(ready, rate))), 1);
            ASSERT_EQ(sound_getRecordAvailable(&ready), 1);
            ASSERT_EQ(sound_inputData(reinterpret_cast<unsigned char *>(heard.data()),
                                      static_cast<long>(std::min<uint64_t>(ready, rate))), 1);
            read += ready;
            std::this_thread::sleep_for(milliseconds(10));
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(sound_getPlaybackUnderruns(), 0u);
        // A second of time went by, with the server's start and the naps' lateness.
        EXPECT_GE(read, rate / 2);
        EXPECT_LE(read, 2 * rate);
        sound_exitPlayback();
        sound_exitRecord();
    }
}

// Songs shorter than a server's quantum or a converter's period, which the
// chain would hold back for good, are played out, and the drain ends soon.
TEST_F(Server, ShortSongsDrainAtOnce) {
    std::vector<std::pair<std::string, unsigned long>> ways = {
        {"default", kRate},
        {"alsaaudio_rateconv:" + env("ALSAAUDIO_SERVER_PCM"), 44100},
    };
    if (pipewire_pulse())
        ways.push_back({"pulse", kRate});
    for (const auto &[device, rate] : ways) {
        for (const long frames : {10L, 300L}) {
            SCOPED_TRACE(testing::Message() << device << " at " << rate << " Hz, " << frames);
            ASSERT_EQ(sound_initPlayback(device.c_str()), 1);
            ASSERT_EQ(sound_setupPlaybackDevice(rate, 16, 2), 1);
            const auto song = tone(1000, frames, 4000, rate);
            testing::internal::CaptureStderr();
            EXPECT_EQ(sound_outputData(reinterpret_cast<const unsigned char *>(song.data()), frames), 1);
            const auto start = Clock::now();
            EXPECT_EQ(sound_drainPlayback(), 1);
            const auto took = Clock::now() - start;
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            EXPECT_LT(took, milliseconds(1000));
            sound_exitPlayback();
        }
    }
}

// A stop button: a close from another thread while the player or the
// recorder waits on the server ends that call with 0, no line and no touch of
// the freed handle (ThreadSanitizer and AddressSanitizer run this too).
TEST_F(Server, CloseFromOtherThreadsEndsTheWaitingCall) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        open_both("default");
        const auto sound = tone(440, 5 * kRate, 4000);
        std::vector<int16_t> heard(5 * kRate * 2);
        Result played, captured;
        testing::internal::CaptureStderr();
        both_directions(5, &played, &captured, [&] {
            std::this_thread::sleep_for(milliseconds(300 + 37 * round));
            const auto start = Clock::now();
            sound_exitPlayback();
            sound_exitRecord();
            EXPECT_LT(Clock::now() - start, milliseconds(500));
        });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(played.ok, 0);
        EXPECT_EQ(captured.ok, 0);
        EXPECT_LT(played.took, milliseconds(1500));
        EXPECT_LT(captured.took, milliseconds(1500));
    }
}

// 8-bit signed samples go through both servers, whose plugins have no S8:
// the tone the monitor hears is the tone played, with no offset of half the
// range that a sign taken wrongly would add.
// Runs its function when it goes out of scope.
class Undo {
public:
    explicit Undo(std::function<void()> f) : f_(std::move(f)) {}
    ~Undo() { f_(); }
    Undo(const Undo &) = delete;
    Undo &operator=(const Undo &) = delete;

private:
    std::function<void()> f_;
};

// A video clock reads the position every 10 ms while the song's end drains
// (the drain writes silence behind it, which the device counts and the
// position must not): the position keeps up with the clock from where it was
// when the drain began, within 30 ms, until the song's end (a getter that
// counts that silence as still to play falls 43-50 ms behind).
TEST_F(Server, PositionGoesOnWhileTheSongDrains) {
    ASSERT_EQ(sound_setPlaybackBufferTime(400000, 100000), 1);
    ASSERT_EQ(sound_initPlayback("pulse"), 1);
    ASSERT_EQ(sound_setupPlaybackDevice(kRate, 16, 2), 1);
    ASSERT_EQ(sound_setPlaybackBufferTime(0, 0), 1);
    const auto song = tone(1000, 2 * kRate, 4000);
    ASSERT_EQ(sound_outputData(reinterpret_cast<const unsigned char *>(song.data()), 2 * kRate), 1);
    std::atomic<bool> draining{true};
    double most_behind_ms = 0;
    std::thread clock([&] {
        uint64_t first = 0;
        auto first_at = Clock::now();
        for (bool begun = false; draining;) {
            uint64_t position = 0;
            sound_getPlaybackPosition(&position, nullptr);
            const auto now = Clock::now();
            if (!begun) {
                first = position;
                first_at = now;
                begun = true;
            } else if (position < 2 * kRate) {
                const double due_ms = std::chrono::duration<double, std::milli>(now - first_at).count();
                const double gone_ms = (static_cast<double>(position) - static_cast<double>(first)) * 1000 / kRate;
                most_behind_ms = std::max(most_behind_ms, due_ms - gone_ms);
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
    });
    const Undo stop_clock([&] {
        draining = false;
        if (clock.joinable())
            clock.join();
    });
    EXPECT_EQ(sound_drainPlayback(), 1);
    draining = false;
    clock.join();
    EXPECT_LE(most_behind_ms, 30.0);
}

// The drain ends when the device says the last frame has been heard, not a
// buffer and a period after the ring handed it on: a song of a second, at
// every buffer a client may choose, takes the second, the server's start
// (PipeWire's graph takes a little over 100 ms to link a new stream) and
// 150 ms more at most, where the old rule took a buffer more. The position
// then equals what was written, and nothing is queued.
TEST_F(Server, DrainEndsWhenTheLastFrameIsHeard) {
    std::vector<std::string> devices = {"default"};
    if (pipewire_pulse())
        devices.push_back("pulse");
    const std::pair<unsigned long, unsigned long> shapes[] = {
        {0, 0}, {200000, 50000}, {400000, 100000}, {1000000, 250000}};
    const auto song = tone(1000, kRate, 4000);
    for (const auto &device : devices) {
        for (const auto &[buffer_us, period_us] : shapes) {
            SCOPED_TRACE(testing::Message() << device << " at " << buffer_us << "/" << period_us);
            ASSERT_EQ(sound_setPlaybackBufferTime(buffer_us, period_us), 1);
            ASSERT_EQ(sound_initPlayback(device.c_str()), 1);
            ASSERT_EQ(sound_setupPlaybackDevice(kRate, 16, 2), 1);
            testing::internal::CaptureStderr();
            const auto start = Clock::now();
            EXPECT_EQ(sound_outputData(reinterpret_cast<const unsigned char *>(song.data()), kRate), 1);
            uint64_t heard = 0, at = 0, queued = 0;
            EXPECT_EQ(sound_getPlaybackPosition(&heard, &at), 1);
            EXPECT_LE(heard, uint64_t{kRate});
            if (sound_getPlaybackDelay(&queued) == 1) {
                EXPECT_LE(heard + queued, uint64_t{kRate});
            }
            EXPECT_EQ(sound_drainPlayback(), 1);
            const auto took = Clock::now() - start;
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            EXPECT_LT(took, milliseconds(1000 + 150 + 150));
            EXPECT_EQ(sound_getPlaybackPosition(&heard, &at), 1);
            EXPECT_EQ(heard, uint64_t{kRate});
            EXPECT_EQ(sound_getPlaybackDelay(&queued), 1);
            EXPECT_EQ(queued, 0u);
            EXPECT_EQ(sound_getPlaybackUnderruns(), 0u);
            sound_exitPlayback();
        }
    }
    sound_setPlaybackBufferTime(0, 0);
}

// Judged from the sink's monitor: the song is heard to its last frame before
// the drain drops what follows it, and the drain returns soon after that
// frame reached the monitor, not at the server's next request (PipeWire's
// pulse server asks for frames a little over a period at a time) nor a
// buffer later. PipeWire's delay report runs up to 3 ms ahead of its graph,
// which a drop on its word at once cut off this song's end. The monitor's
// clock is read from the recording's own timestamps, the earliest of them
// (a reader woken late only stamps later).
TEST_F(Server, DrainPlaysTheLastFrameAndReturnsSoonAfter) {
    std::vector<std::string> devices = {"default"};
    if (pipewire_pulse())
        devices.push_back("pulse");
    const double amplitude = 8000;
    const long frames = static_cast<long>(kRate);
    const auto song = tone(1000, frames, amplitude);
    for (const auto &device : devices) {
        for (const unsigned long buffer_us : {200000ul, 400000ul}) {
            SCOPED_TRACE(testing::Message() << device << " at " << buffer_us << "/" << buffer_us / 4);
            ASSERT_EQ(sound_setPlaybackBufferTime(buffer_us, buffer_us / 4), 1);
            ASSERT_EQ(sound_initPlayback(device.c_str()), 1);
            ASSERT_EQ(sound_setupPlaybackDevice(kRate, 16, 2), 1);
            ASSERT_EQ(sound_setPlaybackBufferTime(0, 0), 1);
            ASSERT_EQ(sound_initRecord("default"), 1);
            ASSERT_EQ(sound_setupRecordDevice(kRate, 16, 2), 1);
            std::vector<int16_t> heard;
            double first_frame_ns = 1e30;  // when the recording's first frame was captured
            std::atomic<bool> recording{true};
            std::thread recorder([&] {
                std::vector<int16_t> block(480 * 2);
                while (recording) {
                    if (sound_inputData(reinterpret_cast<unsigned char *>(block.data()), 480) != 1)
                        break;
                    uint64_t delay = 0;
                    sound_getRecordDelay(&delay);
                    const double now_ns = std::chrono::duration<double, std::nano>(
                                              Clock::now().time_since_epoch()).count();
                    heard.insert(heard.end(), block.begin(), block.end());
                    const double frames_before = static_cast<double>(heard.size() / 2 + delay);
                    first_frame_ns = std::min(first_frame_ns, now_ns - frames_before * 1e9 / kRate);
                }
            });
            const Undo stop_recording([&] {
                recording = false;
                if (recorder.joinable())
                    recorder.join();
            });
            std::this_thread::sleep_for(milliseconds(300));
            for (long at = 0; at < frames; at += 1024)
                ASSERT_EQ(sound_outputData(reinterpret_cast<const unsigned char *>(song.data() + 2 * at),
                                           std::min(1024L, frames - at)), 1);
            EXPECT_EQ(sound_drainPlayback(), 1);
            const double drained_ns =
                std::chrono::duration<double, std::nano>(Clock::now().time_since_epoch()).count();
            std::this_thread::sleep_for(milliseconds(300));
            recording = false;
            recorder.join();
            sound_exitRecord();
            sound_exitPlayback();
            long first = -1, last = -1;
            for (long i = 0; i < static_cast<long>(heard.size() / 2); ++i) {
                if (std::abs(heard[2 * i]) > amplitude / 2) {
                    first = first < 0 ? i : first;
                    last = i;
                }
            }
            ASSERT_GE(first, 0);
            // The tone's first and last peaks lie within a cycle of its ends.
            EXPECT_GE(last - first, frames - 48);
            const double after_ms = (drained_ns - (first_frame_ns + (last + 1) * 1e9 / kRate)) / 1e6;
            EXPECT_LE(after_ms, 100.0);
        }
    }
}

// A writer that pauses between its writes longer than the buffer lasts is
// heard with gaps, which the sink's monitor shows; a sound server's plugin
// fails no write for them (PipeWire's stays running and plays silence), and
// each is counted and told as the underrun it is, once: after bursts of 0.1
// s, and after 1.5 s written in calls of 1024 frames, whose rest of a quantum
// PipeWire's pulse server holds back.
TEST_F(Server, PausesThatWereHeardAreCounted) {
    std::vector<std::string> devices = {"default"};
    if (pipewire_pulse())
        devices.push_back("pulse");
    const double amplitude = 8000;
    for (const long stretch : {static_cast<long>(kRate) / 10, 72000L}) {
        const auto burst = tone(1000, stretch, amplitude);
        const long call = stretch > 10000 ? 1024 : stretch;
        for (const auto &device : devices) {
            for (const unsigned long buffer_us : {0ul, 200000ul}) {
                SCOPED_TRACE(testing::Message() << device << " with a buffer of " << buffer_us << " us, "
                                                << stretch << " frames between pauses");
                ASSERT_EQ(sound_setPlaybackBufferTime(buffer_us, buffer_us / 4), 1);
                ASSERT_EQ(sound_initRecord("default"), 1);
                ASSERT_EQ(sound_setupRecordDevice(kRate, 16, 2), 1);
                std::vector<int16_t> heard(static_cast<size_t>(4 * stretch + 2 * kRate) * 2);
                std::thread recorder([&] {
                    sound_inputData(reinterpret_cast<unsigned char *>(heard.data()),
                                    static_cast<long>(heard.size() / 2));
                });
                ASSERT_EQ(sound_initPlayback(device.c_str()), 1);
                ASSERT_EQ(sound_setupPlaybackDevice(kRate, 16, 2), 1);
                testing::internal::CaptureStderr();
                for (int i = 0; i < 4; ++i) {
                    if (i > 0)
                        std::this_thread::sleep_for(milliseconds(400));
                    for (long at = 0; at < stretch; at += call)
                        EXPECT_EQ(sound_outputData(reinterpret_cast<const unsigned char *>(burst.data() + 2 * at),
                                                   std::min(call, stretch - at)), 1);
                }
                EXPECT_EQ(sound_drainPlayback(), 1);
                const std::string err = testing::internal::GetCapturedStderr();
                const unsigned long told = sound_getPlaybackUnderruns();
                sound_exitPlayback();
                recorder.join();
                sound_exitRecord();
                // The bursts, as the monitor heard them: runs of the tone with
                // silence between them.
                const ToneMap map(heard, 1000, amplitude, kRate);
                const size_t first = map.blocks.find('#'), last = map.blocks.rfind('#');
                size_t gaps = 0;
                for (size_t b = first; first != std::string::npos && b < last; ++b)
                    if (map.blocks[b] != '#' && map.blocks[b + 1] == '#')
                        ++gaps;
                EXPECT_GE(gaps, 3u) << map.describe();
                EXPECT_EQ(told, 3u) << err;
                size_t lines = 0;
                for (size_t at = err.find("broken pipe"); at != std::string::npos;
                     at = err.find("broken pipe", at + 1))
                    ++lines;
                EXPECT_EQ(lines, told) << err;
            }
        }
    }
    sound_setPlaybackBufferTime(0, 0);
}

// A reader that pauses longer than the ring lasts loses what did not fit
// (PipeWire drops it, PulseAudio queues it): each time is counted, with the
// overrun line; a reader that keeps up counts none.
TEST_F(Server, OverrunsAreCountedFromWhatWasLost) {
    static int16_t block[kRate / 10 * 2];
    auto *into = reinterpret_cast<unsigned char *>(block);
    for (const int pause_ms : {0, 104}) {
        SCOPED_TRACE(testing::Message() << "pauses of " << pause_ms << " ms");
        ASSERT_EQ(sound_initRecord("default"), 1);
        ASSERT_EQ(sound_setupRecordDevice(kRate, 16, 2), 1);
        testing::internal::CaptureStderr();
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(sound_inputData(into, kRate / 10), 1);
            std::this_thread::sleep_for(milliseconds(pause_ms));
        }
        const std::string err = testing::internal::GetCapturedStderr();
        const unsigned long told = sound_getRecordOverruns();
        sound_exitRecord();
        size_t lines = 0;
        for (size_t at = err.find("(-32) (Broken pipe)"); at != std::string::npos;
             at = err.find("(-32) (Broken pipe)", at + 1))
            ++lines;
        EXPECT_EQ(lines, told) << err;
        if (pause_ms == 0) {
            EXPECT_EQ(told, 0u) << err;
        } else {
            EXPECT_GE(told, 10u) << err;
        }
    }
}

TEST_F(Server, EightBitsPlayAndRecordSigned) {
    ASSERT_EQ(sound_initPlayback("default"), 1);
    ASSERT_EQ(sound_setupPlaybackDevice(kRate, 8, 2), 1);
    ASSERT_EQ(sound_initRecord("default"), 1);
    ASSERT_EQ(sound_setupRecordDevice(kRate, 8, 2), 1);
    const double amplitude = 60;
    std::vector<int8_t> played(4 * kRate * 2);
    for (size_t i = 0; i < played.size() / 2; ++i)
        played[2 * i] = played[2 * i + 1] =
            static_cast<int8_t>(std::lround(amplitude * std::sin(2 * M_PI * 1000 * i / kRate)));
    sound_bool play_ok = 0;
    std::thread player([&] {
        play_ok = sound_outputData(reinterpret_cast<const unsigned char *>(played.data()), 4 * kRate);
    });
    std::this_thread::sleep_for(milliseconds(500));
    std::vector<int8_t> heard(2 * kRate * 2);
    EXPECT_EQ(sound_inputData(reinterpret_cast<unsigned char *>(heard.data()), 2 * kRate), 1);
    player.join();
    EXPECT_EQ(play_ok, 1);
    std::vector<int16_t> wide(heard.begin(), heard.end());
    const ToneMap map(wide, 1000, amplitude, kRate);
    EXPECT_GE(map.toned, map.blocks.size() / 2) << map.describe();
    EXPECT_EQ(map.last + 1, map.blocks.size()) << map.describe();
}

// The rate each direction settled on: the one asked for where the server
// takes it, and the server's nearest where it does not.
TEST_F(Server, SettledRateIsTold) {
    ASSERT_EQ(sound_initPlayback("default"), 1);
    ASSERT_EQ(sound_setupPlaybackDevice(44100, 16, 2), 1);
    EXPECT_EQ(sound_getPlaybackRate(), 44100u);
    ASSERT_EQ(sound_initRecord("default"), 1);
    ASSERT_EQ(sound_setupRecordDevice(4000000000UL, 16, 2), 1);
    EXPECT_GT(sound_getRecordRate(), 0u);
    EXPECT_LT(sound_getRecordRate(), 4000000000UL);
    sound_exitRecord();
    EXPECT_EQ(sound_getRecordRate(), 0u);
}

// A reader that takes a tenth of what comes in is told, as an overrun on hw
// would tell it, and what it reads afterwards is fresh: a read of one second
// takes about a second rather than coming at once from a backlog. A reader
// that keeps up is never told.
TEST_F(Server, CaptureThatFallsBehindIsTold) {
    ASSERT_EQ(sound_initRecord("default"), 1);
    ASSERT_EQ(sound_setupRecordDevice(kRate, 16, 2), 1);
    static int16_t heard[kRate * 2];
    auto *into = reinterpret_cast<unsigned char *>(heard);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(sound_inputData(into, 480), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(sound_inputData(into, 480), 1);
        std::this_thread::sleep_for(milliseconds(100));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(err, "read from audio interface failed (-32) (Broken pipe)\n")) << err;
    const auto start = Clock::now();
    testing::internal::CaptureStderr();
    ASSERT_EQ(sound_inputData(into, kRate), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_GT(Clock::now() - start, milliseconds(700));
}

// A server frozen as the drain begins ends it within the stall time; once the
// server goes on, so does the stream. Frozen with the song queued, the drain
// times out; frozen once the song has been heard, the drain returns, and the
// pulse plugin's drop and prepare after it wait for the frozen server: the
// write after the drain, which waits for them, ends within the stall time
// with its line. (PipeWire's plugin asks its server nothing in a drop or a
// prepare: there the drain returns, and nothing waits after it.)
TEST_F(Server, DrainOnAFrozenServerEnds) {
    const auto song = tone(1000, kRate / 2, 4000);
    const auto *frames = reinterpret_cast<const unsigned char *>(song.data());
    const std::string pid = server_pid(dir_);
    for (const bool heard_first : {false, true}) {
        const bool drains = heard_first;
        const bool steps_wait = drains && !pipewire_pulse();
        SCOPED_TRACE(heard_first ? "frozen once the song was heard" : "frozen with the song queued");
        ASSERT_EQ(sound_initPlayback("default"), 1);
        ASSERT_EQ(sound_setupPlaybackDevice(kRate, 16, 2), 1);
        ASSERT_EQ(sound_outputData(frames, kRate / 2), 1);
        if (heard_first)
            std::this_thread::sleep_for(milliseconds(800));
        const auto server = frozen(pid);
        ASSERT_TRUE(server->stopped());
        testing::internal::CaptureStderr();
        const auto start = Clock::now();
        const sound_bool drained = sound_drainPlayback();
        const sound_bool wrote = steps_wait ? sound_outputData(frames, kRate / 2) : -1;
        const auto took = Clock::now() - start;
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(server->resume());
        EXPECT_EQ(drained, drains ? 1 : 0);
        EXPECT_EQ(wrote, steps_wait ? 0 : -1);
        EXPECT_LT(took, milliseconds(4500));
        EXPECT_EQ(err, steps_wait ? "playback audio interface is not answering\n"
                       : drains   ? ""
                                  : "timed out waiting for playback audio interface to drain\n");
        std::this_thread::sleep_for(milliseconds(200));
        EXPECT_EQ(sound_outputData(frames, kRate / 2), 1);
        EXPECT_EQ(sound_drainPlayback(), 1);
        sound_exitPlayback();
    }
}

// A server frozen right after the last write (the pulse plugin's delay report
// counts down by itself meanwhile, PipeWire's pulse server's too): at 400/100
// ms the position stops about a period after the freeze and stays there.
TEST_F(Server, PositionStopsWithAFrozenServer) {
    ASSERT_EQ(sound_setPlaybackBufferTime(400000, 100000), 1);
    ASSERT_EQ(sound_initPlayback("pulse"), 1);
    ASSERT_EQ(sound_setupPlaybackDevice(kRate, 16, 2), 1);
    ASSERT_EQ(sound_setPlaybackBufferTime(0, 0), 1);
    const unsigned long period = sound_getPlaybackPeriodSize();
    const auto song = tone(1000, 2 * kRate, 4000);
    std::atomic<bool> done{false};
    // A video clock, as the client that found this had.
    std::thread clock([&] {
        while (!done) {
            sound_getPlaybackPosition(nullptr, nullptr);
            std::this_thread::sleep_for(milliseconds(5));
        }
    });
    const auto *frames = reinterpret_cast<const unsigned char *>(song.data());
    for (long at = 0; at < 2 * static_cast<long>(kRate); at += 1000)
        ASSERT_EQ(sound_outputData(frames + at * 4, 1000), 1);
    uint64_t before = 0, after = 0, later = 0;
    {
        const auto server = frozen(server_pid(dir_));
        ASSERT_TRUE(server->stopped());
        sound_getPlaybackPosition(&before, nullptr);
        std::this_thread::sleep_for(milliseconds(250));
        sound_getPlaybackPosition(&after, nullptr);
        std::this_thread::sleep_for(milliseconds(750));
        sound_getPlaybackPosition(&later, nullptr);
        done = true;
        clock.join();
    }
    // Within one of the pointer's steps: a period through PulseAudio, and a
    // little more through PipeWire's pulse server, whose graph moves in
    // quanta of its own.
    EXPECT_LE(after, before + period * 5 / 4);
    EXPECT_EQ(later, after);
    EXPECT_LT(later, 2 * kRate);
}

// A sink that rewinds (a null sink loaded without norewinds, as a card's
// sink is) has rendered ahead before the stream comes and plays it only once
// that has played, most of a second later, while the pulse plugin's delay
// report runs down from the stream's start by itself. A video clock reads
// the position every 20 ms meanwhile. Until the device has taken enough for
// the first write that waited to end (a server's request, a period), the
// position stays within a period of that; and no gap is told for the wait.
TEST_F(Server, PositionWaitsForASinkThatRewinds) {
    if (pipewire_pulse())
        GTEST_SKIP() << "PulseAudio's null sink renders ahead";
    const std::string sink = "alsaaudio_rewinds";
    const auto module =
        script_output("pactl load-module module-null-sink sink_name=" + sink + " rate=48000 channels=2");
    ASSERT_FALSE(module.empty());
    const Undo unload([&] { std::system(("pactl unload-module " + module).c_str()); });
    setenv("PULSE_SINK", sink.c_str(), 1);
    setenv("PULSE_SOURCE", (sink + ".monitor").c_str(), 1);
    const Undo default_sink([] {
        unsetenv("PULSE_SINK");
        unsetenv("PULSE_SOURCE");
    });
    // A client that records the sink's monitor keeps the sink running (as
    // other streams keep a card's), rendering ahead by its whole latency.
    ASSERT_EQ(sound_initRecord("pulse"), 1);
    ASSERT_EQ(sound_setupRecordDevice(kRate, 16, 2), 1);
    std::atomic<bool> done{false};
    std::thread recorder([&] {
        std::vector<unsigned char> block(480 * 4);
        while (!done && sound_inputData(block.data(), 480) == 1) {
        }
    });
    const Undo stop_recorder([&] {
        done = true;
        recorder.join();
    });
    std::this_thread::sleep_for(milliseconds(300));
    ASSERT_EQ(sound_setPlaybackBufferTime(400000, 100000), 1);
    ASSERT_EQ(sound_initPlayback("pulse"), 1);
    ASSERT_EQ(sound_setupPlaybackDevice(kRate, 16, 2), 1);
    ASSERT_EQ(sound_setPlaybackBufferTime(0, 0), 1);
    const auto period = sound_getPlaybackPeriodSize();
    const auto song = tone(1000, 3 * kRate, 4000);
    const auto *frames = reinterpret_cast<const unsigned char *>(song.data());
    constexpr long kCall = 1024;
    std::atomic<bool> looking{true};
    std::mutex lock;
    std::vector<std::pair<Clock::time_point, uint64_t>> looks;
    testing::internal::CaptureStderr();
    std::thread clock([&] {
        while (looking) {
            uint64_t position = 0;
            sound_getPlaybackPosition(&position, nullptr);
            {
                const std::lock_guard<std::mutex> hold(lock);
                looks.emplace_back(Clock::now(), position);
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
    });
    const Undo stop_clock([&] {
        looking = false;
        if (clock.joinable())
            clock.join();
    });
    Clock::time_point first_wait_ended{};
    for (long at = 0, end = 3 * static_cast<long>(kRate); at < end; at += kCall) {
        const auto start = Clock::now();
        ASSERT_EQ(sound_outputData(frames + at * 4, std::min(kCall, end - at)), 1);
        if (first_wait_ended == Clock::time_point{} && Clock::now() - start > milliseconds(50))
            first_wait_ended = Clock::now();
    }
    looking = false;
    clock.join();
    EXPECT_EQ(sound_drainPlayback(), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sound_getPlaybackUnderruns(), 0u);
    EXPECT_EQ(err, "");
    ASSERT_NE(first_wait_ended, Clock::time_point{});
    uint64_t most = 0;
    size_t before = 0;
    for (const auto &[at, position] : looks) {
        if (at < first_wait_ended) {
            most = std::max(most, position);
            ++before;
        }
    }
    EXPECT_GT(before, 10u) << "the server did not wait";
    EXPECT_LE(most, 2 * period + kCall);
}

// Through plug over mmap emulation the room report runs on past the buffer,
// so the write finds no room where the report says there is: a server that
// freezes then must still end the write within the stall time (alsa-lib's
// blocking write would wait for as long as the freeze), and a drain begun on
// a frozen server too.
TEST_F(Server, FrozenServerEndsAWriteThroughMmapEmulation) {
    const std::string device = "alsaaudio_rateconv:" + env("ALSAAUDIO_SERVER_PCM");
    const std::string pid = server_pid(dir_);
    ASSERT_EQ(sound_initPlayback(device.c_str()), 1);
    ASSERT_EQ(sound_setupPlaybackDevice(kRate, 16, 2), 1);
    const auto sound = tone(440, 8 * kRate, 4000);
    const auto *frames = reinterpret_cast<const unsigned char *>(sound.data());
    testing::internal::CaptureStderr();
    sound_bool ok = -1;
    const auto start = Clock::now();
    std::thread player([&] { ok = sound_outputData(frames, 8 * kRate); });
    std::this_thread::sleep_for(milliseconds(500));
    const auto during_write = frozen(pid);
    ASSERT_TRUE(during_write->stopped());
    player.join();
    const auto took = Clock::now() - start;
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(during_write->resume());
    EXPECT_EQ(ok, 0);
    EXPECT_LT(took, milliseconds(5000));
    EXPECT_EQ(err, kPlaybackTimedOut);

    std::this_thread::sleep_for(milliseconds(300));
    ASSERT_EQ(sound_setupPlaybackDevice(kRate, 16, 2), 1);
    ASSERT_EQ(sound_outputData(frames, kRate / 2), 1);
    const auto during_drain = frozen(pid);
    ASSERT_TRUE(during_drain->stopped());
    testing::internal::CaptureStderr();
    const auto drain_start = Clock::now();
    const sound_bool drained = sound_drainPlayback();
    const auto drain_took = Clock::now() - drain_start;
    err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(during_drain->resume());
    EXPECT_EQ(drained, 0);
    EXPECT_LT(drain_took, milliseconds(4500));
    EXPECT_EQ(err, "timed out waiting for playback audio interface to drain\n");
}

// A close on a frozen server returns within a fraction of a second (the
// pulse plugin's own close waits for the server's answer for as long as it
// is frozen), and the direction can be opened again at once.
TEST_F(Server, CloseOnAFrozenServerReturnsSoon) {
    const std::string pid = server_pid(dir_);
    ASSERT_EQ(sound_initPlayback("default"), 1);
    ASSERT_EQ(sound_setupPlaybackDevice(kRate, 16, 2), 1);
    const auto sound = tone(440, kRate / 2, 4000);
    ASSERT_EQ(sound_outputData(reinterpret_cast<const unsigned char *>(sound.data()), kRate / 2), 1);
    const auto server = frozen(pid);
    ASSERT_TRUE(server->stopped());
    const auto start = Clock::now();
    sound_exitPlayback();
    const auto took = Clock::now() - start;
    ASSERT_EQ(sound_initPlayback("null"), 1);
    ASSERT_TRUE(server->resume());
    EXPECT_LT(took, milliseconds(1000));
    ASSERT_EQ(sound_setupPlaybackDevice(kRate, 16, 2), 1);
    EXPECT_EQ(sound_outputData(reinterpret_cast<const unsigned char *>(sound.data()), kRate / 2), 1);
}

// A free TCP port on 127.0.0.1, as the system hands one out.
int free_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    const bool ok = bind(s, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0 &&
                    getsockname(s, reinterpret_cast<sockaddr *>(&at), &size) == 0;
    close(s);
    return ok ? ntohs(at.sin_port) : -1;
}

// PulseAudio reached over TCP through a proxy that delays each chunk by
// 50 ms and up to 30 ms more, each way, as a listener beside the server
// hears it (the sink's monitor, recorded over the local socket). The
// library's shape, a buffer of 43 ms, is shorter than the round trip: the
// server underflows and waits to fill its prebuffer again, which no write
// reports. At 200/50 ms the server asks for more with less left than the
// round trip can bring, and gaps of tens of milliseconds come a few times a
// second, each no longer than the reports' jitter there. Either way the
// library tells of the gaps and counts them, at least one for each quarter
// of a second of silence heard. A buffer of 400 ms in periods of 100 ms,
// well past the round trip of up to 160 ms, plays the song whole: the
// device takes it in at most the song's length and 0.8 s, with no gap but
// at its start.
TEST_F(Server, SlowLinkGapsAreToldAndALongerBufferHasNone) {
    if (pipewire_pulse())
        GTEST_SKIP() << "the PulseAudio run has the TCP module";
    const int tcp = free_port();
    ASSERT_GT(tcp, 0);
    const auto module = script_output("pactl load-module module-native-protocol-tcp listen=127.0.0.1 port=" +
                                      std::to_string(tcp) + " auth-anonymous=1");
    ASSERT_FALSE(module.empty());
    // What the test started goes, however it ends.
    const Undo unload([&] { std::system(("pactl unload-module " + module).c_str()); });
    const std::string proxy_command = env("ALSAAUDIO_SOURCE_DIR") + "/tests/pulse/delay_proxy.py " +
                                      std::to_string(tcp) + " 50 30 & echo $!";
    FILE *proxy = popen(("exec 3>&1; " + proxy_command).c_str(), "r");
    ASSERT_NE(proxy, nullptr);
    char line[64] = "";
    const bool started = fgets(line, sizeof line, proxy) != nullptr;  // its pid
    const std::string pid = std::to_string(std::atoi(line));
    const Undo stop_proxy([&] {
        if (started && pid != "0")
            std::system(("kill " + pid).c_str());
        pclose(proxy);
    });
    ASSERT_TRUE(started);
    ASSERT_NE(fgets(line, sizeof line, proxy), nullptr);  // its port
    const std::string local = env("PULSE_SERVER");
    const std::string remote = "tcp:127.0.0.1:" + std::to_string(std::atoi(line));
    constexpr double kAmplitude = 4000;
    const auto sound = tone(1000, 6 * kRate, kAmplitude);
    const auto *frames = reinterpret_cast<const unsigned char *>(sound.data());
    const struct {
        unsigned long buffer_us, period_us;
        long seconds;  // of the song
    } shapes[] = {{0, 0, 3}, {200000, 50000, 6}, {400000, 100000, 3}};
    for (const auto &shape : shapes) {
        SCOPED_TRACE(testing::Message() << "at " << shape.buffer_us << "/" << shape.period_us);
        ASSERT_EQ(sound_initRecord("default"), 1);
        ASSERT_EQ(sound_setupRecordDevice(kRate, 16, 2), 1);
        setenv("PULSE_SERVER", remote.c_str(), 1);
        ASSERT_EQ(sound_setPlaybackBufferTime(shape.buffer_us, shape.period_us), 1);
        const bool opened = sound_initPlayback("pulse") == 1;
        setenv("PULSE_SERVER", local.c_str(), 1);
        ASSERT_TRUE(opened);
        ASSERT_EQ(sound_setupPlaybackDevice(kRate, 16, 2), 1);
        // Until half a second after the drain.
        std::vector<int16_t> heard;
        std::atomic<bool> enough{false};
        std::thread recorder([&] {
            std::vector<int16_t> block(kRate / 10 * 2);
            while (!enough && sound_inputData(reinterpret_cast<unsigned char *>(block.data()), kRate / 10) == 1)
                heard.insert(heard.end(), block.begin(), block.end());
        });
        testing::internal::CaptureStderr();
        const auto start = Clock::now();
        EXPECT_EQ(sound_outputData(frames, shape.seconds * kRate), 1);
        const auto written = Clock::now() - start;
        EXPECT_EQ(sound_drainPlayback(), 1);
        const std::string err = testing::internal::GetCapturedStderr();
        const unsigned long told = sound_getPlaybackUnderruns();
        sound_exitPlayback();
        std::this_thread::sleep_for(milliseconds(500));
        enough = true;
        recorder.join();
        sound_exitRecord();
        const ToneMap map(heard, 1000, kAmplitude, kRate);
        // A block that holds the edge of a gap holds half of one, on the whole.
        unsigned long silent_ms = 0;
        for (size_t b = map.first; map.toned > 0 && b < map.last; ++b)
            silent_ms += map.blocks[b] == '.' ? 10 : map.blocks[b] == '?' ? 5 : 0;
        if (shape.buffer_us == 400000) {
            // The stream starts with the first write, a period, which the
            // server may play out before the next reaches it: up to a
            // period's silence after it, and none later.
            EXPECT_LE(silent_ms, 100u) << map.describe();
            EXPECT_EQ(told, 0u) << err;
            EXPECT_LE(written, milliseconds(shape.seconds * 1000 + 800));
        } else {
            // At the library's shape the ring itself runs dry, and each time
            // it does is told once, however long the silence after it.
            EXPECT_GT(silent_ms, 0u) << map.describe();
            EXPECT_GE(told, silent_ms / (shape.buffer_us == 0 ? 500 : 250))
                << silent_ms << " ms of silence heard; " << map.describe();
            EXPECT_TRUE(has(err, "\nbroken pipe in playback audio interface. fixing...\n")) << err;
        }
    }
    sound_setPlaybackBufferTime(0, 0);
}

namespace {

// A server of the test's own, so that killing it leaves the shared one alone.
class DoomedServer : public Server {
protected:
    void SetUp() override {
        Server::SetUp();
        doomed_ = testing::TempDir() + "alsaaudio-doomed-" + std::to_string(getpid());
        ASSERT_TRUE(control("start", doomed_));
        const auto assignments = script_lines("env", doomed_);
        ASSERT_FALSE(assignments.empty());
        for (const auto &assignment : assignments) {
            const size_t eq = assignment.find('=');
            const std::string name = assignment.substr(0, eq);
            saved_.push_back({name, env(name.c_str())});
            setenv(name.c_str(), assignment.substr(eq + 1).c_str(), 1);
        }
    }
    void TearDown() override {
        Server::TearDown();
        for (const auto &[name, value] : saved_)
            setenv(name.c_str(), value.c_str(), 1);
        control("stop", doomed_);
        std::filesystem::remove_all(doomed_);
    }
    std::string doomed_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace

// A server killed outright, as a crash would, ends both directions with 0 at
// once; every later call fails at once and cleanly.
TEST_F(DoomedServer, KilledServerEndsBothDirections) {
    open_both(env("ALSAAUDIO_SERVER_PCM").c_str());
    Result played, captured;
    testing::internal::CaptureStderr();
    both_directions(5, &played, &captured, [&] {
        std::this_thread::sleep_for(milliseconds(500));
        std::system(("kill -9 " + server_pid(doomed_)).c_str());
    });
    EXPECT_EQ(played.ok, 0);
    EXPECT_EQ(captured.ok, 0);
    EXPECT_LT(played.took, milliseconds(3000));
    EXPECT_LT(captured.took, milliseconds(3000));
    const auto start = Clock::now();
    static unsigned char frames[kRate * 4];
    EXPECT_EQ(sound_outputData(frames, kRate), 0);
    EXPECT_EQ(sound_inputData(frames, kRate), 0);
    // Nor does a drain or a new setup pretend that the device is there.
    EXPECT_EQ(sound_drainPlayback(), 0);
    EXPECT_EQ(sound_setupPlaybackDevice(kRate, 16, 2), 0);
    EXPECT_LT(Clock::now() - start, milliseconds(1000));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(has(err, "timed out")) << err;
    EXPECT_TRUE(has(err, "cannot setup playback device. error occurred\n")) << err;
}

// A server killed under a writer alone is no underrun: no broken-pipe line,
// no count, and the drain after it fails too.
TEST_F(DoomedServer, KilledServerIsNoUnderrun) {
    ASSERT_EQ(sound_initPlayback(env("ALSAAUDIO_SERVER_PCM").c_str()), 1);
    ASSERT_EQ(sound_setupPlaybackDevice(kRate, 16, 2), 1);
    const auto song = tone(440, 5 * kRate, 4000);
    testing::internal::CaptureStderr();
    sound_bool ok = -1;
    std::thread writer([&] {
        for (int i = 0; i < 50 && ok != 0; ++i)
            ok = sound_outputData(reinterpret_cast<const unsigned char *>(song.data()) + i * kRate / 10 * 4,
                                  kRate / 10);
    });
    std::this_thread::sleep_for(milliseconds(500));
    std::system(("kill -9 " + server_pid(doomed_)).c_str());
    writer.join();
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(sound_drainPlayback(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(has(err, "broken pipe")) << err;
    EXPECT_EQ(sound_getPlaybackUnderruns(), 0u);
}

// A server killed in mid-song and started again in the same place half a
// second later: with a reconnect time chosen, no write fails, the gap is one
// underrun (and one overrun) with its line, the drain ends the song, and a
// recording of the sink's monitor that rides through too holds the rest of
// the song from the new server, bar 0.7 s from when that server answered.
TEST_F(DoomedServer, RestartedServerTakesOnTheRestOfTheSong) {
    // On PipeWire, through its ALSA plugin and through its pulse server.
    std::vector<std::string> devices = {env("ALSAAUDIO_SERVER_PCM")};
    if (pipewire_pulse())
        devices.push_back("pulse");
    for (const std::string &device : devices) {
        SCOPED_TRACE(device);
        const double amplitude = 8000;
        const long song_frames = 6 * kRate, chunk = kRate / 10;
        const auto song = tone(1000, song_frames, amplitude);
        std::vector<int16_t> heard(static_cast<size_t>(9 * kRate) * 2);
        ASSERT_EQ(sound_setPlaybackReconnect(10000), 1);
        ASSERT_EQ(sound_setRecordReconnect(10000), 1);
        open_both(device);
        testing::internal::CaptureStderr();
        std::atomic<int> failed_writes{0}, failed_reads{0};
        std::atomic<bool> song_done{false};
        std::thread player([&] {
            for (long at = 0; at < song_frames; at += chunk)
                if (sound_outputData(reinterpret_cast<const unsigned char *>(song.data() + 2 * at), chunk) != 1)
                    ++failed_writes;
            if (sound_drainPlayback() != 1)
                ++failed_writes;
            song_done = true;
        });
        // Where in the recording the new server's part begins: the read that
        // reconnected counted the gap.
        size_t boundary = 0;
        std::thread recorder([&] {
            for (size_t at = 0; at + 2 * chunk <= heard.size() && !song_done; at += 2 * chunk) {
                if (sound_inputData(reinterpret_cast<unsigned char *>(heard.data() + at), chunk) != 1)
                    ++failed_reads;
                if (boundary == 0 && sound_getRecordOverruns() > 0)
                    boundary = at / 2;
            }
        });
        // A video clock meanwhile: the position answers throughout and never
        // goes back.
        std::atomic<int> unanswered{0}, back{0};
        std::thread clock([&] {
            uint64_t last = 0;
            while (!song_done) {
                uint64_t frames = 0;
                if (sound_getPlaybackPosition(&frames, nullptr) != 1)
                    ++unanswered;
                else if (frames < last)
                    ++back;
                last = std::max(last, frames);
                std::this_thread::sleep_for(milliseconds(1));
            }
        });
        std::this_thread::sleep_for(milliseconds(1500));
        EXPECT_TRUE(control("kill", doomed_));
        std::this_thread::sleep_for(milliseconds(500));
        EXPECT_TRUE(control("start", doomed_));
        player.join();
        recorder.join();
        clock.join();
        EXPECT_EQ(unanswered, 0);
        EXPECT_EQ(back, 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(failed_writes, 0) << err;
        EXPECT_EQ(failed_reads, 0) << err;
        EXPECT_TRUE(has(err, "playback audio interface lost its server: reconnected\n")) << err;
        EXPECT_TRUE(has(err, "record audio interface lost its server: reconnected\n")) << err;
        EXPECT_EQ(sound_getPlaybackUnderruns(), 1u) << err;
        EXPECT_EQ(sound_getRecordOverruns(), 1u) << err;
        // The recording: the tone from the old server, then the new server's,
        // which plays what the old one had not.
        ASSERT_GT(boundary, 0u);
        const ToneMap map(heard, 1000, amplitude, kRate);
        const std::string &b = map.blocks;
        const size_t split = boundary / (kRate / 100);
        const auto toned_s = [&](size_t from, size_t to) {
            return static_cast<double>(std::count(b.begin() + static_cast<long>(from),
                                                  b.begin() + static_cast<long>(to), '#')) * 0.01;
        };
        const double before_s = toned_s(0, split), after_s = toned_s(split, b.size());
        EXPECT_GT(before_s, 0.5) << map.describe();
        EXPECT_GE(after_s, 6.0 - before_s - 0.7) << map.describe() << "\n" << err;
        sound_exitPlayback();
        sound_exitRecord();
    }
}

namespace {

struct Riding {
    std::vector<int16_t> tone;
    size_t at = 0;
    std::atomic<int> calls{0}, flagged{0}, finished{0};
};

int ride(void *user, const unsigned char *, unsigned char *output, unsigned long frames,
         const sound_callback_time *, unsigned int flags) {
    auto *r = static_cast<Riding *>(user);
    for (unsigned long i = 0; i < frames; ++i, ++r->at)
        std::memcpy(output + 4 * i, &r->tone[2 * (r->at % (r->tone.size() / 2))], 4);
    if (flags & SOUND_CALLBACK_OUTPUT_UNDERFLOW)
        ++r->flagged;
    ++r->calls;
    return r->at >= 5 * kRate ? SOUND_CALLBACK_COMPLETE : SOUND_CALLBACK_CONTINUE;
}

}  // namespace

// A callback stream rides through a restart with one underflow flag and ends
// by itself; a writer whose server never comes back is ended by a close from
// another thread within a nap, and a later write fails at once.
TEST_F(DoomedServer, CallbackStreamRidesThroughARestartAndACloseEndsAWait) {
    ASSERT_EQ(sound_setPlaybackReconnect(10000), 1);
    ASSERT_EQ(sound_initPlayback(env("ALSAAUDIO_SERVER_PCM").c_str()), 1);
    ASSERT_EQ(sound_setupPlaybackDevice(kRate, 16, 2), 1);
    Riding r;
    r.tone = tone(1000, kRate, 4000);
    testing::internal::CaptureStderr();
    ASSERT_EQ(sound_startCallback(SOUND_CALLBACK_PLAYBACK, ride,
                                  [](void *user) { ++static_cast<Riding *>(user)->finished; }, &r, 0),
              1);
    std::this_thread::sleep_for(milliseconds(1000));
    ASSERT_TRUE(control("kill", doomed_));
    std::this_thread::sleep_for(milliseconds(500));
    ASSERT_TRUE(control("start", doomed_));
    for (int i = 0; i < 150 && r.finished == 0; ++i)
        std::this_thread::sleep_for(milliseconds(100));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.finished, 1) << err;
    EXPECT_EQ(r.flagged, 1) << err;
    EXPECT_EQ(err, "playback audio interface lost its server: reconnected\n");

    // Killed for good: the writer waits for a server, and a close ends it.
    testing::internal::CaptureStderr();
    const auto song = tone(1000, kRate, 4000);
    sound_bool ok = -1;
    std::thread writer([&] {
        for (int i = 0; i < 100 && ok != 0; ++i)
            ok = sound_outputData(reinterpret_cast<const unsigned char *>(song.data()), kRate / 10);
    });
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_TRUE(control("kill", doomed_));
    std::this_thread::sleep_for(milliseconds(1000));
    const auto asked = Clock::now();
    sound_exitPlayback();
    writer.join();
    EXPECT_LT(Clock::now() - asked, milliseconds(300));
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, 0) << err;
    EXPECT_FALSE(has(err, "lost its server")) << err;
    EXPECT_EQ(sound_outputData(reinterpret_cast<const unsigned char *>(song.data()), 480), 0);
}
