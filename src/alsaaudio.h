/* SPDX-License-Identifier: MIT */
/*
 * alsaaudio: a narrow, blocking interface to one ALSA PCM playback stream and
 * one ALSA PCM capture stream.
 *
 * Lifecycle, for each direction on its own:
 *   open (sound_initPlayback / sound_initRecord),
 *   set up (sound_setupPlaybackDevice / sound_setupRecordDevice),
 *   optionally prepare (sound_play / sound_record),
 *   transfer any number of times (sound_outputData / sound_inputData),
 *   for playback, let what is queued play out (sound_drainPlayback),
 *   close (sound_exitPlayback / sound_exitRecord).
 *
 * Every sound_bool result is 1 for success and 0 for failure. A failure
 * writes a line naming the failed step to standard error (a failed setup
 * writes two, and ALSA may add lines of its own), except where a contract
 * below says it is silent. Progress lines go to standard output, each flushed
 * as it is written; sound_setMessageHandler sends all of them elsewhere.
 * Frames are interleaved; transfer lengths count frames, and a transfer
 * advances through the caller's buffer by the frame size of the last
 * successful setup of its direction (1 byte before the first one).
 *
 * Threads: playback and capture may run in two threads of their own. Calls on
 * one direction must be serialised by the caller, with two exceptions: the
 * position and delay getters may come from any thread at any time, and a close
 * (sound_exitPlayback, sound_exitRecord) may come from another thread while a
 * transfer or sound_drainPlayback of that direction waits; that call then
 * ends with 0 within one of its naps (about 50 ms at most), writing no line,
 * and the close frees the device once it has. Nothing else may overlap a
 * close, and an open must not overlap any call on its direction. The library
 * runs a thread of its own for a close (see sound_exitPlayback), a drain's
 * last step through a sound server, and each callback stream (see
 * sound_startCallback, whose section tells what may be called from where).
 * No ALSA header is needed to use this one.
 */
#ifndef ALSAAUDIO_H
#define ALSAAUDIO_H

#include <stdint.h>

/* ALSAAUDIO_VERSION_MAJOR, _MINOR and _PATCH: the version of the library this
 * header came with. A function added in a minor version is there from that
 * version on, under the same SONAME. */
#include "alsaaudio_version.h"

#if defined(ALSAAUDIO_BUILDING)
#define ALSAAUDIO_API __attribute__((visibility("default")))
#else
#define ALSAAUDIO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The truth value: a four-byte signed int holding 1 or 0, so that FFI clients
 * can declare it as a plain 32-bit integer. */
typedef int32_t sound_bool;
typedef char sound_bool_must_be_four_bytes[sizeof(sound_bool) == 4 ? 1 : -1];

/* ALSA's own PCM handle type is `typedef struct _snd_pcm snd_pcm_t`; naming
 * the struct keeps this header usable with or without <alsa/asoundlib.h>. */
struct _snd_pcm;

/* Receives each line the library would write, instead of the standard
 * streams: `line` is the whole line, byte for byte as it would have been
 * written, its newline included; `user` is what sound_setMessageHandler was
 * given. Called on the thread that made the call, and from playback's and
 * capture's threads at once where both run; never under a lock of the
 * library's, but it must not call the library itself. */
typedef void (*sound_message_handler)(void *user, int level, const char *line);
#define SOUND_MESSAGE_PROGRESS 0 /* a line that goes to standard output by default */
#define SOUND_MESSAGE_ERROR 1    /* a line that goes to standard error by default */
#define SOUND_MESSAGE_ALSA 2     /* a line of ALSA's own, written during a call of this library */

/* The three constants as compile-time values, for array sizes and case
 * labels; they equal the exported objects below. */
#define ALSAAUDIO_MAXFRAME 512
#define ALSAAUDIO_BUFFERSIZE 2048
#define ALSAAUDIO_PERIODSIZE 64

/* The most frames one device read or write moves: 512. */
ALSAAUDIO_API extern const int MAXFRAME;
/* The device buffer size requested by a setup, in frames: 2048. */
ALSAAUDIO_API extern const int BUFFERSIZE;
/* The period size requested by a setup, in frames: 64. */
ALSAAUDIO_API extern const int PERIODSIZE;

/* Sends the library's lines to `handler` from now on, and with them the lines
 * that alsa-lib writes during the library's calls (its lines from the
 * client's own ALSA calls stay where alsa-lib sends them); NULL puts the
 * standard streams back. Set it before any other call: it must not change
 * while another thread is inside the library. One handler serves the whole
 * process: a component that must not take the lines from its neighbours
 * reads sound_getLastMessages instead. */
ALSAAUDIO_API void sound_setMessageHandler(sound_message_handler handler, void *user);
/* The failure lines, and alsa-lib's lines, that the calling thread's last
 * call of the library wrote, one after another with their newlines: empty
 * where that call wrote no failure line (a success, or a silent failure such
 * as a null name). Each call but this one starts them afresh; they are kept
 * whether or not a handler took them. Copied into `buf` as
 * sound_getListedPlaybackDeviceName copies; returns their whole length. */
ALSAAUDIO_API unsigned long sound_getLastMessages(char *buf, unsigned long size);

/* Opens the named ALSA PCM device for playback; transfers block. 0 for a null
 * name (silently) or when the device cannot be opened, at once when another
 * process holds it ("Device or resource busy"). Close before reopening. */
ALSAAUDIO_API sound_bool sound_initPlayback(const char *name);
/* Opens the named ALSA PCM device for capture; otherwise as sound_initPlayback. */
ALSAAUDIO_API sound_bool sound_initRecord(const char *name);
/* An id of the open playback stream: new at each successful open (never
 * reused while the process runs), 0 while playback is closed. A component
 * that holds a stream tells by it that another one has closed or replaced
 * it. May be asked from any thread. */
ALSAAUDIO_API unsigned long sound_getPlaybackStream(void);
/* The same for capture. */
ALSAAUDIO_API unsigned long sound_getRecordStream(void);
/* Closes the playback device without draining it; does nothing when closed.
 * Returns within about 300 ms whatever the device does: the close runs on a
 * thread of the library's, which, where the device's close takes longer (the
 * pulse plugin waits for a frozen server), finishes it after the return. On a
 * device that answers, the close has ended on return (a file device's bytes
 * are written), and so has the drop and prepare that a drain through a
 * server leaves running. The direction is free on return either way. */
ALSAAUDIO_API void sound_exitPlayback(void);
/* Closes the capture device, as sound_exitPlayback; does nothing when closed. */
ALSAAUDIO_API void sound_exitRecord(void);

/* Negotiates interleaved access, the format for `bits` (8, 16, 24 packed in
 * 3 bytes, or 32; signed little-endian), a rate near `freq` (the device may
 * settle on another: see sound_getPlaybackRate), exactly `channels`,
 * a buffer near BUFFERSIZE and a period near PERIODSIZE on an open handle, and
 * leaves the stream prepared; a stream that has played or captured is stopped
 * first, dropping what it held. Where the device's chain converts the rate
 * (plug over a device that lacks the rate), it asks again for the nearest
 * sizes that convert exactly (2058 and 147 frames at 44.1 kHz over 48 kHz),
 * since a period that converts to a rounded size plays fast; where the chain
 * refuses those (plug straight over the pulse plugin at some sizes), the
 * sizes asked first stand. Any other width, a rate of 0, and a rate or
 * channel count beyond an unsigned int, are refused before any device call.
 * Touches no direction state. */
ALSAAUDIO_API sound_bool sound_setupDevice(struct _snd_pcm *handle, unsigned long freq,
                                           unsigned long bits, unsigned long channels);
/* sound_setupDevice on the playback handle; on success the playback frame size
 * becomes bits * channels / 8 bytes, and the handle is non-blocking from then
 * on (the transfers wait themselves, under the stall rule). 0 when playback is
 * closed. Where the
 * device has no signed 8-bit format (the PulseAudio and PipeWire plugins), 8
 * bits are set up as unsigned and every sample's sign bit is flipped on its
 * way, so the caller's samples stay signed. */
ALSAAUDIO_API sound_bool sound_setupPlaybackDevice(unsigned long freq, unsigned long bits,
                                                   unsigned long channels);
/* sound_setupDevice on the capture handle; on success the capture frame size
 * becomes bits * channels / 8 bytes. 0 when capture is closed. For either
 * direction, a device that is gone fails the setup with the direction's "is
 * gone" line in place of the step's. */
ALSAAUDIO_API sound_bool sound_setupRecordDevice(unsigned long freq, unsigned long bits,
                                                 unsigned long channels);

/* As sound_setupPlaybackDevice, with samples of 32-bit native-endian float,
 * full scale -1.0 to 1.0: a frame is 4 * channels bytes (since 1.3.0). The
 * progress line reads as for 32 bits. Every sample is made safe on its way:
 * beyond +-1.0 it is clipped, NaN is silence (0) and +-infinity +-1.0. Where
 * the device takes floats they go as they are; where it does not (a card, a
 * linear or route plugin) they are converted to the widest integer format it
 * takes (32, 24, 16, then 8 bits), scaled by 2^(bits-1), rounded to the
 * nearest step and held within range: 1.0 is 32767 and -1.0 -32768 at 16
 * bits. The transfers, sizes, counters, position and drain work as on an
 * integer stream. */
ALSAAUDIO_API sound_bool sound_setupPlaybackDeviceFloat(unsigned long freq, unsigned long channels);
/* As sound_setupRecordDevice, with samples of 32-bit native-endian float: a
 * device that gives integers is read exactly, each sample divided by
 * 2^(bits-1) (since 1.3.0). */
ALSAAUDIO_API sound_bool sound_setupRecordDeviceFloat(unsigned long freq, unsigned long channels);

/* Prepares the playback stream and waits up to 1000 ms for it to be ready; a
 * time-out still counts as success. A stream that has played is stopped
 * first, dropping what it held. Optional: a setup leaves it prepared. */
ALSAAUDIO_API sound_bool sound_play(void);
/* Prepares the capture stream, as sound_play, without the wait: a capture
 * stream becomes ready only once started, which its first read does. */
ALSAAUDIO_API sound_bool sound_record(void);

/* Does nothing: the device catalogue is fixed. */
ALSAAUDIO_API void sound_enumerateDevices(void);
/* The number of catalogue names for playback: always 2. */
ALSAAUDIO_API unsigned long sound_getPlaybackDeviceCount(void);
/* The number of catalogue names for capture: always 2. */
ALSAAUDIO_API unsigned long sound_getRecordDeviceCount(void);
/* Copies "default" (index 0) or "plughw:0,0" (any other index), NUL included,
 * into `name`, which must hold at least 11 bytes; nothing for a NULL `name`. */
ALSAAUDIO_API void sound_getPlaybackDeviceName(char *name, unsigned long index);
/* The same catalogue as sound_getPlaybackDeviceName. */
ALSAAUDIO_API void sound_getRecordDeviceName(char *name, unsigned long index);

/* The real device list, beside the fixed catalogue (since 1.3.0). Takes a new
 * list of the devices a client can offer for playback and returns its number
 * of entries, in this order, each name once: "default"; the PCMs that ALSA's
 * name hints show for playback whose names have no ':' (the user's own
 * among them), less the discard device "null", the converters and effects
 * of plugin packages and the per-card variants; then one
 * "plughw:CARD=<id>,DEV=<n>" per card's PCM device with playback, described
 * as "<card name>, <PCM name>". No device is opened to make the list, so it
 * takes milliseconds and a busy device stays in it. The list is kept until the
 * next one of its direction; list calls must not overlap each other. */
ALSAAUDIO_API unsigned long sound_listPlaybackDevices(void);
/* The same for capture. */
ALSAAUDIO_API unsigned long sound_listRecordDevices(void);
/* Copies the name of entry `index` of the last playback list into `buf`: at
 * most `size` bytes, cut where it must, NUL-terminated whenever size > 0.
 * Returns the whole name's length without the NUL, so that a client can ask
 * with NULL, 0 first and size its buffer; for an index past the end, 0 and an
 * empty `buf`. */
ALSAAUDIO_API unsigned long sound_getListedPlaybackDeviceName(unsigned long index, char *buf,
                                                              unsigned long size);
/* The same for the entry's description, one line. */
ALSAAUDIO_API unsigned long sound_getListedPlaybackDeviceDescription(unsigned long index, char *buf,
                                                                     unsigned long size);
/* The name of entry `index` of the last capture list, as for playback. */
ALSAAUDIO_API unsigned long sound_getListedRecordDeviceName(unsigned long index, char *buf,
                                                            unsigned long size);
/* The description of entry `index` of the last capture list. */
ALSAAUDIO_API unsigned long sound_getListedRecordDeviceDescription(unsigned long index, char *buf,
                                                                   unsigned long size);

/* Plays `len` frames from `data`, blocking until all are handed to the device,
 * in writes of at most MAXFRAME frames (of a period, where a buffer chosen
 * with sound_setPlaybackBufferTime settled on three periods or more, each
 * longer than that),
 * sleeping while the device has no room.
 * Underruns, suspends, short writes and signals are repaired and the rest
 * written (8 times in a row at most). 1 when all were written (or len <= 0);
 * 0 when playback is closed, a write fails, the stream cannot be prepared
 * again after an underrun, or the device takes no frame for three seconds
 * (longer for a period or buffer of seconds); a device that pauses for up to
 * two seconds and goes on is waited for. Does not start a stream that has no
 * frames: the first write does, and a stream that is not fed again underruns
 * (see sound_drainPlayback). Where the device takes no frame for the stall
 * time though its report says it has room (plug over mmap emulation over a
 * frozen server), the call ends with 0 and the "timed out" line too. A
 * device that is gone (unplugged) ends the call at once with 0 and
 * "playback audio interface is gone (No such device)", with no repair; a
 * broken pipe counts as an underrun only once the stream is prepared again.
 * Behind a rate converter over mmap emulation over a sound server, the
 * stream is set up afresh at the first write after each preparation (the
 * server's pointer would otherwise cost the next song up to a buffer). A NULL
 * `data` with len > 0 is refused with 0 and
 * "write to audio interface failed (-14) (Bad address)". */
ALSAAUDIO_API sound_bool sound_outputData(const unsigned char *data, long len);
/* Blocks until every frame handed to the playback device has been played:
 * a card's stream (hw, dmix, plug over them) is drained by the kernel, which
 * plays silence after the last frame; through a sound server, until the
 * device's delay report says the last frame has been heard (where a chain
 * gives no delay report at all, a buffer and a period after the ring has
 * handed on its last frame). Where the chain holds back a rest
 * shorter than its step (a server that plays whole quanta, as PipeWire's
 * PulseAudio server does; a rate converter, which converts whole periods),
 * silence is written after the song so that its last frame is heard, and
 * dropped once it has been; a chain with no server in it (a converter over a
 * file or a card) is ended by its own drain, so a file gets the song alone.
 * Then the stream is prepared again, so that the next sound_outputData
 * starts it: before the return on a card; through a sound server, whose
 * plugin's drop and prepare wait a round trip or more each, on a thread of
 * the library's once the song has been heard, which the next call of
 * playback (a write, a setup, sound_play, sound_getPlayBufferlen,
 * sound_getPlaybackAvailable, a callback stream) waits for, for the stall
 * time of sound_outputData at most; the getters answer meanwhile. 1 then,
 * and at once when nothing is queued. Never blocks on a frozen sound server:
 * 0 with a "timed out" line when the device plays nothing for the stall time
 * of sound_outputData. A server that does not answer the drop and prepare
 * within that time fails the call that waits with 0 and "playback audio
 * interface is not answering", and the calls of playback but its close
 * after it until it answers; the close leaves the handle to be closed once
 * it answers. A prepare there that fails is told by the next
 * sound_outputData, with 0 and its "write to audio interface failed" line
 * (by the drain itself where the stream had ended before it was watched to
 * its end). 0 with the "is gone" line when the
 * device is unplugged; a suspended stream is resumed. 0, silently, when
 * playback is closed. Writes nothing on success.
 * The close does not drain, and a new setup drops what is queued. */
ALSAAUDIO_API sound_bool sound_drainPlayback(void);
/* Chooses the buffer and the period that the next setups of playback ask
 * for (since 1.3.0): a buffer near `buffer_us` and a period near `period_us`
 * microseconds (a quarter of the buffer for 0), in place of BUFFERSIZE and
 * PERIODSIZE frames; 0, 0 gives the library's own shape back, which is the
 * default. A longer buffer rides out a slow link to a sound server; longer
 * periods wake the client and the server less often (PipeWire runs its whole
 * graph at the smallest period any client asks for). A buffer shorter than
 * two periods or longer than 10 s is refused with 0 and a line, and the
 * choice made before stays. It may be made whether playback is open or not,
 * and lasts until it is changed; sound_setupDevice on a handle of the
 * client's own keeps the library's shape. Where the device's chain converts
 * the rate, the sizes move to the nearest that convert exactly. Where the
 * settled buffer holds three periods or more, each longer than MAXFRAME
 * frames, each device write moves up to a period, so that a client that
 * writes a period per call wakes once a period. */
ALSAAUDIO_API sound_bool sound_setPlaybackBufferTime(unsigned long buffer_us,
                                                     unsigned long period_us);
/* The same for capture. */
ALSAAUDIO_API sound_bool sound_setRecordBufferTime(unsigned long buffer_us,
                                                   unsigned long period_us);
/* How long a playback transfer waits for its sound server to come back once
 * the server is gone (a restart, a crash: the pulse plugin's lost connection,
 * a pipe that prepares never mend), in milliseconds, taken by the next setup
 * of playback; 0, the default, fails the transfer as before. With it set, the
 * transfer opens the same device again every 150 ms, sets it up as the last
 * setup was asked, and goes on with the caller's frames: it returns 1, counts
 * the gap as one underrun with its line, and the position runs on. Where no
 * server answers within the time, or the new one settles on another rate or
 * format, the transfer fails with its line. A card unplugged is no server
 * gone. Past 600000 (ten minutes) it is refused with a line and the choice
 * before kept. */
ALSAAUDIO_API sound_bool sound_setPlaybackReconnect(unsigned long ms);
/* The same for capture: the gap is one overrun. */
ALSAAUDIO_API sound_bool sound_setRecordReconnect(unsigned long ms);
/* The buffer and period sizes, in frames, that the last successful setup of
 * playback settled on; 0 when playback is closed or its last setup failed.
 * With the library's shape on ALSA's null device at 48 kHz: 2048 and 64. */
ALSAAUDIO_API unsigned long sound_getPlaybackBufferSize(void);
ALSAAUDIO_API unsigned long sound_getPlaybackPeriodSize(void);
/* The same for capture. */
ALSAAUDIO_API unsigned long sound_getRecordBufferSize(void);
ALSAAUDIO_API unsigned long sound_getRecordPeriodSize(void);
/* The underruns reported on playback since its last successful setup (each
 * "broken pipe" line); 0 when closed. Counted from what the listener heard:
 * besides the underruns the device reports, a write that finds the ring run
 * dry while the stream ran (a sound server's plugin fails no write for it)
 * gets the line and the count, without the repair, once; and where the
 * position has fallen behind the clock since the last gap told, by more than
 * the jitter of the device's reports (measured as the stream runs), its
 * steps and 0.2 % of the time, and two windows of a quarter second in a row
 * say so (a server starving over a slow link), each quarter second of that
 * lag does. A
 * write that finds the ring dry before all it wrote could have been played
 * is no gap (null, a file, a report before a server's first timing). A device
 * that stopped with sound in its ring (a paused sink, a frozen server) is a
 * stall, not an underrun; a card reports its own. */
ALSAAUDIO_API unsigned long sound_getPlaybackUnderruns(void);
/* The overruns reported on capture since its last successful setup (each
 * "read from audio interface failed (-32) (Broken pipe)" line); 0 when closed.
 * Besides those the device reports, a read that finds the ring full while the
 * stream ran (a sound server's plugin drops what does not fit without a word)
 * counts once until the ring is seen less than full, and so does a reader
 * that fell behind the clock (see sound_inputData). */
ALSAAUDIO_API unsigned long sound_getRecordOverruns(void);

/* Where the sound is in time (since 1.3.0). These three may be called from
 * any thread, also while a transfer or drain of their direction runs (a
 * progress display, a video clock); each asks the device once.
 *
 * Frames between the next frame written and the listener: what the ring and
 * the server still hold. 1 with *frames set; 0 (and *frames 0) when playback
 * is closed or not set up, or the device cannot tell, so that "nothing
 * queued" and "unknown" differ. Equals the frames written less
 * sound_getPlaybackPosition's frames, read at once. */
ALSAAUDIO_API sound_bool sound_getPlaybackDelay(uint64_t *frames);
/* Frames captured and not read yet, with what the device and the server
 * hold; 1 with *frames set, 0 and 0 when capture is closed or not set up or
 * the device cannot tell. A stream that has not started holds 0. */
ALSAAUDIO_API sound_bool sound_getRecordDelay(uint64_t *frames);
/* The frames of this stream the listener has heard since the last setup or
 * sound_play (both start it at 0), and the CLOCK_MONOTONIC time in
 * nanoseconds at which that held. 1 on success; 0 when playback is closed
 * (both set to 0). Between two starts it never goes back, never passes the
 * frames written, equals them once sound_drainPlayback has returned 1, stops
 * while the device stops (a report that moves in steps is carried on by the
 * clock, a period at most) and does not count the silence of an underrun; a
 * drain or an underrun does not start it again. NULL pointers are skipped. */
ALSAAUDIO_API sound_bool sound_getPlaybackPosition(uint64_t *frames, uint64_t *at_ns);
/* The rate in Hz that the last successful setup of playback settled on, which
 * may differ from the rate asked for (a card that runs at 48 kHz only plays
 * 44.1 kHz sound 8.8 % fast); 0 when playback is closed or its last setup
 * failed. */
ALSAAUDIO_API unsigned long sound_getPlaybackRate(void);
/* The same for capture. */
ALSAAUDIO_API unsigned long sound_getRecordRate(void);

/* The speaker of each channel, with ALSA's values (enum
 * snd_pcm_chmap_position), so that a client needs no ALSA header. */
#define SOUND_CHANNEL_UNKNOWN 0 /* closed, past the channels, or not known */
#define SOUND_CHANNEL_NA 1      /* silent */
#define SOUND_CHANNEL_MONO 2
#define SOUND_CHANNEL_FL 3   /* front left */
#define SOUND_CHANNEL_FR 4   /* front right */
#define SOUND_CHANNEL_RL 5   /* rear left */
#define SOUND_CHANNEL_RR 6   /* rear right */
#define SOUND_CHANNEL_FC 7   /* front centre */
#define SOUND_CHANNEL_LFE 8  /* low-frequency effects */
#define SOUND_CHANNEL_SL 9   /* side left */
#define SOUND_CHANNEL_SR 10  /* side right */
#define SOUND_CHANNEL_RC 11  /* rear centre */
#define SOUND_CHANNEL_FLC 12 /* front left of centre */
#define SOUND_CHANNEL_FRC 13 /* front right of centre */
#define SOUND_CHANNEL_RLC 14
#define SOUND_CHANNEL_RRC 15
#define SOUND_CHANNEL_FLW 16
#define SOUND_CHANNEL_FRW 17
#define SOUND_CHANNEL_FLH 18
#define SOUND_CHANNEL_FCH 19
#define SOUND_CHANNEL_FRH 20
#define SOUND_CHANNEL_TC 21  /* top centre */
#define SOUND_CHANNEL_TFL 22
#define SOUND_CHANNEL_TFR 23
#define SOUND_CHANNEL_TFC 24
#define SOUND_CHANNEL_TRL 25
#define SOUND_CHANNEL_TRR 26
#define SOUND_CHANNEL_TRC 27
#define SOUND_CHANNEL_TFLC 28
#define SOUND_CHANNEL_TFRC 29
#define SOUND_CHANNEL_TSL 30
#define SOUND_CHANNEL_TSR 31
#define SOUND_CHANNEL_LLFE 32
#define SOUND_CHANNEL_RLFE 33
#define SOUND_CHANNEL_BC 34
#define SOUND_CHANNEL_BLC 35
#define SOUND_CHANNEL_BRC 36

/* The speaker of channel `channel` (from 0) of the set-up playback stream,
 * a SOUND_CHANNEL_* value (since 1.3.0): from the device's own channel map
 * where it reports one (its flag bits masked off), else ALSA's standard
 * order for 1 to 8 channels: MONO for one, else FL FR RL RR FC LFE SL SR,
 * as many as there are. SOUND_CHANNEL_UNKNOWN when playback is closed or not
 * set up, past its channels, or beyond 8 channels with no map. */
ALSAAUDIO_API unsigned long sound_getPlaybackChannelPosition(unsigned long channel);
/* The same for capture. */
ALSAAUDIO_API unsigned long sound_getRecordChannelPosition(unsigned long channel);
/* Frames the playback device can take now; 0 when closed. A negative ALSA
 * error code comes out as a very large count. */
ALSAAUDIO_API unsigned long sound_getPlayBufferlen(void);
/* Sleeps for `ms` * 100 nanoseconds (the unit is 100 ns, not a millisecond);
 * returns at once unless that is more than 0 and less than one second. */
ALSAAUDIO_API void sound_sleep(int ms);

/* Fills `data` with `len` captured frames, blocking until all are read, in
 * reads of at most MAXFRAME frames (of a period, as for playback), sleeping
 * until the device holds them and
 * starting a prepared stream. Recovers from overruns, suspends, signals and
 * read errors. 1 when all were read (or len <= 0); 0 when capture is or
 * becomes closed, 16 reads in a row move no frame, or the device delivers no
 * frame for the same stall time as playback. A reader that falls behind the
 * device by more than a buffer and a quarter of a second (by the stream's
 * clock, past what the device still holds) gets the overrun line with -32, as
 * on hw, and the stream starts afresh: sound servers otherwise queue seconds of
 * stale sound or drop frames without a word. 0 at once, after one failure
 * line, when the device is gone ("record audio interface is gone (No such
 * device)"), the stream was never set up (-EBADFD), or it cannot be prepared
 * again. A NULL `data` with len > 0 is
 * refused with 0 and "read from audio interface failed (-14) (Bad address)". */
ALSAAUDIO_API sound_bool sound_inputData(unsigned char *data, long len);
/* Frames waiting in the capture device; 0 when closed. A negative ALSA error
 * code comes out as a very large count. */
ALSAAUDIO_API unsigned long sound_getRecordBufferlen(void);

/* Callback streams (since 1.4.0): the library's own thread calls `callback`
 * for each block, with the block just captured and a buffer to fill with the
 * block to play; for a client that is not built around a thread that blocks
 * in each write (an audio engine, a GUI, an event loop). One callback stream
 * runs per direction, as the library has one stream per direction: playback
 * alone, capture alone, or both in step (one stream, whose callback gets each
 * block captured and gives the block to play); a playback callback stream may
 * run beside blocking capture, and so on.
 *
 * Threads: the callback, `finished` and the message handler run on the
 * stream's thread. From inside the callback only the getters (position,
 * delay, counters, sizes, rates, stream ids) may be called: any other call of
 * the library there is refused with a line (a start, stop, abort, close or
 * setup would wait for the thread that makes it). While a callback stream
 * runs, an open, a setup, sound_play or sound_record, a blocking transfer, a
 * drain or an available look on its directions fails with
 * "playback audio interface runs a callback stream" (or record's); a stop or
 * an abort may come from any other thread, and a close aborts the stream
 * first, then closes as it always does. */
#define SOUND_CALLBACK_PLAYBACK 1
#define SOUND_CALLBACK_RECORD 2 /* both: one stream, the two in step */
/* Told to a callback: what happened since its last call. */
#define SOUND_CALLBACK_OUTPUT_UNDERFLOW 1 /* the playback counter grew: a gap was heard */
#define SOUND_CALLBACK_INPUT_OVERFLOW 2   /* the capture counter grew: frames were lost */
/* What a callback returns. */
#define SOUND_CALLBACK_CONTINUE 0
#define SOUND_CALLBACK_COMPLETE 1 /* this block is the last: it is played out, then the stream ends */
#define SOUND_CALLBACK_ABORT 2    /* end now: what is queued is dropped */
/* CLOCK_MONOTONIC nanoseconds; 0 where the direction is not in use. While
 * the sound goes on, a direction's block times are each a block's length
 * after the last, moved toward the device's reports by 1 ms a block at most
 * (a gap, a loss or a report further off than the buffer sets them anew). */
typedef struct sound_callback_time {
    uint64_t current_ns; /* when this call began */
    uint64_t output_ns;  /* when the first frame of `output` will be heard, by the position */
    uint64_t input_ns;   /* when the first frame of `input` was captured */
} sound_callback_time;
/* `input`: `frames` frames in the record setup's format (floats after a float
 * setup), NULL where capture is not in use; `output`: `frames` frames of
 * silence in the playback setup's format, to fill, NULL where playback is not
 * in use. Returns one of SOUND_CALLBACK_CONTINUE, _COMPLETE and _ABORT. */
typedef int (*sound_callback)(void *user, const unsigned char *input, unsigned char *output,
                              unsigned long frames, const sound_callback_time *time,
                              unsigned int flags);
typedef void (*sound_finished_callback)(void *user);
/* Starts a callback stream on `directions`, each open and set up, calling
 * `callback` with blocks of `frames` (0: the period; at most the buffer).
 * Both directions need the same settled rate; the playback ring is primed
 * with silence then, so that the two keep in step. `finished` (may be NULL)
 * is called once as the stream ends, however it ends. 0, with a line and
 * nothing started, for no callback, directions other than 1, 2 or 3, a
 * direction not set up or already running one, frames past the buffer, or
 * rates that differ. */
ALSAAUDIO_API sound_bool sound_startCallback(unsigned int directions, sound_callback callback,
                                             sound_finished_callback finished, void *user,
                                             unsigned long frames);
/* No more calls; what was given plays out, and this returns once it has been
 * heard (bounded as sound_drainPlayback is on a stalled device), after
 * `finished`. 0 with a line where no callback stream runs on `directions`. */
ALSAAUDIO_API sound_bool sound_stopCallback(unsigned int directions);
/* No more calls; what is queued is dropped. Returns within about 0.1 s of
 * the call in progress returning, after `finished`. 0 with a line where no
 * callback stream runs on `directions`. */
ALSAAUDIO_API sound_bool sound_abortCallback(unsigned int directions);
/* 1 while a callback stream runs on every direction of `directions` (one that
 * returned SOUND_CALLBACK_COMPLETE runs until it has played out); 0, silent,
 * otherwise. */
ALSAAUDIO_API sound_bool sound_isCallbackActive(unsigned int directions);
/* What a write moves now without waiting: 1 with *frames set (a write of at
 * most that many frames returns at once); an underrun is repaired and told
 * as a write would. 0 with a line, *frames 0, when playback is closed or not
 * set up, or the device fails; never a huge count for an error. A call of
 * playback's, serialised with its transfers (not a getter). */
ALSAAUDIO_API sound_bool sound_getPlaybackAvailable(uint64_t *frames);
/* What a read takes now without waiting, as sound_getPlaybackAvailable; a
 * prepared stream is started, as a read would start it, and an overrun
 * repaired and told as a read would. */
ALSAAUDIO_API sound_bool sound_getRecordAvailable(uint64_t *frames);

#ifdef __cplusplus
}
#endif

#endif
