// SPDX-License-Identifier: MIT
// The two directions' state, the table that tells them apart, and the pace
// of the device a transfer or drain waits on.
#include "internal.h"

#include <algorithm>

extern "C" {
const int MAXFRAME = ALSAAUDIO_MAXFRAME;
const int BUFFERSIZE = ALSAAUDIO_BUFFERSIZE;
const int PERIODSIZE = ALSAAUDIO_PERIODSIZE;
}

namespace alsaaudio_detail {

snd_pcm_t *s_PlaybackHandle = nullptr;
snd_pcm_t *s_RecordHandle = nullptr;
int32_t m_intPlaybackFrame = 1;
int32_t m_intRecordFrame = 1;

namespace {
Slot g_playback_slot;
Slot g_record_slot;

// Short enough that a stall is noticed close to its time-out.
constexpr int64_t kLongestNapNanos = kNanosPerSecond / 20;
constexpr int64_t kShortestNapNanos = 1000;
constexpr int64_t kLongestPeriodNapNanos = kNanosPerSecond / 2;
}  // namespace

const Direction kPlayback = {
    s_PlaybackHandle,
    m_intPlaybackFrame,
    g_playback_slot,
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
    "timed out waiting for room in playback audio interface\n",
    "playback audio interface is not answering\n",
    "playback audio interface is gone (%s)\n",
    "playback audio interface runs a callback stream\n",
    "playback audio interface lost its server\n",
    "playback audio interface lost its server: reconnected\n",
    "playback audio interface lost its server: the new one runs at another rate or format\n",
    true,
};

const Direction kRecord = {
    s_RecordHandle,
    m_intRecordFrame,
    g_record_slot,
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
    "timed out waiting for frames from record audio interface\n",
    "record audio interface is not answering\n",
    "record audio interface is gone (%s)\n",
    "record audio interface runs a callback stream\n",
    "record audio interface lost its server\n",
    "record audio interface lost its server: reconnected\n",
    "record audio interface lost its server: the new one runs at another rate or format\n",
    false,
};


unsigned long next_stream_id() {
    static std::atomic<unsigned long> last{0};
    unsigned long id = ++last;
    while (id == 0)  // after a wrap, 0 stays "closed"
        id = ++last;
    return id;
}

int64_t frames_to_nanos(snd_pcm_uframes_t frames, unsigned int rate) {
    return static_cast<int64_t>(frames) * kNanosPerSecond / rate;
}

int64_t stall_nanos(snd_pcm_uframes_t period, snd_pcm_uframes_t buffer, unsigned int rate) {
    return kStallBaseNanos + frames_to_nanos(period, rate) + frames_to_nanos(buffer, rate);
}

int64_t settled_stall_nanos(const Slot &slot) {
    const unsigned long rate = slot.rate;
    if (rate == 0)
        return kStallBaseNanos;
    return stall_nanos(slot.period_size, slot.buffer_size, static_cast<unsigned int>(rate));
}

Pace device_pace(snd_pcm_t *handle) {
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
    pace.stall_nanos = stall_nanos(pace.period, pace.buffer, pace.rate);
    pace.few_periods = pace.buffer < 2 * static_cast<snd_pcm_uframes_t>(MAXFRAME) ||
                       4 * pace.period >= pace.buffer;
    return pace;
}

// Sleeps for about as long as `frames` take to play or arrive: the device
// cannot have them any sooner. Frames move a period at a time, so shorter
// naps would only wake up to find nothing new; but where periods are few and
// long, a nap of a period that overshoots slides past a period step now and
// then, and the buffer cannot ride out a step missed, so there naps stay
// within half a period. Every nap is long enough for time to pass, so that a
// stall is always noticed.
void sleep_for_frames(snd_pcm_uframes_t frames, const Pace &pace) {
    const snd_pcm_uframes_t awaited =
        pace.few_periods ? std::min(frames, (pace.period + 1) / 2)
                         : std::max(frames, pace.period);
    sleep_nanos(std::clamp(frames_to_nanos(awaited, pace.rate), kShortestNapNanos,
                           kLongestNapNanos));
}

void sleep_for_shortfall(snd_pcm_uframes_t frames, const Pace &pace) {
    // At least a quarter period: a device stalled a few frames short of the
    // chunk is not polled in a spin until the stall time runs out. At most
    // half a second, where periods are longer: a nap is under a second.
    const int64_t period = std::min(frames_to_nanos(pace.period, pace.rate), kLongestPeriodNapNanos);
    sleep_nanos(std::clamp(std::max(frames_to_nanos(frames, pace.rate), period / 4), kShortestNapNanos,
                           std::max(kLongestNapNanos, period)));
}

}  // namespace alsaaudio_detail
