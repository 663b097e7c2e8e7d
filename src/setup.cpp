// SPDX-License-Identifier: MIT
// A direction's device from open to close: the open and the close, the
// negotiation of its hardware parameters, its preparation, and what the
// device settled on.
#include "internal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <system_error>
#include <thread>

namespace alsaaudio_detail {

namespace {

// A blocking open of a busy device sleeps until whoever holds it lets go (a
// sound server holding the card, or this library's own earlier handle), so
// the open does not block and the transfers then do. Its error, or 0 with
// the handle.
int open_blocking(const char *name, snd_pcm_stream_t stream, snd_pcm_t **handle) {
    int err = snd_pcm_open(handle, name, stream, SND_PCM_NONBLOCK);
    if (err >= 0 && (err = snd_pcm_nonblock(*handle, 0)) < 0)
        snd_pcm_close(*handle);
    return err;
}

sound_bool open_direction(const Direction &d, const char *name) {
    if (name == nullptr)
        return 0;
    progress(d.opening, name);
    snd_pcm_t *handle = nullptr;
    const int err = open_blocking(name, d.stream, &handle);
    if (err < 0) {
        failure(d.open_failed, name, snd_strerror(err));
        return 0;
    }
    {
        std::lock_guard<std::mutex> hold(d.slot.lock);
        d.handle = handle;
        d.slot.name = name;
        d.slot.stream = next_stream_id();
        // A drain's step still running belongs to the handle replaced.
        if (d.slot.ending != nullptr)
            Ending::release(d.slot.ending);
        d.slot.ending = nullptr;
    }
    unsettle(d.slot);
    d.slot.samples = Samples();
    d.slot.chain = Chain();
    d.slot.lost_server = false;
    return 1;
}

// A close that has not ended by then is left to a thread of its own.
constexpr auto kLongestClose = std::chrono::milliseconds(300);

// What a close running on its own thread tells the caller that waits for it;
// the last of the two to let go of it frees it.
struct PendingClose {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    int holders = 2;
    // Lets go of it; true for the last holder, which then frees it.
    bool release() {
        std::lock_guard<std::mutex> hold(lock);
        return --holders == 0;
    }
};

// Closes the handle, waiting for the close for a bounded time. The pulse
// plugin's close stops the stream and waits for the server's answer with no
// time-out: for as long as a frozen server stays frozen. So the close runs on
// a thread of its own; on a healthy device it has ended (and a file device's
// bytes are written) when this returns, and where it has not ended within
// `bound` (what is left of kLongestClose), that thread finishes it on its
// own. Where no thread can be made, the close runs here.
void close_bounded(snd_pcm_t *handle, std::chrono::steady_clock::duration bound) {
    auto *pending = new PendingClose;
    try {
        std::thread([handle, pending] {
            snd_lib_error_set_local(forward_alsa_line);
            snd_pcm_close(handle);
            {
                std::lock_guard<std::mutex> hold(pending->lock);
                pending->done = true;
                pending->ended.notify_all();
            }
            if (pending->release())
                delete pending;
        }).detach();
    } catch (const std::system_error &) {
        delete pending;
        snd_pcm_close(handle);
        return;
    }
    {
        std::unique_lock<std::mutex> hold(pending->lock);
        pending->ended.wait_for(hold, bound, [&] { return pending->done; });
    }
    if (pending->release())
        delete pending;
}

// A handle whose plugin links its stream once (see Chain::links_once) is
// replaced by the device opened afresh before it is set up again. False where
// that open fails (the server is gone): the old handle would take the setup
// and never play.
bool open_afresh(const Direction &d) {
    snd_pcm_t *fresh = nullptr;
    if (open_blocking(d.slot.name.c_str(), d.stream, &fresh) < 0)
        return false;
    snd_pcm_t *old = d.handle;
    {
        std::lock_guard<std::mutex> hold(d.slot.lock);
        d.handle = fresh;
    }
    d.slot.chain = Chain();
    close_bounded(old, kLongestClose);
    return true;
}

// A drain's last step still running on the handle is waited for as the close
// itself is (a healthy server answers within milliseconds, and a client that
// closes and exits leaves nothing of its stream running), unless a call has
// already waited it out; where it has not ended by then, it closes the handle
// once it ends.
void close_direction(const Direction &d) {
    snd_pcm_t *handle;
    Ending *ending = nullptr;
    {
        std::unique_lock<std::mutex> hold(d.slot.lock);
        if (d.handle == nullptr)
            return;
        d.slot.closing = true;
        d.slot.left.wait(hold, [&] { return d.slot.users == 0; });
        handle = d.handle;
        d.handle = nullptr;
        d.slot.stream = 0;
        d.slot.closing = false;
        ending = d.slot.ending;
        d.slot.ending = nullptr;
    }
    const auto deadline = std::chrono::steady_clock::now() + kLongestClose;
    bool handed_off = false;
    if (ending != nullptr) {
        {
            std::unique_lock<std::mutex> hold(ending->lock);
            if (handle != nullptr && ending->awaited_until_ns != 0)
                ending->ended.wait_until(hold, deadline, [&] { return ending->done.load(); });
            handed_off = ending->close_after = handle != nullptr && !ending->done;
        }
        Ending::release(ending);
    }
    if (handle == nullptr)
        return;  // another thread's close came first
    unsettle(d.slot);
    if (!handed_off)
        close_bounded(handle, deadline - std::chrono::steady_clock::now());
    progress("%s", d.freed);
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

// The first argument that the ALSA call it goes to cannot take: a rate or a
// channel count past what an unsigned int holds would otherwise be cut down
// and a different value set up without a word.
const char *refused_argument(unsigned long freq, unsigned long bits, unsigned long channels,
                             snd_pcm_format_t *format) {
    if (!format_for_width(bits, format))
        return "cannot set sample format (%s)\n";
    // A rate of 0 is no rate: a device that settles on its lowest one (1 Hz
    // through the pulse plugin) would make every transfer last for hours.
    if (freq == 0 || freq > UINT_MAX)
        return "cannot set sample rate (%s)\n";
    if (channels > UINT_MAX)
        return "cannot set channel count (%s)\n";
    return nullptr;
}

// The kernel takes new hardware parameters only from a stream that is not
// past prepared; one that has played or captured is dropped first, so that a
// client may change the rate between songs.
bool started(snd_pcm_t *handle) {
    switch (snd_pcm_state(handle)) {
    case SND_PCM_STATE_RUNNING:
    case SND_PCM_STATE_XRUN:
    case SND_PCM_STATE_DRAINING:
    case SND_PCM_STATE_PAUSED:
    case SND_PCM_STATE_SUSPENDED:
        return true;
    default:
        return false;
    }
}

void stop_if_started(snd_pcm_t *handle) {
    if (started(handle))
        snd_pcm_drop(handle);
}

}  // namespace

// The kernel refuses to prepare a running stream (-EBUSY): one still running
// after a failed transfer, or played before a new song, is dropped first.
int prepare_stream(snd_pcm_t *handle) {
    const snd_pcm_state_t state = snd_pcm_state(handle);
    if (state == SND_PCM_STATE_RUNNING || state == SND_PCM_STATE_DRAINING)
        snd_pcm_drop(handle);
    return snd_pcm_prepare(handle);
}

// Through a sound server's plugin the prepare waits for the server's answer,
// which a frozen server never gives: within the stall time, or -ETIMEDOUT
// with the direction left to the prepare's own thread.
int prepare_again(Slot &slot, snd_pcm_t *handle) {
    const Changing change(slot.changes);
    int err = 0;
    if (!step_within(slot, handle, prepare_stream, settled_stall_nanos(slot), &err))
        return -ETIMEDOUT;
    return err;
}

namespace {

// A buffer and a period to ask for: sizes in frames, or, where the client
// chose them, times in microseconds (the rate settles only during the
// negotiation).
struct Shape {
    snd_pcm_uframes_t buffer = BUFFERSIZE;
    snd_pcm_uframes_t period = PERIODSIZE;
    unsigned int buffer_us = 0;
    unsigned int period_us = 0;
};

// What a setup asks for and learns from the device it set up.
struct Settled {
    Shape shape;
    // Whether the caller can flip the sign of 8-bit samples (see set_format).
    bool may_flip = false;
    unsigned int rate = 0;
    snd_pcm_uframes_t buffer = 0, period = 0;
    // A stream of floats: the device's format is the first of kFloatWays it
    // takes.
    bool floats = false;
    Samples samples;
    snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;  // as the device runs it
    Chain chain;
    // The direction's line for a device that is gone, in place of the failed
    // step's.
    const char *gone = nullptr;
    // A direction's: its started stream is dropped within the stall time,
    // or left to the drop's own thread with this line (see step_within).
    Slot *slot = nullptr;
    const char *not_answering = nullptr;
};

// Where a stream ends in the kernel: a card's own device, and plugins over
// one (dmix, plug over hw), report the card; a sound server's plugin, and
// devices of alsa-lib's own such as null, report none.
bool ends_in_kernel(snd_pcm_t *handle) {
    snd_pcm_info_t *info;
    snd_pcm_info_alloca(&info);
    return snd_pcm_info(handle, info) == 0 && snd_pcm_info_get_card(info) >= 0;
}

// The chain of plugins as the device's dump describes it: no call gives a
// plug's slave rate, nor tells that a plugin holds a partial period back.
Chain inspect_chain(snd_pcm_t *handle, unsigned int rate) {
    Chain chain;
    snd_output_t *out = nullptr;
    if (snd_output_buffer_open(&out) < 0)
        return chain;
    if (snd_pcm_dump(handle, out) == 0) {
        char *text = nullptr;
        const size_t size = snd_output_buffer_string(out, &text);
        const std::string dump(text != nullptr ? text : "", text != nullptr ? size : 0);
        static const char kConverter[] = "Rate conversion PCM (";
        const size_t at = dump.find(kConverter);
        if (at != std::string::npos) {
            chain.holds_partial = true;
            const unsigned long slave = strtoul(dump.c_str() + at + sizeof kConverter - 1, nullptr, 10);
            if (slave > 0 && slave <= UINT_MAX && slave != rate)
                chain.converts_to = static_cast<unsigned int>(slave);
        }
        chain.clockless = dump.find("Null PCM") != std::string::npos;
        chain.emulates_mmap = dump.find("Mmap emulation") != std::string::npos;
        // The I/O plugins of the sound servers (pulse, pipewire, jack) name
        // themselves so.
        chain.server = dump.find("I/O Plugin") != std::string::npos ||
                       dump.find("I/O plugin") != std::string::npos;
        if (chain.server)
            chain.holds_partial = true;
        chain.links_once = dump.find("PipeWire PCM I/O Plugin") != std::string::npos;
        // PipeWire's plugin resets its pointer with each prepare.
        chain.renews_at_start =
            chain.server && chain.emulates_mmap && chain.converts_to != 0 && !chain.links_once;
    }
    snd_output_close(out);
    return chain;
}

// A rate converter maps each period to a whole number of the slave's frames:
// at 44.1 kHz over 48 kHz a period of 64 frames becomes 69 for 69.66, and the
// stream plays 1 % fast. Multiples of rate / gcd(rate, slave rate) convert
// exactly; the nearest such sizes to `asked`, where there are any near it.
bool exact_shape(unsigned int rate, unsigned int slave, Shape asked, Shape *exact) {
    const snd_pcm_uframes_t unit = rate / std::gcd(rate, slave);
    if (unit > asked.buffer / 2)
        return false;
    const auto nearest = [unit](snd_pcm_uframes_t frames) {
        return std::max<snd_pcm_uframes_t>(1, (frames + unit / 2) / unit);
    };
    exact->period = unit * nearest(asked.period);
    exact->buffer = unit * std::max(2 * exact->period / unit, nearest(asked.buffer));
    return exact->buffer != asked.buffer || exact->period != asked.period;
}

// The sample format: 8-bit signed samples go to a device without S8 (the
// sound servers' plugins offer none) as U8, flipping the sign bit of each
// sample on the way, where the caller can convert (a direction's setup; a
// handle of the client's own cannot be). A set_format that fails leaves the
// record as it was, so U8 is tried on the same one.
int set_format(snd_pcm_t *handle, snd_pcm_hw_params_t *hw_params, snd_pcm_format_t format,
               Settled *settled) {
    settled->samples = Samples();
    if (settled->floats) {
        // Floats where the device takes them, else the widest integers.
        static const snd_pcm_format_t kFloatWays[] = {
            SND_PCM_FORMAT_FLOAT, SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_S24_3LE,
            SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S8, SND_PCM_FORMAT_U8};
        int err = -EINVAL;
        for (const snd_pcm_format_t way : kFloatWays) {
            if ((err = snd_pcm_hw_params_set_format(handle, hw_params, way)) == 0) {
                settled->samples = {Samples::Kind::floats, way};
                return 0;
            }
        }
        return err;
    }
    int err = snd_pcm_hw_params_set_format(handle, hw_params, format);
    if (err < 0 && format == SND_PCM_FORMAT_S8 && settled->may_flip &&
        snd_pcm_hw_params_set_format(handle, hw_params, SND_PCM_FORMAT_U8) == 0) {
        settled->samples.kind = Samples::Kind::flip_sign;
        return 0;
    }
    return err;
}

// Reports the first failed step of the negotiation, where `tell`; the record
// is freed by the caller on every path.
bool negotiate(snd_pcm_t *handle, snd_pcm_hw_params_t *hw_params, snd_pcm_format_t format,
               unsigned long freq, unsigned long channels, Shape shape, Settled *settled,
               bool tell = true) {
    unsigned int rate = static_cast<unsigned int>(freq);
    snd_pcm_uframes_t buffer_size = shape.buffer;
    snd_pcm_uframes_t period_size = shape.period;
    unsigned int buffer_us = shape.buffer_us;
    unsigned int period_us = shape.period_us;
    const char *failed = nullptr;
    int err;
    if ((err = snd_pcm_hw_params_any(handle, hw_params)) < 0)
        failed = "cannot initialize hardware parameter structure (%s)\n";
    else if ((err = snd_pcm_hw_params_set_access(handle, hw_params,
                                                 SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
        failed = "cannot set access type (%s)\n";
    else if ((err = set_format(handle, hw_params, format, settled)) < 0)
        failed = "cannot set sample format (%s)\n";
    else if ((err = snd_pcm_hw_params_set_rate_near(handle, hw_params, &rate, nullptr)) < 0)
        failed = "cannot set sample rate (%s)\n";
    else if ((err = snd_pcm_hw_params_set_channels(handle, hw_params,
                                                   static_cast<unsigned int>(channels))) < 0)
        failed = "cannot set channel count (%s)\n";
    else if (buffer_us == 0 &&
             (err = snd_pcm_hw_params_set_buffer_size_near(handle, hw_params, &buffer_size)) < 0)
        failed = "cannot set buffer size (%s)\n";
    else if (buffer_us == 0 && (err = snd_pcm_hw_params_set_period_size_near(
                                    handle, hw_params, &period_size, nullptr)) < 0)
        failed = "cannot set period size (%s)\n";
    else if (buffer_us != 0 &&
             (err = snd_pcm_hw_params_set_buffer_time_near(handle, hw_params, &buffer_us, nullptr)) < 0)
        failed = "cannot set buffer time (%s)\n";
    else if (buffer_us != 0 &&
             (err = snd_pcm_hw_params_set_period_time_near(handle, hw_params, &period_us, nullptr)) < 0)
        failed = "cannot set period time (%s)\n";
    else if ((err = snd_pcm_hw_params(handle, hw_params)) < 0)
        failed = "cannot set parameters (%s)\n";
    if (failed == nullptr) {
        settled->format = settled->samples.kind == Samples::Kind::flip_sign ? SND_PCM_FORMAT_U8
                          : settled->samples.kind == Samples::Kind::floats ? settled->samples.device
                                                                           : format;
        settled->rate = rate;
        if (snd_pcm_hw_params_get_buffer_size(hw_params, &settled->buffer) < 0)
            settled->buffer = 0;
        if (snd_pcm_hw_params_get_period_size(hw_params, &settled->period, nullptr) < 0)
            settled->period = 0;
        return true;
    }
    if (tell && err == -ENODEV && settled->gone != nullptr)
        failure(settled->gone, snd_strerror(err));
    else if (tell)
        failure(failed, snd_strerror(err));
    return false;
}

}  // namespace

bool step_within(Slot &slot, snd_pcm_t *handle, int (*step)(snd_pcm_t *), int64_t bound_nanos,
                 int *result, int64_t awaited_nanos) {
    auto *ending = new Ending;
    // Held by the step's thread: a getter that found the direction answering
    // before the step was left to its thread must not look meanwhile.
    slot.changes.begin();
    try {
        std::thread([&slot, handle, ending, step] {
            snd_lib_error_set_local(forward_alsa_line);
            const int got = step(handle);
            slot.changes.end();
            bool close_after;
            {
                std::lock_guard<std::mutex> hold(ending->lock);
                ending->result = got;
                ending->done = true;
                close_after = ending->close_after;
                ending->ended.notify_all();
            }
            if (close_after)
                snd_pcm_close(handle);
            Ending::release(ending);
        }).detach();
    } catch (const std::system_error &) {
        delete ending;
        *result = step(handle);
        slot.changes.end();
        return true;
    }
    std::unique_lock<std::mutex> hold(ending->lock);
    if (bound_nanos < 0 || !ending->ended.wait_for(hold, std::chrono::nanoseconds(bound_nanos),
                                                   [&] { return ending->done.load(); })) {
        if (awaited_nanos > 0)
            ending->awaited_until_ns = monotonic_nanos() + awaited_nanos;
        hold.unlock();
        std::lock_guard<std::mutex> slot_hold(slot.lock);
        slot.ending = ending;
        return false;
    }
    *result = ending->result;
    hold.unlock();
    Ending::release(ending);
    return true;
}

void await_step(Slot &slot) {
    Ending *ending;
    int64_t until;
    {
        std::lock_guard<std::mutex> hold(slot.lock);
        ending = slot.ending;
        if (ending == nullptr || ending->done)
            return;
        std::lock_guard<std::mutex> hold_ending(ending->lock);
        until = ending->awaited_until_ns;
        if (until == 0)
            return;
        ++ending->holders;
    }
    {
        std::unique_lock<std::mutex> hold(ending->lock);
        const int64_t left = until - monotonic_nanos();
        if (left > 0)
            ending->ended.wait_for(hold, std::chrono::nanoseconds(left), [&] { return ending->done.load(); });
        // Past its time the calls find the direction not answering, as after
        // a drain that timed out.
        if (!ending->done)
            ending->awaited_until_ns = 0;
    }
    Ending::release(ending);
}

bool set_up_again(Slot &slot, snd_pcm_t *handle, const Recipe &recipe) {
    const Changing change(slot.changes);
    stop_if_started(handle);
    snd_pcm_hw_params_t *hw_params = nullptr;
    if (int err = snd_pcm_hw_params_malloc(&hw_params); err < 0) {
        failure("cannot allocate hardware parameter structure (%s)\n", snd_strerror(err));
        return false;
    }
    Settled settled;
    const bool ok = negotiate(handle, hw_params, recipe.format, recipe.rate, recipe.channels,
                              {recipe.buffer, recipe.period, 0, 0}, &settled);
    snd_pcm_hw_params_free(hw_params);
    return ok;
}

namespace {

sound_bool setup_device(snd_pcm_t *handle, unsigned long freq, unsigned long bits,
                        unsigned long channels, Settled *settled) {
    progress("setting device to %i hz %i bits %i channels\n", static_cast<int>(freq),
             static_cast<int>(bits), static_cast<int>(channels));
    if (handle == nullptr) {
        failure("cannot setup device. no handle\n");
        return 0;
    }
    snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
    if (const char *refused = refused_argument(freq, bits, channels, &format)) {
        failure(refused, snd_strerror(-EINVAL));
        return 0;
    }
    if (settled == nullptr || settled->slot == nullptr) {
        stop_if_started(handle);
    } else if (int dropped = 0; started(handle) &&
               !step_within(*settled->slot, handle, snd_pcm_drop,
                            settled_stall_nanos(*settled->slot), &dropped)) {
        // Through a sound server's plugin the drop waits for the server's
        // answer, which a frozen server never gives.
        failure("%s", settled->not_answering);
        return 0;
    }
    snd_pcm_hw_params_t *hw_params = nullptr;
    int err = snd_pcm_hw_params_malloc(&hw_params);
    if (err < 0) {
        failure("cannot allocate hardware parameter structure (%s)\n", snd_strerror(err));
        return 0;
    }
    Settled own;
    if (settled == nullptr)
        settled = &own;
    const Shape shape = settled->shape;
    bool ok = negotiate(handle, hw_params, format, freq, channels, shape, settled);
    if (ok) {
        settled->chain = inspect_chain(handle, settled->rate);
        // Times chosen by the client move to the nearest sizes that convert
        // exactly, as the library's own sizes do.
        Shape asked;
        if (shape.buffer_us != 0)
            asked = {settled->buffer, settled->period, 0, 0};
        // Where the chain refuses those sizes (plug's converter straight
        // over the pulse plugin at some of them), the sizes asked stand.
        Shape exact;
        if (settled->chain.converts_to != 0 &&
            exact_shape(settled->rate, settled->chain.converts_to, asked, &exact) &&
            !negotiate(handle, hw_params, format, freq, channels, exact, settled, false))
            ok = negotiate(handle, hw_params, format, freq, channels, shape, settled);
    }
    snd_pcm_hw_params_free(hw_params);
    return ok ? 1 : 0;
}

// The speaker of each channel: the device's own map where it reports one of
// as many channels, else ALSA's standard order for up to 8.
std::vector<unsigned int> channel_positions(snd_pcm_t *handle, unsigned long channels) {
    std::vector<unsigned int> positions;
    if (snd_pcm_chmap_t *map = snd_pcm_get_chmap(handle)) {
        if (map->channels == channels) {
            positions.assign(map->pos, map->pos + map->channels);
            for (unsigned int &position : positions)
                position &= SND_CHMAP_POSITION_MASK;
        }
        free(map);
    }
    if (positions.empty() && channels == 1)
        positions = {SND_CHMAP_MONO};
    else if (positions.empty() && channels <= 8) {
        static const unsigned int kStandard[8] = {SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_RL,
                                                  SND_CHMAP_RR, SND_CHMAP_FC, SND_CHMAP_LFE,
                                                  SND_CHMAP_SL, SND_CHMAP_SR};
        positions.assign(kStandard, kStandard + channels);
    }
    return positions;
}

unsigned long channel_position(const Direction &d, unsigned long channel) {
    std::lock_guard<std::mutex> hold(d.slot.lock);
    return channel < d.slot.positions.size() ? d.slot.positions[channel]
                                             : static_cast<unsigned int>(SND_CHMAP_UNKNOWN);
}

// False, with its line, while a step left to its own thread has not ended (see Ending).
bool answering(const Direction &d) {
    await_step(d.slot);
    std::lock_guard<std::mutex> hold(d.slot.lock);
    if (d.slot.ending != nullptr && d.slot.ending->done) {
        Ending::release(d.slot.ending);
        d.slot.ending = nullptr;
    }
    if (d.slot.ending == nullptr)
        return true;
    failure("%s", d.not_answering);
    return false;
}

// What a direction's setup asks of the device: a setup's, or a reconnect's
// asking as the last setup did.
Settled asking(const Direction &d, bool floats, unsigned int buffer_us, unsigned int period_us) {
    Settled settled;
    settled.may_flip = true;
    settled.floats = floats;
    settled.gone = d.gone;
    settled.shape.buffer_us = buffer_us;
    settled.shape.period_us = period_us;
    return settled;
}

// What a direction takes from a handle just set up, a setup's or a
// reconnect's: the chain, the sizes, a stream to be started afresh.
void take_settled(const Direction &d, snd_pcm_t *handle, const Settled &settled) {
    // Non-blocking only once set up: a transfer on a stream never set up
    // fails as it always did.
    if (d.nonblocking)
        snd_pcm_nonblock(handle, 1);
    d.slot.chain = settled.chain;
    d.slot.chain.in_kernel = ends_in_kernel(handle);
    d.slot.buffer_size = settled.buffer;
    d.slot.period_size = settled.period;
    d.slot.pointer_step = 0;
    d.slot.renew_due = true;
    d.slot.lost_server = false;
    d.slot.had_room = false;
    d.slot.take_step_error();
}

sound_bool setup_direction(const Direction &d, unsigned long freq, unsigned long bits,
                           unsigned long channels, bool floats = false) {
    if (d.handle == nullptr) {
        failure("%s", d.no_handle);
        return 0;
    }
    if (!answering(d))
        return 0;
    // Until it succeeds, the direction is not set up: a failed step has
    // already stopped what the device was doing.
    unsettle(d.slot);
    const Changing change(d.slot.changes);
    if (d.slot.chain.links_once && !open_afresh(d)) {
        failure("%s", d.setup_failed);
        return 0;
    }
    Settled settled = asking(d, floats, static_cast<unsigned int>(d.slot.buffer_us.load()),
                             static_cast<unsigned int>(d.slot.period_us.load()));
    settled.slot = &d.slot;
    settled.not_answering = d.not_answering;
    if (!setup_device(d.handle, freq, bits, channels, &settled)) {
        failure("%s", d.setup_failed);
        return 0;
    }
    take_settled(d, d.handle, settled);
    d.frame = static_cast<int32_t>(static_cast<uint32_t>(bits * channels) / 8);
    d.slot.samples = settled.samples;
    d.slot.rate = settled.rate;
    // A period per transfer where the waits for it can nap a period at a
    // time (three periods or more in the buffer); else the 512-frame chunk.
    d.slot.chunk = settled.shape.buffer_us != 0 &&
                           settled.period > static_cast<snd_pcm_uframes_t>(MAXFRAME) &&
                           settled.buffer >= 3 * settled.period
                       ? static_cast<long>(settled.period)
                       : static_cast<long>(MAXFRAME);
    d.slot.recipe = {settled.format, settled.rate, static_cast<unsigned int>(channels),
                     settled.buffer, settled.period};
    d.slot.asked = {freq, bits, channels, floats, settled.shape.buffer_us, settled.shape.period_us};
    d.slot.reconnect_settled_ms = d.slot.reconnect_ms;
    {
        std::vector<unsigned int> positions = channel_positions(d.handle, channels);
        std::lock_guard<std::mutex> hold(d.slot.lock);
        d.slot.positions = std::move(positions);
    }
    d.slot.play_clock.reset();
    d.slot.clock.forget();
    progress("%s", d.set_up);
    return 1;
}

}  // namespace

snd_pcm_t *open_as_before(const Direction &d, bool *elsewhere) {
    *elsewhere = false;
    snd_pcm_t *handle = nullptr;
    if (open_blocking(d.slot.name.c_str(), d.stream, &handle) < 0)
        return nullptr;
    const Slot::Asked &asked = d.slot.asked;
    Settled settled = asking(d, asked.floats, asked.buffer_us, asked.period_us);
    if (!setup_device(handle, asked.freq, asked.bits, asked.channels, &settled)) {
        snd_pcm_close(handle);
        return nullptr;
    }
    // The client's frames go on as they were: at the rate and in the format
    // that the last setup settled on.
    if (settled.rate != d.slot.recipe.rate || settled.format != d.slot.recipe.format) {
        *elsewhere = true;
        snd_pcm_close(handle);
        return nullptr;
    }
    take_settled(d, handle, settled);
    d.slot.recipe.buffer = settled.buffer;
    d.slot.recipe.period = settled.period;
    return handle;
}

namespace {

// The longest buffer a client may choose: 10 s.
constexpr unsigned long kLongestBufferUs = 10 * 1000 * 1000;

// The buffer and period times the next setups of a direction ask for; 0, 0
// for the library's own shape. Checked here, so that a refused choice keeps
// the one before.
sound_bool choose_buffer_time(const Direction &d, unsigned long buffer_us, unsigned long period_us) {
    const unsigned long period = period_us != 0 ? period_us : buffer_us / 4;
    if ((buffer_us != 0 || period_us != 0) &&
        (buffer_us > kLongestBufferUs || period == 0 || buffer_us / 2 < period)) {
        failure("cannot choose a buffer of %lu us with periods of %lu us: it holds two periods at "
                "least and 10 s at most\n",
                buffer_us, period_us);
        return 0;
    }
    d.slot.buffer_us = buffer_us;
    d.slot.period_us = period;
    return 1;
}

sound_bool prepare_direction(const Direction &d) {
    if (d.handle == nullptr || !answering(d))
        return 0;
    int err = prepare_again(d.slot, d.handle);
    if (err < 0) {
        failure(d.prepare_failed, snd_strerror(err));
        return 0;
    }
    d.slot.play_clock.reset();
    d.slot.renew_due = true;
    d.slot.had_room = false;
    d.slot.take_step_error();
    // A prepared capture stream has nothing to read until it starts, which
    // its first read does, so waiting for it would only ever time out.
    if (d.stream == SND_PCM_STREAM_PLAYBACK && snd_pcm_wait(d.handle, 1000) < 0) {
        failure(d.poll_failed, strerror(errno));
        return 0;
    }
    progress("%s", d.ready);
    return 1;
}

}  // namespace

}  // namespace alsaaudio_detail

using namespace alsaaudio_detail;

extern "C" {

ALSAAUDIO_API sound_bool sound_initPlayback(const char *name) {
    const CallLines call;
    if (refused_for_callback("sound_initPlayback", kPlayback))
        return 0;
    return open_direction(kPlayback, name);
}

ALSAAUDIO_API sound_bool sound_initRecord(const char *name) {
    const CallLines call;
    if (refused_for_callback("sound_initRecord", kRecord))
        return 0;
    return open_direction(kRecord, name);
}

ALSAAUDIO_API void sound_exitPlayback(void) {
    const CallLines call;
    if (refused_inside_callback("sound_exitPlayback"))
        return;
    abort_callback_for_close(kPlayback);
    close_direction(kPlayback);
}

ALSAAUDIO_API void sound_exitRecord(void) {
    const CallLines call;
    if (refused_inside_callback("sound_exitRecord"))
        return;
    abort_callback_for_close(kRecord);
    close_direction(kRecord);
}

ALSAAUDIO_API sound_bool sound_setupDevice(snd_pcm_t *handle, unsigned long freq,
                                           unsigned long bits, unsigned long channels) {
    const CallLines call;
    return setup_device(handle, freq, bits, channels, nullptr);
}

ALSAAUDIO_API sound_bool sound_setupPlaybackDevice(unsigned long freq, unsigned long bits,
                                                   unsigned long channels) {
    const CallLines call;
    if (refused_for_callback("sound_setupPlaybackDevice", kPlayback))
        return 0;
    return setup_direction(kPlayback, freq, bits, channels);
}

ALSAAUDIO_API sound_bool sound_setupRecordDevice(unsigned long freq, unsigned long bits,
                                                 unsigned long channels) {
    const CallLines call;
    if (refused_for_callback("sound_setupRecordDevice", kRecord))
        return 0;
    return setup_direction(kRecord, freq, bits, channels);
}

ALSAAUDIO_API sound_bool sound_setupPlaybackDeviceFloat(unsigned long freq, unsigned long channels) {
    const CallLines call;
    if (refused_for_callback("sound_setupPlaybackDeviceFloat", kPlayback))
        return 0;
    return setup_direction(kPlayback, freq, 32, channels, true);
}

ALSAAUDIO_API sound_bool sound_setupRecordDeviceFloat(unsigned long freq, unsigned long channels) {
    const CallLines call;
    if (refused_for_callback("sound_setupRecordDeviceFloat", kRecord))
        return 0;
    return setup_direction(kRecord, freq, 32, channels, true);
}

ALSAAUDIO_API sound_bool sound_play(void) {
    const CallLines call;
    if (refused_for_callback("sound_play", kPlayback))
        return 0;
    return prepare_direction(kPlayback);
}

ALSAAUDIO_API sound_bool sound_record(void) {
    const CallLines call;
    if (refused_for_callback("sound_record", kRecord))
        return 0;
    return prepare_direction(kRecord);
}

ALSAAUDIO_API unsigned long sound_getPlaybackStream(void) {
    const CallLines call;
    return kPlayback.slot.stream;
}

ALSAAUDIO_API unsigned long sound_getRecordStream(void) {
    const CallLines call;
    return kRecord.slot.stream;
}

ALSAAUDIO_API sound_bool sound_setPlaybackBufferTime(unsigned long buffer_us,
                                                     unsigned long period_us) {
    const CallLines call;
    return choose_buffer_time(kPlayback, buffer_us, period_us);
}

ALSAAUDIO_API sound_bool sound_setRecordBufferTime(unsigned long buffer_us,
                                                   unsigned long period_us) {
    const CallLines call;
    return choose_buffer_time(kRecord, buffer_us, period_us);
}

ALSAAUDIO_API unsigned long sound_getPlaybackBufferSize(void) {
    const CallLines call;
    return kPlayback.slot.buffer_size;
}

ALSAAUDIO_API unsigned long sound_getPlaybackPeriodSize(void) {
    const CallLines call;
    return kPlayback.slot.period_size;
}

ALSAAUDIO_API unsigned long sound_getRecordBufferSize(void) {
    const CallLines call;
    return kRecord.slot.buffer_size;
}

ALSAAUDIO_API unsigned long sound_getRecordPeriodSize(void) {
    const CallLines call;
    return kRecord.slot.period_size;
}

ALSAAUDIO_API unsigned long sound_getPlaybackUnderruns(void) {
    const CallLines call;
    return kPlayback.slot.xruns;
}

ALSAAUDIO_API unsigned long sound_getRecordOverruns(void) {
    const CallLines call;
    return kRecord.slot.xruns;
}

ALSAAUDIO_API unsigned long sound_getPlaybackRate(void) {
    const CallLines call;
    return kPlayback.slot.rate;
}

ALSAAUDIO_API unsigned long sound_getRecordRate(void) {
    const CallLines call;
    return kRecord.slot.rate;
}

ALSAAUDIO_API unsigned long sound_getPlaybackChannelPosition(unsigned long channel) {
    const CallLines call;
    return channel_position(kPlayback, channel);
}

ALSAAUDIO_API unsigned long sound_getRecordChannelPosition(unsigned long channel) {
    const CallLines call;
    return channel_position(kRecord, channel);
}

}  // extern "C"
