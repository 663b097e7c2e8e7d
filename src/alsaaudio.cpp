// alsaaudio: one blocking playback stream and one blocking capture stream on
// ALSA PCM devices, behind flat C functions.
#include "alsaaudio.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

extern "C" {
const int MAXFRAME = 512;
const int BUFFERSIZE = 2048;
const int PERIODSIZE = 64;
}

namespace {

snd_pcm_t *s_PlaybackHandle = nullptr;
snd_pcm_t *s_RecordHandle = nullptr;
int32_t m_intPlaybackFrame = 1;
int32_t m_intRecordFrame = 1;

// The two directions differ only in these values, so open, close, setup and
// preparation are written once against this table.
struct Direction {
    snd_pcm_t *&handle;
    int32_t &frame;
    snd_pcm_stream_t stream;
    const char *opening;
    const char *open_failed;
    const char *freed;
    const char *no_handle;
    const char *setup_failed;
    const char *set_up;
    const char *prepare_failed;
    const char *poll_failed;
    const char *ready;
};

const Direction kPlayback = {
    s_PlaybackHandle,
    m_intPlaybackFrame,
    SND_PCM_STREAM_PLAYBACK,
    "opening device '%s' for playback\n",
    "cannot open audio device '%s' for playback(%s)\n",
    "playback audio interface freed.\n",
    "cannot setup playback device. no handle\n",
    "cannot setup playback device. error occurred\n",
    "playback audio interface set up.\n",
    "cannot prepare playback audio interface for use (%s)\n",
    "playback poll failed (%s)\n",
    "playback audio interface ready for use\n",
};

const Direction kRecord = {
    s_RecordHandle,
    m_intRecordFrame,
    SND_PCM_STREAM_CAPTURE,
    "opening device '%s' for record\n",
    "cannot open audio device '%s' for record (%s)\n",
    "record audio interface freed.\n",
    "cannot setup record device. no handle\n",
    "cannot setup record device. error occurred\n",
    "record audio interface set up.\n",
    "cannot prepare record audio interface for use (%s)\n",
    "record poll failed (%s)\n",
    "record audio interface ready for use\n",
};

constexpr long kNanosPerSecond = 1000000000L;

// A stream whose free space has not grown for this long has stopped taking
// frames (a suspended sink, a stalled or unplugged device), so the writer
// gives up instead of waiting forever.
constexpr long kStallTimeoutNanos = kNanosPerSecond;
// Short enough that a stall is noticed close to its time-out.
constexpr long kLongestRoomSleepNanos = kNanosPerSecond / 20;
// A chunk that underruns again after this many repairs will not play.
constexpr int kMostUnderrunRepairs = 8;
// Reads in a row that move no frame before capture gives up.
constexpr int kMostFailedReads = 16;
// A suspended capture stream is asked to resume this often, this far apart,
// before it is prepared instead.
constexpr int kMostResumeTries = 100;
constexpr long kResumeRetryNanos = 10 * 1000 * 1000;

bool sleep_nanos(long nanos) {
    if (nanos <= 0 || nanos >= kNanosPerSecond)
        return false;
    timespec interval = {0, nanos};
    nanosleep(&interval, nullptr);
    return true;
}

long monotonic_nanos() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * kNanosPerSecond + now.tv_nsec;
}

sound_bool open_direction(const Direction &d, const char *name) {
    if (name == nullptr)
        return 0;
    printf(d.opening, name);
    snd_pcm_t *handle = nullptr;
    int err = snd_pcm_open(&handle, name, d.stream, 0);
    if (err < 0) {
        fprintf(stderr, d.open_failed, name, snd_strerror(err));
        return 0;
    }
    d.handle = handle;
    return 1;
}

void close_direction(const Direction &d) {
    if (d.handle == nullptr)
        return;
    snd_pcm_close(d.handle);
    d.handle = nullptr;
    printf("%s", d.freed);
}

// The formats whose sample size matches the frame size rule of bits/8 bytes.
bool format_for_width(unsigned long bits, snd_pcm_format_t *format) {
    switch (bits) {
    case 8: *format = SND_PCM_FORMAT_S8; return true;
    case 16: *format = SND_PCM_FORMAT_S16_LE; return true;
    case 24: *format = SND_PCM_FORMAT_S24_3LE; return true;
    case 32: *format = SND_PCM_FORMAT_S32_LE; return true;
    default: return false;
    }
}

// Reports the first failed step of the negotiation; the record is freed by the
// caller on every path.
bool negotiate(snd_pcm_t *handle, snd_pcm_hw_params_t *hw_params, snd_pcm_format_t format,
               unsigned long freq, unsigned long channels) {
    unsigned int rate = static_cast<unsigned int>(freq);
    snd_pcm_uframes_t buffer_size = BUFFERSIZE;
    snd_pcm_uframes_t period_size = PERIODSIZE;
    const char *failed = nullptr;
    int err;
    if ((err = snd_pcm_hw_params_any(handle, hw_params)) < 0)
        failed = "cannot initialize hardware parameter structure (%s)\n";
    else if ((err = snd_pcm_hw_params_set_access(handle, hw_params,
                                                 SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
        failed = "cannot set access type (%s)\n";
    else if ((err = snd_pcm_hw_params_set_format(handle, hw_params, format)) < 0)
        failed = "cannot set sample format (%s)\n";
    else if ((err = snd_pcm_hw_params_set_rate_near(handle, hw_params, &rate, nullptr)) < 0)
        failed = "cannot set sample rate (%s)\n";
    else if ((err = snd_pcm_hw_params_set_channels(handle, hw_params,
                                                   static_cast<unsigned int>(channels))) < 0)
        failed = "cannot set channel count (%s)\n";
    else if ((err = snd_pcm_hw_params_set_buffer_size_near(handle, hw_params, &buffer_size)) < 0)
        failed = "cannot set buffer size (%s)\n";
    else if ((err = snd_pcm_hw_params_set_period_size_near(handle, hw_params, &period_size,
                                                           nullptr)) < 0)
        failed = "cannot set period size (%s)\n";
    else if ((err = snd_pcm_hw_params(handle, hw_params)) < 0)
        failed = "cannot set parameters (%s)\n";
    if (failed == nullptr)
        return true;
    fprintf(stderr, failed, snd_strerror(err));
    return false;
}

sound_bool setup_direction(const Direction &d, unsigned long freq, unsigned long bits,
                           unsigned long channels) {
    if (d.handle == nullptr) {
        fprintf(stderr, "%s", d.no_handle);
        return 0;
    }
    if (!sound_setupDevice(d.handle, freq, bits, channels)) {
        fprintf(stderr, "%s", d.setup_failed);
        return 0;
    }
    d.frame = static_cast<int32_t>(static_cast<uint32_t>(bits * channels) / 8);
    printf("%s", d.set_up);
    return 1;
}

sound_bool prepare_direction(const Direction &d) {
    if (d.handle == nullptr)
        return 0;
    int err = snd_pcm_prepare(d.handle);
    if (err < 0) {
        fprintf(stderr, d.prepare_failed, snd_strerror(err));
        return 0;
    }
    if (snd_pcm_wait(d.handle, 1000) < 0) {
        fprintf(stderr, d.poll_failed, strerror(errno));
        return 0;
    }
    printf("%s", d.ready);
    return 1;
}

unsigned long buffer_level(snd_pcm_t *handle) {
    if (handle == nullptr)
        return 0;
    return static_cast<unsigned long>(snd_pcm_avail_update(handle));
}

void copy_catalogue_name(char *name, unsigned long index) {
    static const char *const kCatalogue[] = {"default", "plughw:0,0"};
    const char *entry = kCatalogue[index == 0 ? 0 : 1];
    memcpy(name, entry, strlen(entry) + 1);
}

// What the playback device settled on, as far as the wait for room needs it.
struct Pace {
    unsigned int rate = 48000;
    snd_pcm_uframes_t buffer = BUFFERSIZE;
    snd_pcm_uframes_t period = PERIODSIZE;
};

Pace playback_pace(snd_pcm_t *handle) {
    Pace pace;
    snd_pcm_hw_params_t *current;
    snd_pcm_hw_params_alloca(&current);
    if (snd_pcm_hw_params_current(handle, current) == 0) {
        unsigned int rate = 0;
        snd_pcm_uframes_t buffer = 0, period = 0;
        if (snd_pcm_hw_params_get_rate(current, &rate, nullptr) == 0 && rate > 0)
            pace.rate = rate;
        if (snd_pcm_hw_params_get_buffer_size(current, &buffer) == 0 && buffer > 0)
            pace.buffer = buffer;
        if (snd_pcm_hw_params_get_period_size(current, &period, nullptr) == 0 && period > 0)
            pace.period = period;
    }
    return pace;
}

// Sleeps for about as long as `frames` take to play: the device cannot have
// made that room any sooner. Room grows a period at a time, so shorter naps
// would only wake up to find nothing new; and every nap is long enough for
// time to pass, so that a stall is always noticed.
void sleep_for_frames(snd_pcm_uframes_t frames, const Pace &pace) {
    constexpr long kShortestRoomSleepNanos = 1000;
    const snd_pcm_uframes_t awaited = std::max(frames, pace.period);
    long nanos = kLongestRoomSleepNanos;
    if (awaited < pace.rate)
        nanos = static_cast<long>(awaited * kNanosPerSecond / pace.rate);
    sleep_nanos(std::clamp(nanos, kShortestRoomSleepNanos, kLongestRoomSleepNanos));
}

enum class Room { ready, closed, stalled };

// What one call of sound_outputData learns about the device as it goes.
struct Writer {
    Pace pace;
    bool paced = false;
    // Room the device has reported and no write has used up yet: room only
    // grows while the device plays, so a chunk that fits needs no new query.
    snd_pcm_uframes_t credit = 0;
};

// Waits until the device reports room for the whole chunk (or as much as its
// buffer can ever hold), or a negative code, which the write then reports.
Room wait_for_room(snd_pcm_uframes_t output, Writer *w) {
    if (w->credit >= output)
        return Room::ready;
    unsigned long room = buffer_level(s_PlaybackHandle);
    if (room < output) {
        if (!w->paced) {
            w->pace = playback_pace(s_PlaybackHandle);
            w->paced = true;
        }
        const snd_pcm_uframes_t wanted = std::min(output, w->pace.buffer);
        long last_growth = monotonic_nanos();
        while (room < wanted) {
            sleep_for_frames(wanted - room, w->pace);
            if (s_PlaybackHandle == nullptr)
                return Room::closed;
            unsigned long now_room = buffer_level(s_PlaybackHandle);
            long now = monotonic_nanos();
            if (now_room > room)
                last_growth = now;
            else if (now - last_growth >= kStallTimeoutNanos)
                return Room::stalled;
            room = now_room;
        }
    }
    // A negative code read as unsigned is no room at all.
    w->credit = static_cast<snd_pcm_sframes_t>(room) < 0 ? 0 : room;
    return Room::ready;
}

// Brings a suspended stream back: resume while the device asks for patience,
// and prepare it when resuming is refused or takes too long.
void bring_back_suspended(snd_pcm_t *handle) {
    int err;
    for (int tries = 0; (err = snd_pcm_resume(handle)) == -EAGAIN && tries < kMostResumeTries;
         ++tries)
        sleep_nanos(kResumeRetryNanos);
    if (err < 0)
        snd_pcm_prepare(handle);
}

}  // namespace

extern "C" {

ALSAAUDIO_API sound_bool sound_initPlayback(const char *name) {
    return open_direction(kPlayback, name);
}

ALSAAUDIO_API sound_bool sound_initRecord(const char *name) {
    return open_direction(kRecord, name);
}

ALSAAUDIO_API void sound_exitPlayback(void) {
    close_direction(kPlayback);
}

ALSAAUDIO_API void sound_exitRecord(void) {
    close_direction(kRecord);
}

ALSAAUDIO_API sound_bool sound_setupDevice(snd_pcm_t *handle, unsigned long freq,
                                           unsigned long bits, unsigned long channels) {
    printf("setting device to %i hz %i bits %i channels\n", static_cast<int>(freq),
           static_cast<int>(bits), static_cast<int>(channels));
    if (handle == nullptr) {
        fprintf(stderr, "cannot setup device. no handle\n");
        return 0;
    }
    snd_pcm_format_t format;
    if (!format_for_width(bits, &format)) {
        fprintf(stderr, "cannot set sample format (%s)\n", snd_strerror(-EINVAL));
        return 0;
    }
    snd_pcm_hw_params_t *hw_params = nullptr;
    int err = snd_pcm_hw_params_malloc(&hw_params);
    if (err < 0) {
        fprintf(stderr, "cannot allocate hardware parameter structure (%s)\n", snd_strerror(err));
        return 0;
    }
    bool ok = negotiate(handle, hw_params, format, freq, channels);
    snd_pcm_hw_params_free(hw_params);
    return ok ? 1 : 0;
}

ALSAAUDIO_API sound_bool sound_setupPlaybackDevice(unsigned long freq, unsigned long bits,
                                                   unsigned long channels) {
    return setup_direction(kPlayback, freq, bits, channels);
}

ALSAAUDIO_API sound_bool sound_setupRecordDevice(unsigned long freq, unsigned long bits,
                                                 unsigned long channels) {
    return setup_direction(kRecord, freq, bits, channels);
}

ALSAAUDIO_API sound_bool sound_play(void) {
    return prepare_direction(kPlayback);
}

ALSAAUDIO_API sound_bool sound_record(void) {
    return prepare_direction(kRecord);
}

ALSAAUDIO_API void sound_enumerateDevices(void) {}

ALSAAUDIO_API unsigned long sound_getPlaybackDeviceCount(void) {
    return 2;
}

ALSAAUDIO_API unsigned long sound_getRecordDeviceCount(void) {
    return 2;
}

ALSAAUDIO_API void sound_getPlaybackDeviceName(char *name, unsigned long index) {
    copy_catalogue_name(name, index);
}

ALSAAUDIO_API void sound_getRecordDeviceName(char *name, unsigned long index) {
    copy_catalogue_name(name, index);
}

ALSAAUDIO_API unsigned long sound_getPlayBufferlen(void) {
    return buffer_level(s_PlaybackHandle);
}

ALSAAUDIO_API unsigned long sound_getRecordBufferlen(void) {
    return buffer_level(s_RecordHandle);
}

ALSAAUDIO_API void sound_sleep(int ms) {
    // 64-bit so that no int makes the product overflow.
    sleep_nanos(static_cast<long>(static_cast<int64_t>(ms) * 100));
}

ALSAAUDIO_API sound_bool sound_outputData(const unsigned char *data, long len) {
    if (s_PlaybackHandle == nullptr)
        return 0;
    Writer writer;
    int repairs = 0;
    while (len > 0) {
        const snd_pcm_uframes_t output = static_cast<snd_pcm_uframes_t>(std::min(len, 512L));
        Room room = wait_for_room(output, &writer);
        if (room == Room::stalled) {
            fprintf(stderr, "timed out waiting for room in playback audio interface\n");
            return 0;
        }
        snd_pcm_t *handle = s_PlaybackHandle;
        if (room == Room::closed || handle == nullptr)
            return 0;
        snd_pcm_sframes_t written = snd_pcm_writei(handle, data, output);
        if (written == static_cast<snd_pcm_sframes_t>(output)) {
            len -= static_cast<long>(output);
            data += output * static_cast<snd_pcm_uframes_t>(m_intPlaybackFrame);
            writer.credit = writer.credit > output ? writer.credit - output : 0;
            repairs = 0;
            continue;
        }
        writer.credit = 0;
        if (written == -EPIPE) {
            if (repairs++ == kMostUnderrunRepairs) {
                fprintf(stderr, "cannot recover playback audio interface from underrun (%s)\n",
                        snd_strerror(-EPIPE));
                return 0;
            }
            fprintf(stderr, "\nbroken pipe in playback audio interface. fixing...\n");
            snd_pcm_prepare(handle);
        } else {
            fprintf(stderr, "write to audio interface failed (%i) (%s)\n",
                    static_cast<int>(written), snd_strerror(static_cast<int>(written)));
            return 0;
        }
    }
    return 1;
}

ALSAAUDIO_API sound_bool sound_inputData(unsigned char *data, long len) {
    if (s_RecordHandle == nullptr)
        return 0;
    if (len <= 0)
        return 1;
    int idle_reads = 0;
    for (;;) {
        snd_pcm_t *handle = s_RecordHandle;
        const snd_pcm_uframes_t input = static_cast<snd_pcm_uframes_t>(std::min(len, 512L));
        snd_pcm_sframes_t got = snd_pcm_readi(handle, data, input);
        if (got > 0) {
            // A short read is what came in before an error stopped the
            // stream: those frames are real, so they are kept.
            len -= static_cast<long>(got);
            data += static_cast<snd_pcm_uframes_t>(got) *
                    static_cast<snd_pcm_uframes_t>(m_intRecordFrame);
            idle_reads = 0;
            if (len <= 0)
                return 1;
        } else {
            if (got == -ESTRPIPE) {
                fprintf(stderr, "read from audio interface failed (%i) (%s)\n",
                        static_cast<int>(got), snd_strerror(static_cast<int>(got)));
                bring_back_suspended(handle);
            } else if (got < 0) {
                snd_pcm_prepare(handle);
                fprintf(stderr, "read from audio interface failed (%i) (%s)\n",
                        static_cast<int>(got), snd_strerror(static_cast<int>(got)));
            }
            if (++idle_reads == kMostFailedReads) {
                fprintf(stderr, "read from audio interface failed %i times in a row. giving up\n",
                        kMostFailedReads);
                return 0;
            }
        }
        if (s_RecordHandle == nullptr)
            return 0;
    }
}

}  // extern "C"
