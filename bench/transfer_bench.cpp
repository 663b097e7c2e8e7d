// SPDX-License-Identifier: MIT
// Moves SECONDS of 16-bit stereo 48 kHz sound one way and prints what the
// transfer alone cost the whole process: CPU seconds (user + system, every
// thread), voluntary context switches and wall-clock seconds.
//   usage: transfer_bench METHOD DEVICE SECONDS
// METHOD is lib-, lib50- (the library with a buffer of 200 ms in periods of
// 50 ms), lib100- (400 ms in periods of 100 ms), cb50- and cb100- (a callback
// stream at those shapes, a period per call), bare-, floor-, floor50- and
// floor100- (the floor at those chosen shapes, a period per wake-up),
// portaudio-, portaudio-p64-, simple- or
// simple-p64- followed by play or record. floor is a client that knows the
// timeline: non-blocking, with the library's buffer and period, it wakes once
// per 512-frame chunk at the moment the chunk is due, so that its own thread
// costs the least any client can and the rest is the plugin's and the
// server's. DEVICE is an ALSA name; the simple methods talk
// to the PulseAudio server directly and ignore it (simple-p64 asks for the
// library's 64-frame period as its fragment size, simple for the server's
// default). portaudio-p64 opens PortAudio with the library's own period (64
// frames per buffer) and buffer (2048 frames of latency), portaudio with
// 512-frame buffers.
#include "alsaaudio.h"

#include <alsa/asoundlib.h>
#include <portaudio.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <sys/resource.h>
#include <sys/time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned kRate = 48000;
constexpr unsigned kChannels = 2;
constexpr long kChunk = 512;
constexpr long kFrameBytes = 4;

struct Cost {
    double cpu, wall;
    long switches;
    double own_cpu;     // the calling thread's share of `cpu`
    long own_switches;  // and of `switches`
};

// The calling thread's voluntary context switches, which getrusage does not
// tell apart from those of the threads that ALSA's plugins run.
long own_switches() {
    FILE *status = fopen("/proc/thread-self/status", "r");
    char line[256];
    long switches = 0;
    while (status && fgets(line, sizeof line, status))
        if (sscanf(line, "voluntary_ctxt_switches: %ld", &switches) == 1)
            break;
    if (status)
        fclose(status);
    return switches;
}

Cost now() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    timespec wall, own;
    clock_gettime(CLOCK_MONOTONIC, &wall);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &own);
    return {usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6,
            wall.tv_sec + wall.tv_nsec / 1e9, usage.ru_nvcsw, own.tv_sec + own.tv_nsec / 1e9,
            own_switches()};
}

[[noreturn]] void die(const std::string &what) {
    fprintf(stderr, "transfer_bench: %s\n", what.c_str());
    exit(1);
}

// Everything but `transfer` is set-up; only `transfer` is measured.
Cost measure(const std::function<void()> &transfer) {
    Cost start = now();
    transfer();
    Cost end = now();
    return {end.cpu - start.cpu, end.wall - start.wall, end.switches - start.switches,
            end.own_cpu - start.own_cpu, end.own_switches - start.own_switches};
}

// Sound is moved in calls of at most a second of frames from one buffer, so
// that long runs need no more memory than short ones.
long block_frames(long frames) {
    return std::min(frames, static_cast<long>(kRate));
}

void in_blocks(long frames, const std::function<void(long done, long n)> &move) {
    const long block = block_frames(frames);
    for (long done = 0; done < frames; done += block)
        move(done, std::min(block, frames - done));
}

// Moves `frames` through `sound` a block at a time, `move` taking each chunk
// of at most 512 frames in turn; only this is measured.
template <typename Move>
Cost measure_chunks(long frames, std::vector<unsigned char> &sound, Move move) {
    return measure([&] {
        in_blocks(frames, [&](long, long count) {
            for (long done = 0; done < count; done += kChunk)
                move(&sound[done * kFrameBytes], std::min(kChunk, count - done));
        });
    });
}

std::vector<unsigned char> tone(long frames) {
    std::vector<unsigned char> data(static_cast<size_t>(frames * kFrameBytes));
    for (long i = 0; i < frames; ++i) {
        auto s = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440.0 * i / kRate));
        std::memcpy(&data[i * kFrameBytes], &s, 2);
        std::memcpy(&data[i * kFrameBytes + 2], &s, 2);
    }
    return data;
}

// What a method plays from, or captures into: a block of at most a second.
std::vector<unsigned char> buffer_for(bool playback, long frames) {
    if (playback)
        return tone(block_frames(frames));
    return std::vector<unsigned char>(static_cast<size_t>(block_frames(frames) * kFrameBytes));
}

// The bare loops negotiate exactly what the library does.
snd_pcm_t *open_bare(const char *device, snd_pcm_stream_t stream, int mode = 0,
                     snd_pcm_uframes_t buffer = BUFFERSIZE, snd_pcm_uframes_t period = PERIODSIZE) {
    snd_pcm_t *pcm;
    if (snd_pcm_open(&pcm, device, stream, mode) < 0)
        die("cannot open " + std::string(device));
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    unsigned rate = kRate;
    if (snd_pcm_hw_params_any(pcm, hw) < 0 ||
        snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) < 0 ||
        snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr) < 0 ||
        snd_pcm_hw_params_set_channels(pcm, hw, kChannels) < 0 ||
        snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer) < 0 ||
        snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr) < 0 ||
        snd_pcm_hw_params(pcm, hw) < 0)
        die("cannot set up " + std::string(device));
    return pcm;
}

// The library's calls for one direction, so that both run the same code here.
struct LibDirection {
    sound_bool (*choose)(unsigned long, unsigned long);
    sound_bool (*open)(const char *);
    sound_bool (*setup)(unsigned long, unsigned long, unsigned long);
    sound_bool (*move)(unsigned char *, long);
    sound_bool (*finish)();  // after the measured transfer, as a client ends a song
    void (*close)();
};

sound_bool output(unsigned char *data, long len) {
    return sound_outputData(data, len);
}

sound_bool nothing_to_finish() {
    return 1;
}

const LibDirection kLibPlay = {sound_setPlaybackBufferTime, sound_initPlayback,
                               sound_setupPlaybackDevice, output, sound_drainPlayback,
                               sound_exitPlayback};
const LibDirection kLibRecord = {sound_setRecordBufferTime, sound_initRecord,
                                 sound_setupRecordDevice, sound_inputData, nothing_to_finish,
                                 sound_exitRecord};

// Whole calls of up to a second each, as a client would make them; with the
// library's shape, or a buffer of `buffer_us` in periods of `period_us`.
// With `clock_reads`, a second thread asks for the playback position every
// 10 ms meanwhile, as a video clock does: the cost of the reads is the
// difference from a run without them.
// With `floats`, the stream is one of floats (the same tone), whose samples
// the library makes safe and converts on their way.
Cost lib_run(const char *device, long frames, bool playback, unsigned long buffer_us = 0,
             unsigned long period_us = 0, bool clock_reads = false, bool floats = false) {
    const LibDirection &lib = playback ? kLibPlay : kLibRecord;
    auto sound = buffer_for(playback, frames);
    if (floats) {
        std::vector<unsigned char> wide(sound.size() * 2);
        for (size_t i = 0; i < sound.size() / 2; ++i) {
            int16_t s;
            std::memcpy(&s, &sound[2 * i], 2);
            const float f = s / 32768.0f;
            std::memcpy(&wide[4 * i], &f, 4);
        }
        sound.swap(wide);
    }
    const auto set_up = [&] {
        if (!floats)
            return lib.setup(kRate, 16, kChannels);
        return playback ? sound_setupPlaybackDeviceFloat(kRate, kChannels)
                        : sound_setupRecordDeviceFloat(kRate, kChannels);
    };
    if (!lib.choose(buffer_us, period_us) || !lib.open(device) || !set_up())
        die("library set-up failed");
    Cost cost = measure([&] {
        std::atomic<bool> done{false};
        std::thread clock;
        if (clock_reads)
            clock = std::thread([&] {
                uint64_t heard, at;
                while (!done) {
                    sound_getPlaybackPosition(&heard, &at);
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            });
        in_blocks(frames, [&](long, long n) {
            if (!lib.move(sound.data(), n))
                die("a library transfer failed");
        });
        done = true;
        if (clock.joinable())
            clock.join();
    });
    if (!lib.finish())
        die("the library's drain failed");
    lib.close();
    return cost;
}

// A blocking loop of 512-frame transfers, repairing xruns with a prepare.
template <typename Transfer>
Cost bare_loop(const char *device, snd_pcm_stream_t stream, std::vector<unsigned char> &sound,
               long frames, Transfer transfer) {
    snd_pcm_t *pcm = open_bare(device, stream);
    Cost cost = measure([&] {
        in_blocks(frames, [&](long, long count) {
            for (long done = 0; done < count;) {
                long n = std::min(kChunk, count - done);
                snd_pcm_sframes_t r = transfer(pcm, &sound[done * kFrameBytes], n);
                if (r == -EPIPE)
                    snd_pcm_prepare(pcm);
                else if (r < 0)
                    die("a bare transfer failed");
                else
                    done += r;
            }
        });
    });
    snd_pcm_close(pcm);
    return cost;
}

Cost bare_play(const char *device, long frames) {
    auto sound = buffer_for(true, frames);
    return bare_loop(device, SND_PCM_STREAM_PLAYBACK, sound, frames,
                     [](snd_pcm_t *pcm, unsigned char *at, long n) { return snd_pcm_writei(pcm, at, n); });
}

Cost bare_record(const char *device, long frames) {
    auto sound = buffer_for(false, frames);
    return bare_loop(device, SND_PCM_STREAM_CAPTURE, sound, frames,
                     [](snd_pcm_t *pcm, unsigned char *at, long n) { return snd_pcm_readi(pcm, at, n); });
}

// Sleeps until `start` plus `frames` of audio, on the monotonic clock.
void sleep_until(const timespec &start, long frames) {
    const long long ns = start.tv_nsec + frames * 1000000000LL / kRate;
    timespec due = {start.tv_sec + static_cast<time_t>(ns / 1000000000LL),
                    static_cast<long>(ns % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
}

// Non-blocking transfers, one wake-up per chunk when the timeline says it is
// due: each wake-up moves whatever the device can take or has, and then
// sleeps until the next chunk's mark. The chunk is 512 frames at the
// library's shape, and a period at a chosen buffer (`buffer` in periods of
// `chunk` frames).
template <typename Transfer>
Cost floor_loop(const char *device, snd_pcm_stream_t stream, std::vector<unsigned char> &sound,
                long frames, Transfer transfer, long chunk = kChunk,
                snd_pcm_uframes_t buffer = BUFFERSIZE, snd_pcm_uframes_t period = PERIODSIZE) {
    snd_pcm_t *pcm = open_bare(device, stream, SND_PCM_NONBLOCK, buffer, period);
    const bool playback = stream == SND_PCM_STREAM_PLAYBACK;
    Cost cost = measure([&] {
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        if (!playback)
            snd_pcm_start(pcm);
        long mark = chunk;
        in_blocks(frames, [&](long, long count) {
            for (long done = 0; done < count;) {
                snd_pcm_sframes_t r = transfer(pcm, &sound[done * kFrameBytes], count - done);
                if (r == -EPIPE) {
                    snd_pcm_prepare(pcm);
                    if (!playback)
                        snd_pcm_start(pcm);
                } else if (r > 0) {
                    done += r;
                } else if (r == -EAGAIN || r == 0) {
                    sleep_until(start, mark);
                    mark += chunk;
                } else {
                    die("a floor transfer failed");
                }
            }
        });
    });
    snd_pcm_close(pcm);
    return cost;
}

// At the library's shape, or with a buffer of `buffer_ms` in periods of
// `period_ms`, a period per transfer.
Cost floor_run(const char *device, long frames, bool playback, long buffer_ms = 0, long period_ms = 0) {
    auto sound = buffer_for(playback, frames);
    const long chunk = period_ms ? period_ms * kRate / 1000 : kChunk;
    const snd_pcm_uframes_t buffer = buffer_ms ? buffer_ms * kRate / 1000 : BUFFERSIZE;
    const snd_pcm_uframes_t period = period_ms ? chunk : PERIODSIZE;
    if (playback)
        return floor_loop(device, SND_PCM_STREAM_PLAYBACK, sound, frames,
                          [chunk](snd_pcm_t *pcm, unsigned char *at, long n) {
                              return snd_pcm_writei(pcm, at, std::min(n, chunk));
                          }, chunk, buffer, period);
    return floor_loop(device, SND_PCM_STREAM_CAPTURE, sound, frames,
                      [chunk](snd_pcm_t *pcm, unsigned char *at, long n) {
                          return snd_pcm_readi(pcm, at, std::min(n, chunk));
                      }, chunk, buffer, period);
}

Cost floor_play(const char *device, long frames) { return floor_run(device, frames, true); }
Cost floor_record(const char *device, long frames) { return floor_run(device, frames, false); }

PaStream *open_portaudio(const char *device, bool playback, unsigned long frames_per_buffer) {
    if (Pa_Initialize() != paNoError)
        die("Pa_Initialize failed");
    int index = -1;
    for (int i = 0; i < Pa_GetDeviceCount(); ++i)
        if (std::strcmp(Pa_GetDeviceInfo(i)->name, device) == 0)
            index = i;
    if (index < 0)
        die("PortAudio has no device " + std::string(device));
    PaStreamParameters params = {index, static_cast<int>(kChannels), paInt16,
                                 static_cast<double>(BUFFERSIZE) / kRate, nullptr};
    PaStream *stream;
    if (Pa_OpenStream(&stream, playback ? nullptr : &params, playback ? &params : nullptr, kRate,
                      frames_per_buffer, paNoFlag, nullptr, nullptr) != paNoError ||
        Pa_StartStream(stream) != paNoError)
        die("cannot open a PortAudio stream");
    return stream;
}

void close_portaudio(PaStream *stream) {
    Pa_AbortStream(stream);
    Pa_CloseStream(stream);
    Pa_Terminate();
}

Cost portaudio_run(const char *device, long frames, bool playback,
                   unsigned long frames_per_buffer) {
    auto sound = buffer_for(playback, frames);
    PaStream *stream = open_portaudio(device, playback, frames_per_buffer);
    Cost cost = measure_chunks(frames, sound, [&](unsigned char *at, long n) {
        if (playback)
            Pa_WriteStream(stream, at, n);
        else
            Pa_ReadStream(stream, at, n);
    });
    close_portaudio(stream);
    return cost;
}

// An 8 KiB target length (the library's 2048-frame buffer), and fragments of
// `fragment` bytes: the server's default, or the library's 64-frame period.
pa_simple *open_simple(pa_stream_direction_t direction, uint32_t fragment) {
    const pa_sample_spec spec = {PA_SAMPLE_S16LE, kRate, static_cast<uint8_t>(kChannels)};
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.tlength = BUFFERSIZE * kFrameBytes;
    if (fragment != 0) {
        attr.minreq = fragment;
        attr.fragsize = fragment;
    }
    int error;
    pa_simple *s = pa_simple_new(nullptr, "transfer_bench", direction, nullptr, "bench", &spec,
                                 nullptr, &attr, &error);
    if (!s)
        die(std::string("pa_simple_new: ") + pa_strerror(error));
    return s;
}

Cost simple_run(long frames, bool playback, uint32_t fragment) {
    auto sound = buffer_for(playback, frames);
    pa_simple *s = open_simple(playback ? PA_STREAM_PLAYBACK : PA_STREAM_RECORD, fragment);
    Cost cost = measure_chunks(frames, sound, [&](unsigned char *at, long n) {
        int error;
        const size_t bytes = static_cast<size_t>(n * kFrameBytes);
        if ((playback ? pa_simple_write(s, at, bytes, &error) : pa_simple_read(s, at, bytes, &error)) < 0)
            die(std::string("pa_simple: ") + pa_strerror(error));
    });
    pa_simple_free(s);
    return cost;
}

// A callback stream that moves `frames` frames through `sound`, a period per
// call, and ends itself once they have been given: as the blocking runs, it
// is measured up to the last transfer, not through the drain or the abort's
// drop and prepare (the stream is aborted, not played out), which are
// measured no more than the blocking runs' drain is.
struct CallbackRun {
    std::vector<unsigned char> *sound;
    long frames;
    long done = 0;
    std::mutex lock;
    std::condition_variable ended;
    bool given = false;  // the call after the last transfer has come
    bool finished = false;
};

int callback_block(void *user, const unsigned char *input, unsigned char *output, unsigned long frames,
                   const sound_callback_time *, unsigned int) {
    auto *run = static_cast<CallbackRun *>(user);
    const long block = static_cast<long>(run->sound->size() / kFrameBytes);
    for (unsigned long f = 0; f < frames;) {
        const long at = (run->done + static_cast<long>(f)) % block;
        const long n = std::min(static_cast<long>(frames - f), block - at);
        if (output != nullptr)
            std::memcpy(output + f * kFrameBytes, &(*run->sound)[at * kFrameBytes], n * kFrameBytes);
        if (input != nullptr)
            std::memcpy(&(*run->sound)[at * kFrameBytes], input + f * kFrameBytes, n * kFrameBytes);
        f += static_cast<unsigned long>(n);
    }
    run->done += static_cast<long>(frames);
    if (run->done <= run->frames)
        return SOUND_CALLBACK_CONTINUE;
    std::lock_guard<std::mutex> hold(run->lock);
    run->given = true;
    run->ended.notify_all();
    return SOUND_CALLBACK_ABORT;
}

void callback_finished(void *user) {
    auto *run = static_cast<CallbackRun *>(user);
    std::lock_guard<std::mutex> hold(run->lock);
    run->finished = true;
    run->ended.notify_all();
}

Cost callback_run(const char *device, long frames, bool playback, unsigned long buffer_us,
                  unsigned long period_us) {
    const LibDirection &lib = playback ? kLibPlay : kLibRecord;
    auto sound = buffer_for(playback, frames);
    if (!lib.choose(buffer_us, period_us) || !lib.open(device) || !lib.setup(kRate, 16, kChannels))
        die("library set-up failed");
    CallbackRun run;
    run.sound = &sound;
    run.frames = frames;
    const unsigned int direction = playback ? SOUND_CALLBACK_PLAYBACK : SOUND_CALLBACK_RECORD;
    Cost cost = measure([&] {
        if (!sound_startCallback(direction, callback_block, callback_finished, &run, 0))
            die("the callback stream did not start");
        std::unique_lock<std::mutex> hold(run.lock);
        run.ended.wait(hold, [&] { return run.given; });
    });
    {
        std::unique_lock<std::mutex> hold(run.lock);
        run.ended.wait(hold, [&] { return run.finished; });
    }
    lib.close();
    return cost;
}

const uint32_t kPeriodBytes = static_cast<uint32_t>(PERIODSIZE * kFrameBytes);

}  // namespace

int main(int argc, char **argv) {
    const std::map<std::string, Cost (*)(const char *, long)> methods = {
        {"lib-play", [](const char *d, long f) { return lib_run(d, f, true); }},
        {"bare-play", bare_play},
        {"floor-play", floor_play},
        {"portaudio-play", [](const char *d, long f) { return portaudio_run(d, f, true, kChunk); }},
        {"portaudio-p64-play",
         [](const char *d, long f) { return portaudio_run(d, f, true, PERIODSIZE); }},
        {"simple-play", [](const char *, long f) { return simple_run(f, true, 0); }},
        {"simple-p64-play", [](const char *, long f) { return simple_run(f, true, kPeriodBytes); }},
        {"lib-record", [](const char *d, long f) { return lib_run(d, f, false); }},
        {"lib50-play", [](const char *d, long f) { return lib_run(d, f, true, 200000, 50000); }},
        {"libclock-play", [](const char *d, long f) { return lib_run(d, f, true, 0, 0, true); }},
        {"libfloat-play", [](const char *d, long f) { return lib_run(d, f, true, 0, 0, false, true); }},
        {"libfloat-record",
         [](const char *d, long f) { return lib_run(d, f, false, 0, 0, false, true); }},
        {"lib50-record", [](const char *d, long f) { return lib_run(d, f, false, 200000, 50000); }},
        {"lib100-play", [](const char *d, long f) { return lib_run(d, f, true, 400000, 100000); }},
        {"lib100-record", [](const char *d, long f) { return lib_run(d, f, false, 400000, 100000); }},
        {"cb50-play", [](const char *d, long f) { return callback_run(d, f, true, 200000, 50000); }},
        {"cb50-record", [](const char *d, long f) { return callback_run(d, f, false, 200000, 50000); }},
        {"cb100-play", [](const char *d, long f) { return callback_run(d, f, true, 400000, 100000); }},
        {"cb100-record", [](const char *d, long f) { return callback_run(d, f, false, 400000, 100000); }},
        {"floor50-play", [](const char *d, long f) { return floor_run(d, f, true, 200, 50); }},
        {"floor50-record", [](const char *d, long f) { return floor_run(d, f, false, 200, 50); }},
        {"floor100-play", [](const char *d, long f) { return floor_run(d, f, true, 400, 100); }},
        {"floor100-record", [](const char *d, long f) { return floor_run(d, f, false, 400, 100); }},
        {"bare-record", bare_record},
        {"floor-record", floor_record},
        {"portaudio-record", [](const char *d, long f) { return portaudio_run(d, f, false, kChunk); }},
        {"portaudio-p64-record",
         [](const char *d, long f) { return portaudio_run(d, f, false, PERIODSIZE); }},
        {"simple-record", [](const char *, long f) { return simple_run(f, false, 0); }},
        {"simple-p64-record", [](const char *, long f) { return simple_run(f, false, kPeriodBytes); }},
    };
    if (argc != 4 || !methods.count(argv[1]))
        die("usage: transfer_bench METHOD DEVICE SECONDS");
    const long frames = static_cast<long>(std::atof(argv[3]) * kRate);
    // Progress lines from the library would cost the measured process nothing,
    // but they would clutter the table.
    if (!freopen("/dev/null", "w", stdout))
        die("cannot silence stdout");
    Cost cost = methods.at(argv[1])(argv[2], frames);
    fprintf(stderr, "RESULT cpu=%.6f switches=%ld wall=%.6f frames=%ld own_cpu=%.6f own_switches=%ld\n",
            cost.cpu, cost.switches, cost.wall, frames, cost.own_cpu, cost.own_switches);
    return 0;
}
