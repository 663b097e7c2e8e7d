#include "fake_alsa.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>

struct _snd_pcm {
    int stream;
    unsigned int frame_bytes;  // as installed by the last setup of this handle
};
struct _snd_pcm_hw_params {
    unsigned int rate;
    snd_pcm_uframes_t buffer, period;
};

namespace fake {

Alsa alsa;
std::atomic<long> now_ns{0};
// Playback and capture may run in two threads; every fake call holds this.
static std::mutex guard;
static _snd_pcm pcms[3] = {{SND_PCM_STREAM_PLAYBACK, 1}, {SND_PCM_STREAM_CAPTURE, 1},
                           {SND_PCM_STREAM_PLAYBACK, 1}};
static _snd_pcm_hw_params record;

void reset() {
    std::lock_guard<std::mutex> lock(guard);
    alsa = Alsa();
    now_ns = 0;
}

snd_pcm_t *spare() {
    return &pcms[2];
}

void push(const std::string &call, int result) {
    std::lock_guard<std::mutex> lock(guard);
    alsa.results[call].push_back(result);
}

long count(const std::string &call) {
    std::lock_guard<std::mutex> lock(guard);
    return std::count_if(alsa.calls.begin(), alsa.calls.end(), [&](const std::string &c) {
        return c == call || c.rfind(call + " ", 0) == 0;
    });
}

static int log(const std::string &name, const std::string &args = "", int fallback = 0) {
    alsa.calls.push_back(args.empty() ? name : name + " " + args);
    auto &queue = alsa.results[name];
    if (queue.empty())
        return fallback;
    int result = queue.front();
    queue.pop_front();
    return result;
}

// Plays whole periods for the virtual time gone by since the last look.
static void play_until_now() {
    long period_ns = alsa.rate ? static_cast<long>(alsa.period * 1000000000ULL / alsa.rate) : 0;
    long periods = period_ns > 0 ? (fake::now_ns - alsa.played_ns) / period_ns : 0;
    if (alsa.frozen || alsa.queued == 0 || period_ns <= 0) {
        alsa.played_ns = fake::now_ns;
        return;
    }
    alsa.played_ns += periods * period_ns;
    alsa.queued = std::max(0L, alsa.queued - periods * static_cast<long>(alsa.period));
}

static long room() {
    play_until_now();
    return static_cast<long>(alsa.buffer) - alsa.queued;
}

// The frame size as the library computes it, overflow included, so that the
// fake never fills more of a buffer than the library advances through.
static unsigned int frame_bytes(int format, unsigned int channels) {
    unsigned int bits = 8;
    switch (format) {
    case SND_PCM_FORMAT_S16_LE: bits = 16; break;
    case SND_PCM_FORMAT_S24_3LE: bits = 24; break;
    case SND_PCM_FORMAT_S32_LE: bits = 32; break;
    default: break;
    }
    return bits * channels / 8;
}

// A scripted transfer result; the device never moves more than it was asked.
static long transfer_result(snd_pcm_uframes_t size) {
    long result = static_cast<long>(size);
    if (!alsa.transfer.empty()) {
        result = std::min(alsa.transfer.front(), result);
        alsa.transfer.pop_front();
    }
    return result;
}

}  // namespace fake

using fake::alsa;
using fake::log;

extern "C" {

int nanosleep(const struct timespec *req, struct timespec *) {
    std::lock_guard<std::mutex> lock(fake::guard);
    alsa.sleeps.push_back(*req);
    if (req->tv_sec < 0 || req->tv_nsec < 0 || req->tv_nsec >= 1000000000L) {
        errno = EINVAL;
        return -1;
    }
    fake::now_ns += req->tv_sec * 1000000000L + req->tv_nsec;
    return 0;
}

int clock_gettime(clockid_t clock, struct timespec *tp) {
    if (clock != CLOCK_MONOTONIC)
        return static_cast<int>(syscall(SYS_clock_gettime, clock, tp));
    const long now = fake::now_ns;
    tp->tv_sec = now / 1000000000L;
    tp->tv_nsec = now % 1000000000L;
    return 0;
}

const char *snd_strerror(int errnum) {
    if (errnum < 0)
        errnum = errnum == INT_MIN ? INT_MAX : -errnum;
    return strerror(errnum);
}

int snd_pcm_open(snd_pcm_t **pcm, const char *name, snd_pcm_stream_t stream, int mode) {
    std::lock_guard<std::mutex> lock(fake::guard);
    int result = log("open", std::string(name) + " " + std::to_string(stream) + " " +
                                 std::to_string(mode));
    if (result == 0)
        *pcm = &fake::pcms[stream];
    return result;
}

int snd_pcm_close(snd_pcm_t *pcm) {
    std::lock_guard<std::mutex> lock(fake::guard);
    return log("close", std::to_string(pcm->stream));
}

int snd_pcm_hw_params_malloc(snd_pcm_hw_params_t **params) {
    std::lock_guard<std::mutex> lock(fake::guard);
    int result = log("hw_params_malloc");
    if (result == 0)
        *params = &fake::record;
    return result;
}

void snd_pcm_hw_params_free(snd_pcm_hw_params_t *) {
    std::lock_guard<std::mutex> lock(fake::guard);
    log("hw_params_free");
}

size_t snd_pcm_hw_params_sizeof(void) {
    std::lock_guard<std::mutex> lock(fake::guard);
    return sizeof(_snd_pcm_hw_params);
}

int snd_pcm_hw_params_any(snd_pcm_t *, snd_pcm_hw_params_t *) {
    std::lock_guard<std::mutex> lock(fake::guard);
    return log("hw_params_any");
}

int snd_pcm_hw_params_set_access(snd_pcm_t *, snd_pcm_hw_params_t *, snd_pcm_access_t access) {
    std::lock_guard<std::mutex> lock(fake::guard);
    alsa.access = access;
    return log("set_access", std::to_string(access));
}

int snd_pcm_hw_params_set_format(snd_pcm_t *, snd_pcm_hw_params_t *, snd_pcm_format_t format) {
    std::lock_guard<std::mutex> lock(fake::guard);
    alsa.format = format;
    return log("set_format", std::to_string(format));
}

int snd_pcm_hw_params_set_rate_near(snd_pcm_t *, snd_pcm_hw_params_t *, unsigned int *rate,
                                    int *dir) {
    std::lock_guard<std::mutex> lock(fake::guard);
    alsa.rate_asked = *rate;
    alsa.rate_dir_null = dir == nullptr;
    int result = log("set_rate_near", std::to_string(*rate));
    if (result == 0 && alsa.settle_rate != 0)
        *rate = alsa.settle_rate;
    return result;
}

int snd_pcm_hw_params_set_channels(snd_pcm_t *, snd_pcm_hw_params_t *, unsigned int channels) {
    std::lock_guard<std::mutex> lock(fake::guard);
    alsa.channels = channels;
    return log("set_channels", std::to_string(channels));
}

int snd_pcm_hw_params_set_buffer_size_near(snd_pcm_t *, snd_pcm_hw_params_t *,
                                           snd_pcm_uframes_t *size) {
    std::lock_guard<std::mutex> lock(fake::guard);
    alsa.buffer_asked = *size;
    int result = log("set_buffer_size_near", std::to_string(*size));
    if (result == 0 && alsa.settle_buffer != 0)
        *size = alsa.settle_buffer;
    return result;
}

int snd_pcm_hw_params_set_period_size_near(snd_pcm_t *, snd_pcm_hw_params_t *,
                                           snd_pcm_uframes_t *size, int *dir) {
    std::lock_guard<std::mutex> lock(fake::guard);
    alsa.period_asked = *size;
    alsa.period_dir_null = dir == nullptr;
    return log("set_period_size_near", std::to_string(*size));
}

int snd_pcm_hw_params(snd_pcm_t *pcm, snd_pcm_hw_params_t *) {
    std::lock_guard<std::mutex> lock(fake::guard);
    int result = log("hw_params");
    if (result == 0) {
        alsa.rate = alsa.settle_rate ? alsa.settle_rate : alsa.rate_asked;
        alsa.buffer = alsa.settle_buffer ? alsa.settle_buffer : alsa.buffer_asked;
        alsa.period = alsa.period_asked;
        pcm->frame_bytes = fake::frame_bytes(alsa.format, alsa.channels);
    }
    return result;
}

int snd_pcm_hw_params_current(snd_pcm_t *, snd_pcm_hw_params_t *params) {
    std::lock_guard<std::mutex> lock(fake::guard);
    int result = log("hw_params_current");
    if (result == 0)
        *params = {alsa.rate, alsa.buffer, alsa.period};
    return result;
}

int snd_pcm_hw_params_get_rate(const snd_pcm_hw_params_t *params, unsigned int *rate, int *) {
    std::lock_guard<std::mutex> lock(fake::guard);
    *rate = params->rate;
    return 0;
}

int snd_pcm_hw_params_get_buffer_size(const snd_pcm_hw_params_t *params,
                                      snd_pcm_uframes_t *size) {
    std::lock_guard<std::mutex> lock(fake::guard);
    *size = params->buffer;
    return 0;
}

int snd_pcm_hw_params_get_period_size(const snd_pcm_hw_params_t *params,
                                      snd_pcm_uframes_t *size, int *) {
    std::lock_guard<std::mutex> lock(fake::guard);
    *size = params->period;
    return 0;
}

int snd_pcm_prepare(snd_pcm_t *pcm) {
    std::lock_guard<std::mutex> lock(fake::guard);
    return log("prepare", std::to_string(pcm->stream));
}

int snd_pcm_resume(snd_pcm_t *) {
    std::lock_guard<std::mutex> lock(fake::guard);
    return log("resume");
}

int snd_pcm_wait(snd_pcm_t *, int timeout) {
    std::lock_guard<std::mutex> lock(fake::guard);
    int result = log("wait", std::to_string(timeout), 1);
    if (result < 0)
        errno = alsa.wait_errno;
    return result;
}

snd_pcm_sframes_t snd_pcm_avail_update(snd_pcm_t *) {
    std::lock_guard<std::mutex> lock(fake::guard);
    log("avail");
    if (!alsa.avail.empty()) {
        long scripted = alsa.avail.front();
        alsa.avail.pop_front();
        return scripted;
    }
    return fake::room();
}

snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t *, const void *buffer, snd_pcm_uframes_t size) {
    std::lock_guard<std::mutex> lock(fake::guard);
    log("writei", std::to_string(size));
    alsa.writes.push_back({buffer, size, fake::room()});
    long result = fake::transfer_result(size);
    if (result > 0) {
        // A blocking write waits for the device to play what does not fit.
        long excess = alsa.queued + result - static_cast<long>(alsa.buffer);
        if (excess > 0 && !alsa.frozen && alsa.rate > 0)
            fake::now_ns += static_cast<long>(excess * 1000000000LL / alsa.rate);
        alsa.queued = std::min(alsa.queued + result, static_cast<long>(alsa.buffer));
    }
    return result;
}

snd_pcm_sframes_t snd_pcm_readi(snd_pcm_t *pcm, void *buffer, snd_pcm_uframes_t size) {
    std::lock_guard<std::mutex> lock(fake::guard);
    log("readi", std::to_string(size));
    alsa.reads.push_back({buffer, size, 0});
    long result = fake::transfer_result(size);
    // Captured bytes count up, so a frame the caller drops or overwrites
    // shows up as a gap in the sequence.
    unsigned char *bytes = static_cast<unsigned char *>(buffer);
    for (long i = 0; i < std::max(result, 0L) * static_cast<long>(pcm->frame_bytes); ++i)
        bytes[i] = alsa.next_byte++;
    return result;
}

}  // extern "C"
