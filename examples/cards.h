/* SPDX-License-Identifier: MIT */
/* The tools' -l: the cards and their PCM devices for one direction, a line
 * each in aplay -l's words, so that what scripts grep from aplay's list they
 * find here. The library's own list names devices, not card numbers, so this
 * asks the cards' control interfaces itself, as aplay does. */
#ifndef EXAMPLES_CARDS_H
#define EXAMPLES_CARDS_H

#include <alsa/asoundlib.h>

#include <stdio.h>

/* Writes the list to `out`, or one line to `err` where no card has a device
 * for the direction; the number of devices listed. */
static inline int cli_list_cards(snd_pcm_stream_t stream, const char *tool, FILE *out, FILE *err) {
    snd_ctl_card_info_t *card_info;
    snd_pcm_info_t *pcm_info;
    snd_ctl_card_info_alloca(&card_info);
    snd_pcm_info_alloca(&pcm_info);
    int listed = 0;
    for (int card = -1; snd_card_next(&card) == 0 && card >= 0;) {
        char control[32];
        snprintf(control, sizeof control, "hw:%d", card);
        snd_ctl_t *ctl = NULL;
        if (snd_ctl_open(&ctl, control, SND_CTL_NONBLOCK) < 0)
            continue;
        if (snd_ctl_card_info(ctl, card_info) == 0) {
            for (int device = -1; snd_ctl_pcm_next_device(ctl, &device) == 0 && device >= 0;) {
                snd_pcm_info_set_device(pcm_info, (unsigned int)device);
                snd_pcm_info_set_subdevice(pcm_info, 0);
                snd_pcm_info_set_stream(pcm_info, stream);
                if (snd_ctl_pcm_info(ctl, pcm_info) < 0)
                    continue;
                if (listed++ == 0)
                    fprintf(out, "**** List of %s Hardware Devices ****\n",
                            stream == SND_PCM_STREAM_PLAYBACK ? "PLAYBACK" : "CAPTURE");
                fprintf(out, "card %d: %s [%s], device %d: %s [%s]\n", card,
                        snd_ctl_card_info_get_id(card_info), snd_ctl_card_info_get_name(card_info),
                        device, snd_pcm_info_get_id(pcm_info), snd_pcm_info_get_name(pcm_info));
            }
        }
        snd_ctl_close(ctl);
    }
    if (listed == 0)
        fprintf(err, "%s: no soundcards found...\n", tool);
    return listed;
}

#endif
