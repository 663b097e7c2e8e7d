// SPDX-License-Identifier: MIT
#include "support.h"
#include "../../examples/cards.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

using Entries = std::vector<std::pair<std::string, std::string>>;

struct Direction {
    const char *name;
    unsigned long (*list)(void);
    unsigned long (*name_of)(unsigned long, char *, unsigned long);
    unsigned long (*description_of)(unsigned long, char *, unsigned long);
};

const Direction kDirections[] = {
    {"playback", sound_listPlaybackDevices, sound_getListedPlaybackDeviceName,
     sound_getListedPlaybackDeviceDescription},
    {"capture", sound_listRecordDevices, sound_getListedRecordDeviceName,
     sound_getListedRecordDeviceDescription},
};

static std::string text(unsigned long (*get)(unsigned long, char *, unsigned long),
                        unsigned long index) {
    const unsigned long size = get(index, nullptr, 0);
    std::string out(size + 1, '\x7f');
    EXPECT_EQ(get(index, &out[0], size + 1), size);
    EXPECT_EQ(out[size], '\0');
    out.resize(size);
    return out;
}

static Entries listed(const Direction &d) {
    Entries entries;
    const unsigned long n = d.list();
    for (unsigned long i = 0; i < n; ++i)
        entries.push_back({text(d.name_of, i), text(d.description_of, i)});
    return entries;
}

// A machine's hints as alsa-lib gives them: the plugin packages' devices, a
// per-card variant, the user's own PCMs (one of two lines, one per
// direction), and "default" once more.
static void hints() {
    fake::alsa.hints = {
        {"null", "Discard all samples (playback) or generate zero samples (capture)", ""},
        {"default", "Default ALSA Output (currently PulseAudio Sound Server)", ""},
        {"lavrate", "Rate Converter Plugin Using Libav/FFmpeg Library", ""},
        {"speexrate", "Rate Converter Plugin Using Speex Resampler", ""},
        {"pulse", "PulseAudio Sound Server", ""},
        {"upmix", "Plugin for channel upmix (4,6,8)", ""},
        {"surround51", "5.1 Surround output", "Output"},
        {"sysdefault:CARD=PCH", "HDA Intel PCH\nDefault Audio Device", ""},
        {"mine", "My own device\nwith two lines", ""},
        {"speakers", "Only out", "Output"},
        {"mic", "Only in", "Input"},
        {"pulse", "PulseAudio Sound Server", ""},
    };
}

// Two cards: an HDMI output of playback only, and a USB headset.
static void cards() {
    fake::alsa.cards = {
        {"PCH", "HDA Intel PCH",
         {{0, "ALC1220 Analog", true, true}, {3, "HDMI 0", true, false}}},
        {"Headset", "USB Headset", {{0, "USB Audio", true, true}}},
    };
}

struct ListCase {
    const char *name;
    void (*machine)();
    Entries playback, capture;
};

// "default" first, then the hinted PCMs a user picks (each once, by
// direction, their lines joined), then every card's PCM device of the
// direction; and no PCM is opened to make the list.
TEST_F(Fake, DeviceListOffersWhatAUserPicks) {
    const std::pair<std::string, std::string> kDefault = {"default", "The system's default device"};
    const ListCase cases[] = {
        {"nothing", [] {}, {kDefault}, {kDefault}},
        {"hints",
         hints,
         {kDefault,
          {"pulse", "PulseAudio Sound Server"},
          {"mine", "My own device with two lines"},
          {"speakers", "Only out"}},
         {kDefault,
          {"pulse", "PulseAudio Sound Server"},
          {"mine", "My own device with two lines"},
          {"mic", "Only in"}}},
        {"two cards",
         cards,
         {kDefault,
          {"plughw:CARD=PCH,DEV=0", "HDA Intel PCH, ALC1220 Analog"},
          {"plughw:CARD=PCH,DEV=3", "HDA Intel PCH, HDMI 0"},
          {"plughw:CARD=Headset,DEV=0", "USB Headset, USB Audio"}},
         {kDefault,
          {"plughw:CARD=PCH,DEV=0", "HDA Intel PCH, ALC1220 Analog"},
          {"plughw:CARD=Headset,DEV=0", "USB Headset, USB Audio"}}},
        {"both",
         [] {
             hints();
             cards();
         },
         {kDefault,
          {"pulse", "PulseAudio Sound Server"},
          {"mine", "My own device with two lines"},
          {"speakers", "Only out"},
          {"plughw:CARD=PCH,DEV=0", "HDA Intel PCH, ALC1220 Analog"},
          {"plughw:CARD=PCH,DEV=3", "HDA Intel PCH, HDMI 0"},
          {"plughw:CARD=Headset,DEV=0", "USB Headset, USB Audio"}},
         {kDefault,
          {"pulse", "PulseAudio Sound Server"},
          {"mine", "My own device with two lines"},
          {"mic", "Only in"},
          {"plughw:CARD=PCH,DEV=0", "HDA Intel PCH, ALC1220 Analog"},
          {"plughw:CARD=Headset,DEV=0", "USB Headset, USB Audio"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        c.machine();
        Output o = captured([&] {
            EXPECT_EQ(listed(kDirections[0]), c.playback);
            EXPECT_EQ(listed(kDirections[1]), c.capture);
        });
        EXPECT_EQ(o.out + o.err, "");
        EXPECT_EQ(fake::count("open"), 0);
        EXPECT_EQ(fake::count("ctl_open"), fake::count("ctl_close"));
    }
}

// A getter copies what fits, always NUL-terminated, and tells the whole
// length; past the end it gives an empty string and 0. Each direction keeps
// its own last list until the next one.
TEST_F(Fake, ListedEntriesAreCopiedAsFarAsTheyFit) {
    cards();
    for (const auto &d : kDirections) {
        SCOPED_TRACE(d.name);
        ASSERT_EQ(d.list(), d.name == std::string("playback") ? 4u : 3u);
        char buf[8];
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(d.name_of(1, buf, sizeof buf), 21u);
        EXPECT_STREQ(buf, "plughw:");
        EXPECT_EQ(d.name_of(1, buf, 1), 21u);
        EXPECT_STREQ(buf, "");
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(d.name_of(1, buf, 0), 21u);
        EXPECT_EQ(buf[0], 'x');
        EXPECT_EQ(d.name_of(1, nullptr, 100), 21u);
        EXPECT_EQ(d.description_of(99, buf, sizeof buf), 0u);
        EXPECT_STREQ(buf, "");
        EXPECT_EQ(d.name_of(0, buf, sizeof buf), 7u);
        EXPECT_STREQ(buf, "default");
    }
    // A new playback list leaves the capture list as it was.
    fake::alsa.cards.clear();
    EXPECT_EQ(sound_listPlaybackDevices(), 1u);
    EXPECT_EQ(sound_getListedPlaybackDeviceName(1, nullptr, 0), 0u);
    EXPECT_EQ(sound_getListedRecordDeviceName(1, nullptr, 0), 21u);
}

// The tools' -l: aplay -l's lines for each card's PCM device of the
// direction (card number and id, card name, device number, the PCM's id and
// name), or the one line of a machine with no such device.
TEST_F(Fake, ToolsListCardsAsAplayDoes) {
    struct Case {
        const char *name;
        void (*machine)();
        snd_pcm_stream_t stream;
        const char *out, *err;
    } cases[] = {
        {"playback", cards, SND_PCM_STREAM_PLAYBACK,
         "**** List of PLAYBACK Hardware Devices ****\n"
         "card 0: PCH [HDA Intel PCH], device 0: ALC1220 [ALC1220 Analog]\n"
         "card 0: PCH [HDA Intel PCH], device 3: HDMI 0 [HDMI 0]\n"
         "card 1: Headset [USB Headset], device 0: USB Audio [USB Audio]\n",
         ""},
        {"capture", cards, SND_PCM_STREAM_CAPTURE,
         "**** List of CAPTURE Hardware Devices ****\n"
         "card 0: PCH [HDA Intel PCH], device 0: ALC1220 [ALC1220 Analog]\n"
         "card 1: Headset [USB Headset], device 0: USB Audio [USB Audio]\n",
         ""},
        {"no card", [] { fake::alsa.cards.clear(); }, SND_PCM_STREAM_PLAYBACK, "",
         "alsaaudio-play: no soundcards found...\n"},
        {"a card of playback only, asked for capture",
         [] { fake::alsa.cards = {{"HDMI", "HDA Intel HDMI", {{3, "HDMI 0", true, false}}}}; },
         SND_PCM_STREAM_CAPTURE, "", "alsaaudio-play: no soundcards found...\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        c.machine();
        for (auto &card : fake::alsa.cards)
            for (auto &device : card.devices)
                if (device.name == "ALC1220 Analog")
                    device.id = "ALC1220";
        char *out = nullptr, *err = nullptr;
        size_t out_size = 0, err_size = 0;
        FILE *out_file = open_memstream(&out, &out_size);
        FILE *err_file = open_memstream(&err, &err_size);
        const int listed = cli_list_cards(c.stream, "alsaaudio-play", out_file, err_file);
        fclose(out_file);
        fclose(err_file);
        EXPECT_EQ(std::string(out), c.out);
        EXPECT_EQ(std::string(err), c.err);
        EXPECT_EQ(listed, static_cast<int>(std::count(c.out, c.out + strlen(c.out), '\n')) -
                              (c.out[0] != '\0'));
        free(out);
        free(err);
    }
}
