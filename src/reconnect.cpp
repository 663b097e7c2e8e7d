// SPDX-License-Identifier: MIT
// Surviving a sound server's restart: a transfer whose server is gone opens
// the same device again, set up as the last setup was asked, and goes on with
// the client's frames, for as long as the client allowed (0, the default:
// the call fails, as it always did).
#include "internal.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

namespace alsaaudio_detail {
namespace {

// The longest a client may wait for its server: ten minutes.
constexpr unsigned long kLongestReconnectMs = 600000;
// Between two attempts: a new server takes a while to answer, and an open
// that finds none costs a connect.
constexpr int64_t kAttemptNanos = 150 * 1000 * 1000;
// The longest nap between looks at a close from another thread.
constexpr int64_t kNapNanos = 50 * 1000 * 1000;

sound_bool choose_reconnect(const Direction &d, unsigned long ms) {
    if (ms > kLongestReconnectMs) {
        failure("cannot wait %lu ms for a sound server to come back: 600000 at most\n", ms);
        return 0;
    }
    d.slot.reconnect_ms = ms;
    return 1;
}

// A dead handle is closed on a thread of its own: whatever its plugin may
// still wait for, the stream goes on without it.
void close_aside(snd_pcm_t *handle) {
    try {
        std::thread([handle] {
            const Hushed quiet;
            snd_pcm_close(handle);
        }).detach();
    } catch (const std::system_error &) {
        snd_pcm_close(handle);
    }
}

}  // namespace

bool server_gone(const Slot &slot, long err) {
    return slot.chain.server &&
           (err == -EIO || err == -ENOTCONN || err == -ECONNRESET || err == -ESHUTDOWN);
}

bool reconnect(const Direction &d, InUse &use) {
    Slot &slot = use.slot();
    // The getters answer from what they knew until the new handle is in.
    const Changing change(slot.changes);
    const int64_t until =
        monotonic_nanos() + static_cast<int64_t>(slot.reconnect_settled_ms) * 1000000;
    snd_pcm_t *fresh = nullptr;
    bool elsewhere = false;
    for (int64_t next = monotonic_nanos();;) {
        if (use.closing())
            return false;
        int64_t now = monotonic_nanos();
        if (now >= next) {
            {
                const Hushed quiet;
                fresh = open_as_before(d, &elsewhere);
            }
            if (fresh != nullptr || elsewhere)
                break;
            now = monotonic_nanos();
            next = now + kAttemptNanos;
        }
        if (now >= until)
            break;
        sleep_nanos(std::min({kNapNanos, next - now, until - now}));
    }
    if (fresh == nullptr) {
        failure("%s", elsewhere ? d.settled_elsewhere : d.lost_server);
        if (d.stream == SND_PCM_STREAM_PLAYBACK)
            slot.lost_server = true;
        return false;
    }
    snd_pcm_t *dead = use.handle();
    use.replace(fresh);
    close_aside(dead);
    // The gap is the stream's one underrun or overrun; what the dead server
    // held counts as heard, as after an underrun.
    ++slot.xruns;
    if (d.stream == SND_PCM_STREAM_PLAYBACK)
        slot.play_clock.new_server();
    else
        slot.clock.forget();
    failure("%s", d.reconnected);
    return true;
}

}  // namespace alsaaudio_detail

using namespace alsaaudio_detail;

extern "C" {

ALSAAUDIO_API sound_bool sound_setPlaybackReconnect(unsigned long ms) {
    const CallLines call;
    return choose_reconnect(kPlayback, ms);
}

ALSAAUDIO_API sound_bool sound_setRecordReconnect(unsigned long ms) {
    const CallLines call;
    return choose_reconnect(kRecord, ms);
}

}  // extern "C"
