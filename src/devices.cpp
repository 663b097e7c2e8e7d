// SPDX-License-Identifier: MIT
// The real device list: "default", the PCMs that alsa-lib's name hints show,
// and each card's PCM devices, without opening any of them.
#include "internal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace alsaaudio_detail {
namespace {

struct Listed {
    std::string name, description;
};

// The last list of each direction, by stream.
std::vector<Listed> g_lists[2];

// What no user picks as a device: the discard device, the converters and
// effects that plugin packages add, and the per-card variants, which the
// card entries stand for.
bool left_out(const std::string &name) {
    static const char *const kLeftOut[] = {
        "null",  "lavrate",    "samplerate", "speexrate", "speex", "upmix",  "vdownmix",
        "sysdefault", "front", "rear",       "side",      "center_lfe", "iec958", "spdif",
        "hdmi",  "modem",      "dmix",       "dsnoop",    "hw",    "plughw",
    };
    if (name.rfind("surround", 0) == 0)
        return true;
    return std::any_of(std::begin(kLeftOut), std::end(kLeftOut),
                       [&](const char *out) { return name == out; });
}

// A hint's value, or "" where it has none; alsa-lib's copy is freed here.
std::string hint_value(const void *hint, const char *id) {
    char *value = snd_device_name_get_hint(hint, id);
    std::string text = value != nullptr ? value : "";
    free(value);
    return text;
}

// A description on one line: a hint's lines joined.
std::string one_line(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

void add(std::vector<Listed> *list, std::string name, std::string description) {
    if (std::none_of(list->begin(), list->end(), [&](const Listed &l) { return l.name == name; }))
        list->push_back({std::move(name), std::move(description)});
}

void add_hinted(std::vector<Listed> *list, snd_pcm_stream_t stream) {
    void **hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0 || hints == nullptr)
        return;
    const char *ioid = stream == SND_PCM_STREAM_PLAYBACK ? "Output" : "Input";
    for (void **hint = hints; *hint != nullptr; ++hint) {
        const std::string name = hint_value(*hint, "NAME");
        const std::string direction = hint_value(*hint, "IOID");
        if (name.empty() || name.find(':') != std::string::npos || left_out(name) ||
            (!direction.empty() && direction != ioid))
            continue;
        add(list, name, one_line(hint_value(*hint, "DESC")));
    }
    snd_device_name_free_hint(hints);
}

// Each card's PCM devices that have the direction, as plughw names, which
// convert whatever the card lacks.
void add_cards(std::vector<Listed> *list, snd_pcm_stream_t stream) {
    snd_ctl_card_info_t *card_info;
    snd_ctl_card_info_alloca(&card_info);
    snd_pcm_info_t *pcm_info;
    snd_pcm_info_alloca(&pcm_info);
    for (int card = -1; snd_card_next(&card) == 0 && card >= 0;) {
        char control[32];
        snprintf(control, sizeof control, "hw:%d", card);
        snd_ctl_t *ctl = nullptr;
        if (snd_ctl_open(&ctl, control, SND_CTL_NONBLOCK) < 0)
            continue;
        if (snd_ctl_card_info(ctl, card_info) == 0) {
            const std::string id = snd_ctl_card_info_get_id(card_info);
            const std::string card_name = snd_ctl_card_info_get_name(card_info);
            for (int device = -1; snd_ctl_pcm_next_device(ctl, &device) == 0 && device >= 0;) {
                snd_pcm_info_set_device(pcm_info, static_cast<unsigned int>(device));
                snd_pcm_info_set_subdevice(pcm_info, 0);
                snd_pcm_info_set_stream(pcm_info, stream);
                if (snd_ctl_pcm_info(ctl, pcm_info) < 0)
                    continue;  // no such direction on this device
                // snprintf, not std::to_string, whose digit table the
                // library would export.
                char name[160];
                snprintf(name, sizeof name, "plughw:CARD=%s,DEV=%d", id.c_str(), device);
                add(list, name, card_name + ", " + snd_pcm_info_get_name(pcm_info));
            }
        }
        snd_ctl_close(ctl);
    }
}

unsigned long list_devices(snd_pcm_stream_t stream) {
    std::vector<Listed> list;
    list.push_back({"default", "The system's default device"});
    add_hinted(&list, stream);
    add_cards(&list, stream);
    g_lists[stream] = std::move(list);
    return static_cast<unsigned long>(g_lists[stream].size());
}

unsigned long listed(snd_pcm_stream_t stream, unsigned long index, bool description, char *buf,
                     unsigned long size) {
    const auto &list = g_lists[stream];
    if (index >= list.size())
        return copy_out("", buf, size);
    return copy_out(description ? list[index].description : list[index].name, buf, size);
}

}  // namespace
}  // namespace alsaaudio_detail

using namespace alsaaudio_detail;

extern "C" {

ALSAAUDIO_API unsigned long sound_listPlaybackDevices(void) {
    const CallLines call;
    return list_devices(SND_PCM_STREAM_PLAYBACK);
}

ALSAAUDIO_API unsigned long sound_listRecordDevices(void) {
    const CallLines call;
    return list_devices(SND_PCM_STREAM_CAPTURE);
}

ALSAAUDIO_API unsigned long sound_getListedPlaybackDeviceName(unsigned long index, char *buf,
                                                              unsigned long size) {
    const CallLines call;
    return listed(SND_PCM_STREAM_PLAYBACK, index, false, buf, size);
}

ALSAAUDIO_API unsigned long sound_getListedPlaybackDeviceDescription(unsigned long index,
                                                                     char *buf,
                                                                     unsigned long size) {
    const CallLines call;
    return listed(SND_PCM_STREAM_PLAYBACK, index, true, buf, size);
}

ALSAAUDIO_API unsigned long sound_getListedRecordDeviceName(unsigned long index, char *buf,
                                                            unsigned long size) {
    const CallLines call;
    return listed(SND_PCM_STREAM_CAPTURE, index, false, buf, size);
}

ALSAAUDIO_API unsigned long sound_getListedRecordDeviceDescription(unsigned long index, char *buf,
                                                                   unsigned long size) {
    const CallLines call;
    return listed(SND_PCM_STREAM_CAPTURE, index, true, buf, size);
}

}  // extern "C"
