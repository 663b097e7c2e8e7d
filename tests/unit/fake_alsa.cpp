#include "fake_alsa.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

struct _snd_pcm {
    int stream;
};
struct _snd_pcm_hw_params {
    unsigned int rate;
    snd_pcm_uframes_t buffer, period;
};

namespace fake {

Alsa alsa;
static _snd_pcm pcms[2] = {{SND_PCM_STREAM_PLAYBACK}, {SND_PCM_STREAM_CAPTURE}};
static _snd_pcm_hw_params record;

void reset() {
    alsa = Alsa();
}

void push(const std::string &call, int result) {
    alsa.results[call].push_back(result);
}

long count(const std::string &call) {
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
    long period_ns = static_cast<long>(alsa.period * 1000000000ULL / alsa.rate);
    long periods = (alsa.now_ns - alsa.played_ns) / period_ns;
    if (alsa.frozen || alsa.queued == 0) {
        alsa.played_ns = alsa.now_ns;
        return;
    }
    alsa.played_ns += periods * period_ns;
    alsa.queued = std::max(0L, alsa.queued - periods * static_cast<long>(alsa.period));
}

static long room() {
    play_until_now();
    return static_cast<long>(alsa.buffer) - alsa.queued;
}

static unsigned int bytes_per_sample(int format) {
    switch (format) {
    case SND_PCM_FORMAT_S16_LE: return 2;
    case SND_PCM_FORMAT_S24_3LE: return 3;
    case SND_PCM_FORMAT_S32_LE: return 4;
    default: return 1;
    }
}

}  // namespace fake

using fake::alsa;
using fake::log;

extern "C" {

int nanosleep(const struct timespec *req, struct timespec *) {
    alsa.sleeps.push_back(*req);
    if (req->tv_sec < 0 || req->tv_nsec < 0 || req->tv_nsec >= 1000000000L) {
        errno = EINVAL;
        return -1;
    }
    alsa.now_ns += req->tv_sec * 1000000000L + req->tv_nsec;
    return 0;
}

int clock_gettime(clockid_t clock, struct timespec *tp) {
    if (clock != CLOCK_MONOTONIC)
        return static_cast<int>(syscall(SYS_clock_gettime, clock, tp));
    tp->tv_sec = alsa.now_ns / 1000000000L;
    tp->tv_nsec = alsa.now_ns % 1000000000L;
    return 0;
}

const char *snd_strerror(int errnum) {
    return strerror(errnum < 0 ? -errnum : errnum);
}

int snd_pcm_open(snd_pcm_t **pcm, const char *name, snd_pcm_stream_t stream, int mode) {
    int result = log("open", std::string(name) + " " + std::to_string(stream) + " " +
                                 std::to_string(mode));
    if (result == 0)
        *pcm = &fake::pcms[stream];
    return result;
}

int snd_pcm_close(snd_pcm_t *pcm) {
    return log("close", std::to_string(pcm->stream));
}

int snd_pcm_hw_params_malloc(snd_pcm_hw_params_t **params) {
    int result = log("hw_params_malloc");
    if (result == 0)
        *params = &fake::record;
    return result;
}

void snd_pcm_hw_params_free(snd_pcm_hw_params_t *) {
    log("hw_params_free");
}

size_t snd_pcm_hw_params_sizeof(void) {
    return sizeof(_snd_pcm_hw_params);
}

int snd_pcm_hw_params_any(snd_pcm_t *, snd_pcm_hw_params_t *) {
    return log("hw_params_any");
}

int snd_pcm_hw_params_set_access(snd_pcm_t *, snd_pcm_hw_params_t *, snd_pcm_access_t access) {
    alsa.access = access;
    return log("set_access", std::to_string(access));
}

int snd_pcm_hw_params_set_format(snd_pcm_t *, snd_pcm_hw_params_t *, snd_pcm_format_t format) {
    alsa.format = format;
    return log("set_format", std::to_string(format));
}

int snd_pcm_hw_params_set_rate_near(snd_pcm_t *, snd_pcm_hw_params_t *, unsigned int *rate,
                                    int *dir) {
    alsa.rate_asked = *rate;
    alsa.rate_dir_null = dir == nullptr;
    int result = log("set_rate_near", std::to_string(*rate));
    if (result == 0 && alsa.settle_rate != 0)
        *rate = alsa.settle_rate;
    return result;
}

int snd_pcm_hw_params_set_channels(snd_pcm_t *, snd_pcm_hw_params_t *, unsigned int channels) {
    alsa.channels = channels;
    return log("set_channels", std::to_string(channels));
}

int snd_pcm_hw_params_set_buffer_size_near(snd_pcm_t *, snd_pcm_hw_params_t *,
                                           snd_pcm_uframes_t *size) {
    alsa.buffer_asked = *size;
    int result = log("set_buffer_size_near", std::to_string(*size));
    if (result == 0 && alsa.settle_buffer != 0)
        *size = alsa.settle_buffer;
    return result;
}

int snd_pcm_hw_params_set_period_size_near(snd_pcm_t *, snd_pcm_hw_params_t *,
                                           snd_pcm_uframes_t *size, int *dir) {
    alsa.period_asked = *size;
    alsa.period_dir_null = dir == nullptr;
    return log("set_period_size_near", std::to_string(*size));
}

int snd_pcm_hw_params(snd_pcm_t *, snd_pcm_hw_params_t *) {
    int result = log("hw_params");
    if (result == 0) {
        alsa.rate = alsa.settle_rate ? alsa.settle_rate : alsa.rate_asked;
        alsa.buffer = alsa.settle_buffer ? alsa.settle_buffer : alsa.buffer_asked;
        alsa.period = alsa.period_asked;
        alsa.frame_bytes = fake::bytes_per_sample(alsa.format) * alsa.channels;
    }
    return result;
}

int snd_pcm_hw_params_current(snd_pcm_t *, snd_pcm_hw_params_t *params) {
    int result = log("hw_params_current");
    if (result == 0)
        *params = {alsa.rate, alsa.buffer, alsa.period};
    return result;
}

int snd_pcm_hw_params_get_rate(const snd_pcm_hw_params_t *params, unsigned int *rate, int *) {
    *rate = params->rate;
    return 0;
}

int snd_pcm_hw_params_get_buffer_size(const snd_pcm_hw_params_t *params,
                                      snd_pcm_uframes_t *size) {
    *size = params->buffer;
    return 0;
}

int snd_pcm_hw_params_get_period_size(const snd_pcm_hw_params_t *params,
                                      snd_pcm_uframes_t *size, int *) {
    *size = params->period;
    return 0;
}

int snd_pcm_prepare(snd_pcm_t *pcm) {
    return log("prepare", std::to_string(pcm->stream));
}

int snd_pcm_resume(snd_pcm_t *) {
    return log("resume");
}

int snd_pcm_wait(snd_pcm_t *, int timeout) {
    int result = log("wait", std::to_string(timeout), 1);
    if (result < 0)
        errno = alsa.wait_errno;
    return result;
}

snd_pcm_sframes_t snd_pcm_avail_update(snd_pcm_t *) {
    log("avail");
    if (!alsa.avail.empty()) {
        long scripted = alsa.avail.front();
        alsa.avail.pop_front();
        return scripted;
    }
    return fake::room();
}

snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t *, const void *buffer, snd_pcm_uframes_t size) {
    log("writei", std::to_string(size));
    alsa.writes.push_back({buffer, size, fake::room()});
    long result = static_cast<long>(size);
    if (!alsa.transfer.empty()) {
        result = alsa.transfer.front();
        alsa.transfer.pop_front();
    }
    if (result > 0) {
        // A blocking write waits for the device to play what does not fit.
        long excess = alsa.queued + result - static_cast<long>(alsa.buffer);
        if (excess > 0 && !alsa.frozen)
            alsa.now_ns += static_cast<long>(excess * 1000000000LL / alsa.rate);
        alsa.queued = std::min(alsa.queued + result, static_cast<long>(alsa.buffer));
    }
    return result;
}

snd_pcm_sframes_t snd_pcm_readi(snd_pcm_t *, void *buffer, snd_pcm_uframes_t size) {
    log("readi", std::to_string(size));
    alsa.reads.push_back({buffer, size, 0});
    long result = static_cast<long>(size);
    if (!alsa.transfer.empty()) {
        result = alsa.transfer.front();
        alsa.transfer.pop_front();
    }
    // Captured bytes count up, so a frame the caller drops or overwrites
    // shows up as a gap in the sequence.
    unsigned char *bytes = static_cast<unsigned char *>(buffer);
    for (long i = 0; i < std::max(result, 0L) * static_cast<long>(alsa.frame_bytes); ++i)
        bytes[i] = alsa.next_byte++;
    return result;
}

}  // extern "C"
