// A stand-in for the parts of libasound that the library calls, linked into the
// unit tests in place of the real one. It logs every call, lets a test script
// the results, and simulates one device whose buffer drains at its rate on a
// virtual clock (nanosleep and CLOCK_MONOTONIC are the fake's too), so that
// waits and time-outs run instantly and deterministically.
#pragma once

#include <alsa/asoundlib.h>

#include <atomic>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace fake {

struct Transfer {
    const void *data;
    snd_pcm_uframes_t frames;
    long room;  // what the device had room for when the write came
};

struct Alsa {
    // Every call, in order: "open default 0 0", "set_format 2", "writei 512", ...
    std::vector<std::string> calls;
    // The next results of a call, by its name in `calls` ("open", "set_channels", ...).
    std::map<std::string, std::deque<int>> results;

    // What the setup asked for.
    int access = -1, format = -1;
    unsigned int rate_asked = 0, channels = 0;
    snd_pcm_uframes_t buffer_asked = 0, period_asked = 0;
    bool rate_dir_null = false, period_dir_null = false;

    // What the device settles on; 0 means "what was asked".
    unsigned int settle_rate = 0;
    snd_pcm_uframes_t settle_buffer = 0;

    // The simulated device as installed.
    unsigned int rate = 48000;
    snd_pcm_uframes_t buffer = 2048, period = 64;
    long queued = 0;       // frames written and not yet played
    long played_ns = 0;    // virtual time up to which playing is accounted for
    bool frozen = false;   // the device stops taking frames

    std::deque<long> avail;     // scripted room reports; simulated when empty
    std::deque<long> transfer;  // scripted writei/readi results; whole transfers when empty
    std::vector<Transfer> writes, reads;
    unsigned char next_byte = 0;  // what readi fills with, counting up
    int wait_errno = 0;           // errno left by a failing snd_pcm_wait

    std::vector<timespec> sleeps; // every nanosleep request
};

extern Alsa alsa;
// The virtual monotonic clock. It takes no lock, since whatever reads the
// time (a signal handler among them) must never wait for a fake call.
extern std::atomic<long> now_ns;
void reset();
// A handle of its own, for setups that no direction of the library owns.
snd_pcm_t *spare();
void push(const std::string &call, int result);
long count(const std::string &call);

}  // namespace fake
