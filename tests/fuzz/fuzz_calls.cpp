// SPDX-License-Identifier: MIT
// Turns its input into a sequence of library calls with arguments, on top of
// the fake ALSA, whose results it also draws from the input. Nothing may
// crash, hang, leak or trip a sanitizer.
#include "alsaaudio.h"
#include "../unit/fake_alsa.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// 1 << 20 is 1048576 bytes, the ceiling from which transfer_length works out how many frames a
// call may ask for.
constexpr size_t kBufferBytes = 1 << 20;
// Both directions share this one buffer. start_afresh does not clear it, so its contents carry
// over from one input to the next.
unsigned char buffer[kBufferBytes];

// The frame sizes the library holds, mirrored so that no transfer reaches
// past the buffer.
uint32_t frame[2] = {1, 1};

// The keys under which fake::push files a scripted result; case 15 picks one by index, so a name
// added here is drawn without further change.
const char *const kCalls[] = {
    "open", "close", "hw_params_malloc", "hw_params_any", "set_access", "set_format",
    "set_rate_near", "set_channels", "set_buffer_size_near", "set_period_size_near",
    "hw_params", "hw_params_current", "prepare", "resume", "wait", "nonblock", "start", "drop",
};

// Besides success and negative error codes, the table holds INT_MIN, which has no positive
// counterpart in an int, and the positive 1 and 512, which a caller could take for a count. Calls
// and transfers both draw from it.
const int kErrors[] = {0, -EPIPE, -ESTRPIPE, -EAGAIN, -EIO, -EBADFD, -ENODEV, -EINVAL,
                       -ENOMEM, -ENOSYS, -EINTR, INT_MIN, 1, 512};

std::string device_name(FuzzedDataProvider &in) {
    return in.ConsumeRandomLengthString(600);
}

// Picks a length in frames, not bytes. The positive ones are capped at what the buffer holds: at 4
// bytes a frame, 1048576 / 4 gives 262144 frames. A frame size of 0 counts as 1, which keeps the
// division defined.
long transfer_length(FuzzedDataProvider &in, uint32_t frame_size) {
    const long most = static_cast<long>(kBufferBytes / (frame_size ? frame_size : 1));
    switch (in.ConsumeIntegralInRange(0, 3)) {
    // Small lengths around zero, negative ones included. The min keeps the upper bound within the
    // buffer when frames are so large that fewer than 2048 fit.
    case 0: return in.ConsumeIntegralInRange<long>(-4, std::min(most, 2048L));
    case 1: return in.ConsumeIntegralInRange<long>(LONG_MIN, 0);
    case 2: return most;
    default: return in.ConsumeIntegralInRange<long>(0, most);
    }
}

// Half the draws come from the table of likely widths and edge values, as an arbitrary unsigned
// long would seldom hit 16 or 24; the other half are arbitrary. The bounds 0 to 8 cover the nine
// entries and must follow the table's length.
unsigned long width(FuzzedDataProvider &in) {
    static const unsigned long kWidths[] = {8, 16, 24, 32, 0, 1, 12, 64, ~0ul};
    return in.ConsumeBool() ? kWidths[in.ConsumeIntegralInRange<size_t>(0, 8)]
                            : in.ConsumeIntegral<unsigned long>();
}

// A handler that takes every line, as a client's would.
size_t lines_seen = 0;
// Reading the first character makes a sanitizer notice a line pointer that is not valid. An empty
// line adds nothing to the count.
void count_line(void *, int, const char *line) {
    lines_seen += line[0] != '\0';
}

// Sets up one direction, 0 for playback and 1 for record, the same index as in frame.
void setup(FuzzedDataProvider &in, int direction) {
    const unsigned long freq = in.ConsumeBool() ? 48000 : in.ConsumeIntegral<unsigned long>();
    const unsigned long bits = width(in);
    const unsigned long channels =
        in.ConsumeBool() ? in.ConsumeIntegralInRange(0ul, 8ul) : in.ConsumeIntegral<unsigned long>();
    sound_bool ok = direction == 0 ? sound_setupPlaybackDevice(freq, bits, channels)
                                   : sound_setupRecordDevice(freq, bits, channels);
    // The mirror changes only when the library accepts the setup; after a refusal the former size
    // stands. 16 bits and 2 channels give 32 / 8 = 4 bytes a frame. transfer_length relies on this
    // value to stay inside the buffer.
    if (ok)
        frame[direction] = static_cast<uint32_t>(bits * channels) / 8;
}

// Starts every input from the same library state: both directions closed,
// both frame sizes one byte.
void start_afresh() {
    // Results still scripted by the previous input must not reach the exit and setup calls below,
    // so the fake is reset before them, and once more after them.
    fake::reset();
    sound_exitPlayback();
    sound_exitRecord();
    sound_initPlayback("default");
    sound_initRecord("default");
    // 8 bits and one channel make 8 / 8 = 1 byte a frame, the size that frame is set to below. The
    // two must agree, or the first transfers would be measured with the wrong size.
    sound_setupPlaybackDevice(8000, 8, 1);
    sound_setupRecordDevice(8000, 8, 1);
    sound_exitPlayback();
    sound_exitRecord();
    frame[0] = frame[1] = 1;
    fake::reset();
    // A call held by a stopped server ends at the stall time, seconds of it:
    // a hundredth of that in real time keeps every input short.
    fake::alsa.wait_scale = 100;
}

}  // namespace

// Each step draws a number that selects a library call or a change to the fake, so scripted
// results and device states pile up and meet the calls that follow. The run ends after 64 steps or
// when the bytes are used up. A draw made after the bytes run out within a step yields the low end
// of its range, so the step still completes with valid values.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    start_afresh();
    FuzzedDataProvider in(data, size);
    for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
        switch (in.ConsumeIntegralInRange(0, 26)) {
        case 0:
        case 1: {
            const bool null = in.ConsumeIntegralInRange(0, 15) == 0;
            // The name is drawn even when null is passed, so the choice of null does not shift the
            // bytes that later draws read. The string lives until the end of the case, past the
            // call that reads its pointer.
            const std::string name = device_name(in);
            const char *arg = null ? nullptr : name.c_str();
            if (in.ConsumeBool())
                sound_initPlayback(arg);
            else
                sound_initRecord(arg);
            break;
        }
        case 2: sound_exitPlayback(); break;
        case 3: sound_exitRecord(); break;
        case 4: setup(in, 0); break;
        case 5: setup(in, 1); break;
        case 6:
            sound_setupDevice(in.ConsumeBool() ? nullptr : fake::spare(),
                              in.ConsumeIntegral<unsigned long>(), width(in),
                              in.ConsumeIntegral<unsigned long>());
            break;
        case 7: sound_play(); break;
        case 8: sound_record(); break;
        case 9: sound_outputData(buffer, transfer_length(in, frame[0])); break;
        case 10: sound_inputData(buffer, transfer_length(in, frame[1])); break;
        case 11: sound_getPlayBufferlen(); break;
        case 12: sound_getRecordBufferlen(); break;
        case 13: sound_sleep(in.ConsumeIntegral<int>()); break;
        case 14: {
            char name[11];
            sound_enumerateDevices();
            sound_getPlaybackDeviceName(name, in.ConsumeIntegral<unsigned long>());
            sound_getRecordDeviceName(name, in.ConsumeIntegral<unsigned long>());
            sound_getPlaybackDeviceCount();
            sound_getRecordDeviceCount();
            break;
        }
        case 15: {
            const char *call = kCalls[in.ConsumeIntegralInRange<size_t>(0, std::size(kCalls) - 1)];
            const int result = in.ConsumeBool()
                                   ? kErrors[in.ConsumeIntegralInRange<size_t>(0, std::size(kErrors) - 1)]
                                   : in.ConsumeIntegral<int>();
            fake::push(call, result);
            break;
        }
        case 16:
            // Never more than the device has, and no error that its state
            // does not show: the fake holds scripted reports to that.
            fake::alsa.avail.push_back(in.ConsumeBool() ? in.ConsumeIntegralInRange<long>(0, 4096)
                                                        : in.ConsumeIntegralInRange<long>(0, LONG_MAX));
            break;
        case 17:
            fake::alsa.transfer.push_back(
                in.ConsumeBool() ? kErrors[in.ConsumeIntegralInRange<size_t>(0, std::size(kErrors) - 1)]
                                 : in.ConsumeIntegral<long>());
            break;
        case 18:
            // Flips one direction's stopped flag, so a second flip undoes the first, or else
            // schedules an event. The largest time, 5000000000, does not fit in 32 bits, hence
            // int64_t.
            if (in.ConsumeBool())
                fake::alsa.dev[in.ConsumeBool()].stopped ^= true;
            else
                fake::at(in.ConsumeBool(),
                         static_cast<fake::Event::Kind>(in.ConsumeIntegralInRange(0, 5)),
                         in.ConsumeIntegralInRange<int64_t>(0, 5000000000));
            break;
        case 19:
            // 0 for the rate asked; a device's own rates lie within this range.
            fake::alsa.settle_rate = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange(4000u, 768000u);
            fake::alsa.settle_buffer = in.ConsumeIntegralInRange<snd_pcm_uframes_t>(0, 1 << 20);
            break;
        case 20: sound_drainPlayback(); break;
        case 21:
            fake::use(fake::profiles[in.ConsumeIntegralInRange<size_t>(0, fake::profiles.size() - 1)]);
            fake::alsa.overshoot_ns = in.ConsumeIntegralInRange<int64_t>(0, 5000000);
            fake::alsa.jitter_ns = in.ConsumeIntegralInRange<int64_t>(0, 5000000);
            fake::alsa.stall_ns = in.ConsumeIntegralInRange<int64_t>(0, 50000000);
            break;
        case 22:
            // The choice lasts into later steps. start_afresh does not touch the handler, so the
            // end of the function removes it before the next input.
            sound_setMessageHandler(in.ConsumeBool() ? count_line : nullptr, nullptr);
            break;
        case 23:
            sound_getPlaybackRate();
            sound_getRecordRate();
            if (in.ConsumeBool())
                sound_outputData(nullptr, transfer_length(in, frame[0]));
            else
                sound_inputData(nullptr, transfer_length(in, frame[1]));
            break;
        case 24: {
            const unsigned long buffer_us = in.ConsumeBool() ? in.ConsumeIntegralInRange(0ul, 20000000ul)
                                                             : in.ConsumeIntegral<unsigned long>();
            // Drawn independently of the buffer time, so a period longer than its buffer comes up
            // too, such as 5000000 against 1000.
            const unsigned long period_us = in.ConsumeIntegralInRange(0ul, 5000000ul);
            in.ConsumeBool() ? sound_setPlaybackBufferTime(buffer_us, period_us)
                             : sound_setRecordBufferTime(buffer_us, period_us);
            sound_getPlaybackBufferSize();
            sound_getRecordPeriodSize();
            sound_getPlaybackUnderruns();
            sound_getRecordOverruns();
            // A server that comes back, or not, for a reconnect that waits
            // for it, or not long enough.
            const unsigned long reconnect_ms = in.ConsumeBool() ? in.ConsumeIntegralInRange(0ul, 3000ul)
                                                                : in.ConsumeIntegral<unsigned long>();
            in.ConsumeBool() ? sound_setPlaybackReconnect(reconnect_ms)
                             : sound_setRecordReconnect(reconnect_ms);
            // The two units differ: 4000000000 ns is 4000 ms, beyond the 3000 ms of the bounded
            // reconnect draw. With a reconnect of 1000 ms and a return after 2000000000 ns, the
            // server is a second too late.
            fake::alsa.server_back_after_ns = in.ConsumeIntegralInRange<int64_t>(-1, 4000000000);
            break;
        }
        case 25: {
            fake::alsa.cards = {{"PCH", "HDA Intel PCH", {{0, "Analog", true, true}, {3, "HDMI", true, false}}}};
            fake::alsa.hints = {{"pulse", "PulseAudio\nSound Server", ""}, {"x:y", "left out", ""},
                                {"mic", "in", "Input"}};
            const unsigned long n = in.ConsumeBool() ? sound_listPlaybackDevices() : sound_listRecordDevices();
            char text[16];
            // Runs past the end on purpose: with n at 2 the index may be 2 or 3, and an empty list
            // is still asked for 0 or 1. The count comes from one direction's list, yet both
            // directions are asked.
            const unsigned long index = in.ConsumeIntegralInRange(0ul, n + 1);
            // From no room at all up to the whole 16 bytes, so names get cut at every length
            // without the array being overrun. Within this case it hides the function's own size.
            const unsigned long size = in.ConsumeIntegralInRange(0ul, sizeof text);
            sound_getListedPlaybackDeviceName(index, in.ConsumeBool() ? text : nullptr, size);
            sound_getListedRecordDeviceDescription(index, text, size);
            break;
        }
        // Reached by 26 alone, the one value in the drawn range without a label; a new case needs
        // the range above widened.
        default: fake::alsa.wait_errno = in.ConsumeIntegralInRange(0, 200); break;
        }
    }
    // Closes whatever the steps left open, so that a leak report points at the library and not at
    // an input that merely ended early.
    sound_exitPlayback();
    sound_exitRecord();
    sound_setMessageHandler(nullptr, nullptr);
    return 0;
}
