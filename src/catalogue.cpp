// SPDX-License-Identifier: MIT
// The fixed device catalogue, the buffer levels and the pacing sleep.
#include "internal.h"

#include <cstring>

namespace alsaaudio_detail {
namespace {

// The count is in frames: on a playback handle the room left to write, on a capture handle what is
// ready to read. With no stream open it is 0.
unsigned long buffer_level(snd_pcm_t *handle) {
    if (handle == nullptr)
        return 0;
    return static_cast<unsigned long>(snd_pcm_avail_update(handle));
}

// Any index past 0 gets the second entry, so 7 yields "plughw:0,0" as 1 does. No size is passed
// in: the caller's buffer must hold 11 bytes, the longest entry's 10 characters and its NUL.
void copy_catalogue_name(char *name, unsigned long index) {
    if (name == nullptr)
        return;
    static const char *const kCatalogue[] = {"default", "plughw:0,0"};
    const char *entry = kCatalogue[index == 0 ? 0 : 1];
    memcpy(name, entry, strlen(entry) + 1);
}

}  // namespace
}  // namespace alsaaudio_detail

using namespace alsaaudio_detail;

extern "C" {

ALSAAUDIO_API void sound_enumerateDevices(void) {
    const CallLines call;
}

ALSAAUDIO_API unsigned long sound_getPlaybackDeviceCount(void) {
    const CallLines call;
    return 2;
}

ALSAAUDIO_API unsigned long sound_getRecordDeviceCount(void) {
    const CallLines call;
    return 2;
}

ALSAAUDIO_API void sound_getPlaybackDeviceName(char *name, unsigned long index) {
    const CallLines call;
    copy_catalogue_name(name, index);
}

ALSAAUDIO_API void sound_getRecordDeviceName(char *name, unsigned long index) {
    const CallLines call;
    copy_catalogue_name(name, index);
}

ALSAAUDIO_API unsigned long sound_getPlayBufferlen(void) {
    const CallLines call;
    // Not while a drain's last step prepares the handle on its own thread.
    await_step(kPlayback.slot);
    return buffer_level(s_PlaybackHandle);
}

ALSAAUDIO_API unsigned long sound_getRecordBufferlen(void) {
    const CallLines call;
    return buffer_level(s_RecordHandle);
}

ALSAAUDIO_API void sound_sleep(int ms) {
    const CallLines call;
    // 64-bit so that no int makes the product overflow.
    sleep_nanos(static_cast<long>(static_cast<int64_t>(ms) * 100));
}

}  // extern "C"
