#include "support.h"

#include <cerrno>
#include <climits>
#include <vector>

using Calls = std::vector<std::string>;

static std::string repeat(const std::string &line, int times) {
    std::string all;
    for (int i = 0; i < times; ++i)
        all += line;
    return all;
}

static const std::string kBrokenPipe = "\nbroken pipe in playback audio interface. fixing...\n";

TEST_F(Fake, PlaybackGoesInChunksThroughTheBuffer) {
    open_playback();
    static unsigned char buffer[700 * 4];
    fake::alsa.avail = {600, 188};  // the last chunk waits only for its own 188 frames
    Output o = captured([] { EXPECT_EQ(sound_outputData(buffer, 700), 1); });
    EXPECT_EQ(o.out + o.err, "");
    EXPECT_EQ(fake::alsa.calls, (Calls{"avail", "writei 512", "avail", "writei 188"}));
    EXPECT_EQ(fake::alsa.writes[0].data, buffer);
    EXPECT_EQ(fake::alsa.writes[1].data, buffer + 2048);
    EXPECT_TRUE(fake::alsa.sleeps.empty());
}

TEST_F(Fake, RoomReportedOnceCoversTheChunksItHasRoomFor) {
    open_playback();
    static unsigned char buffer[2560 * 4];
    fake::alsa.avail = {1100, 600, 2048};
    Output o = captured([] { EXPECT_EQ(sound_outputData(buffer, 2560), 1); });
    EXPECT_EQ(o.out + o.err, "");
    EXPECT_EQ(fake::alsa.calls, (Calls{"avail", "writei 512", "writei 512", "avail", "writei 512",
                                       "avail", "writei 512", "writei 512"}));
}

TEST_F(Fake, CaptureGoesInChunksThroughTheBuffer) {
    open_record();
    static unsigned char buffer[700 * 4];
    Output o = captured([] { EXPECT_EQ(sound_inputData(buffer, 700), 1); });
    EXPECT_EQ(o.out + o.err, "");
    EXPECT_EQ(fake::alsa.calls, (Calls{"readi 512", "readi 188"}));
    EXPECT_EQ(fake::alsa.reads[1].data, buffer + 2048);
    for (size_t i = 0; i < sizeof buffer; ++i)
        ASSERT_EQ(buffer[i], static_cast<unsigned char>(i)) << "at byte " << i;
}

TEST_F(Fake, EmptyTransfersSucceedWithoutDeviceCalls) {
    open_playback();
    open_record();
    unsigned char buffer[4];
    for (long len : {0L, -1L, LONG_MIN}) {
        EXPECT_EQ(sound_outputData(buffer, len), 1);
        EXPECT_EQ(sound_inputData(buffer, len), 1);
    }
    EXPECT_TRUE(fake::alsa.calls.empty());
}

TEST_F(Fake, UnderrunIsRepairedAndTheSameChunkWrittenAgain) {
    open_playback();
    static unsigned char buffer[1200 * 4];
    fake::alsa.transfer = {512, -EPIPE};
    Output o = captured([] { EXPECT_EQ(sound_outputData(buffer, 1200), 1); });
    EXPECT_EQ(o.err, kBrokenPipe);
    const auto &w = fake::alsa.writes;
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[1].data, buffer + 2048);
    EXPECT_EQ(w[2].data, buffer + 2048);
    EXPECT_EQ(w[3].data, buffer + 4096);
    EXPECT_EQ(w[3].frames, 176u);
    EXPECT_EQ(fake::count("prepare 0"), 1);
}

TEST_F(Fake, UnderrunsOfOneChunkAreRepairedOnlySoOften) {
    open_playback();
    static unsigned char buffer[512 * 4];
    fake::alsa.transfer.assign(100, -EPIPE);
    Output o = captured([] { EXPECT_EQ(sound_outputData(buffer, 512), 0); });
    EXPECT_EQ(o.err, repeat(kBrokenPipe, 8) +
                         "cannot recover playback audio interface from underrun (Broken pipe)\n");
    EXPECT_EQ(fake::alsa.writes.size(), 9u);
}

TEST_F(Fake, RepairCountStartsAgainForEachChunk) {
    open_playback();
    static unsigned char buffer[1024 * 4];
    for (int chunk = 0; chunk < 2; ++chunk) {
        for (int i = 0; i < 8; ++i)
            fake::alsa.transfer.push_back(-EPIPE);
        fake::alsa.transfer.push_back(512);
    }
    Output o = captured([] { EXPECT_EQ(sound_outputData(buffer, 1024), 1); });
    EXPECT_EQ(o.err, repeat(kBrokenPipe, 16));
}

struct WriteFailure {
    long result;
    const char *line;
};

TEST_F(Fake, ShortOrFailedWriteEndsTheCall) {
    const WriteFailure cases[] = {
        {0, "write to audio interface failed (0) (Success)\n"},
        {100, "write to audio interface failed (100) (Network is down)\n"},
        {-EIO, "write to audio interface failed (-5) (Input/output error)\n"},
        {-ESTRPIPE, "write to audio interface failed (-86) (Streams pipe error)\n"},
    };
    static unsigned char buffer[1024 * 4];
    for (const auto &c : cases) {
        SCOPED_TRACE(c.result);
        fake::reset();
        open_playback();
        fake::alsa.transfer = {512, c.result};
        Output o = captured([] { EXPECT_EQ(sound_outputData(buffer, 1024), 0); });
        EXPECT_EQ(o.err, c.line);
        EXPECT_EQ(fake::alsa.writes.size(), 2u);
        EXPECT_EQ(fake::count("prepare"), 0);
        sound_exitPlayback();
    }
}

TEST_F(Fake, NegativeRoomEndsTheWaitAndTheWriteReportsIt) {
    open_playback();
    static unsigned char buffer[512 * 4];
    fake::alsa.avail = {-EPIPE};
    fake::alsa.transfer = {-EPIPE};
    Output o = captured([] { EXPECT_EQ(sound_outputData(buffer, 512), 1); });
    EXPECT_EQ(o.err, kBrokenPipe);
    EXPECT_EQ(fake::alsa.calls, (Calls{"avail", "writei 512", "prepare 0", "avail", "writei 512"}));
    EXPECT_TRUE(fake::alsa.sleeps.empty());
}

struct DeviceCase {
    unsigned int rate;
    snd_pcm_uframes_t buffer;
};

// Two seconds of sound into a device that drains at its own rate: no chunk is
// written before the device has room for it (or all the room its buffer can
// have), the waiting sleeps rather than spins, and no frame is left behind.
TEST_F(Fake, WaitSleepsUntilTheDeviceHasRoom) {
    const DeviceCase cases[] = {{48000, 2048}, {8000, 2048}, {44100, 4096}, {48000, 256}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, buffer " << c.buffer);
        fake::reset();
        fake::alsa.settle_rate = c.rate;
        fake::alsa.settle_buffer = c.buffer;
        open_playback();
        const long frames = 2 * static_cast<long>(c.rate);
        std::vector<unsigned char> sound(frames * 4);
        Output o = captured([&] { EXPECT_EQ(sound_outputData(sound.data(), frames), 1); });
        EXPECT_EQ(o.err, "");
        long written = 0;
        for (const auto &w : fake::alsa.writes) {
            EXPECT_GE(w.room, static_cast<long>(std::min<snd_pcm_uframes_t>(w.frames, c.buffer)));
            EXPECT_EQ(w.data, sound.data() + written * 4);
            written += static_cast<long>(w.frames);
        }
        EXPECT_EQ(written, frames);
        const size_t chunks = fake::alsa.writes.size();
        EXPECT_LE(fake::alsa.sleeps.size(), 2 * chunks);
        EXPECT_GE(fake::count("avail"), static_cast<long>(fake::alsa.sleeps.size()));
        sound_exitPlayback();
    }
}

TEST_F(Fake, StalledDeviceTimesOutAfterAboutASecond) {
    open_playback();
    static unsigned char buffer[4096 * 4];
    EXPECT_EQ(sound_outputData(buffer, 2048), 1);  // fills the buffer
    fake::alsa.frozen = true;
    const long start = fake::now_ns;
    Output o = captured([] { EXPECT_EQ(sound_outputData(buffer, 4096), 0); });
    const long waited = fake::now_ns - start;
    EXPECT_EQ(o.err, "timed out waiting for room in playback audio interface\n");
    EXPECT_GE(waited, 1000000000L);
    EXPECT_LT(waited, 1100000000L);
    EXPECT_EQ(fake::alsa.writes.size(), 4u);  // nothing more was written

    // Once the device moves again, so does playback.
    fake::alsa.frozen = false;
    EXPECT_EQ(sound_outputData(buffer, 4096), 1);
}

TEST_F(Fake, RoomThatKeepsGrowingIsNotAStall) {
    open_playback();
    static unsigned char buffer[512 * 4];
    // A device that frees one frame per look, far slower than its rate claims.
    for (long room = 0; room <= 512; ++room)
        fake::alsa.avail.push_back(room);
    Output o = captured([] { EXPECT_EQ(sound_outputData(buffer, 512), 1); });
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(fake::alsa.writes.size(), 1u);
    EXPECT_GT(fake::now_ns, 1000000000L);
}

struct SleepCase {
    int ms;
    long nanos;  // 0: nanosleep is not called
};

TEST(Sleep, UnitIsAHundredNanoseconds) {
    const SleepCase cases[] = {
        {10, 1000}, {1, 100}, {9999999, 999999900}, {0, 0}, {-1, 0},
        {10000000, 0}, {21474837, 0}, {INT_MAX, 0}, {INT_MIN, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ms);
        fake::reset();
        sound_sleep(c.ms);
        if (c.nanos == 0) {
            EXPECT_TRUE(fake::alsa.sleeps.empty());
        } else {
            ASSERT_EQ(fake::alsa.sleeps.size(), 1u);
            EXPECT_EQ(fake::alsa.sleeps[0].tv_sec, 0);
            EXPECT_EQ(fake::alsa.sleeps[0].tv_nsec, c.nanos);
        }
    }
}

TEST_F(Fake, BufferLevelsPassNegativeCodesOnUnchanged) {
    open_playback();
    open_record();
    fake::alsa.avail = {-EPIPE, 300, -EBADFD};
    EXPECT_EQ(sound_getPlayBufferlen(), static_cast<unsigned long>(-EPIPE));
    EXPECT_EQ(sound_getRecordBufferlen(), 300u);
    EXPECT_EQ(sound_getRecordBufferlen(), static_cast<unsigned long>(-EBADFD));
}

// Captured bytes count up in the fake; a whole, gapless count shows that every
// frame the device delivered reached its place in the buffer.
static void expect_counting(const std::vector<unsigned char> &buffer) {
    for (size_t i = 0; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], static_cast<unsigned char>(i)) << "at byte " << i;
}

struct ReadFailure {
    long result;
    bool prepares;
    const char *line;
};

TEST_F(Fake, FailedReadIsReportedAndReadAgainInPlace) {
    const ReadFailure cases[] = {
        {-EPIPE, true, "read from audio interface failed (-32) (Broken pipe)\n"},
        {-EIO, true, "read from audio interface failed (-5) (Input/output error)\n"},
        {-EBADFD, true, "read from audio interface failed (-77) (File descriptor in bad state)\n"},
        {-ESTRPIPE, false, "read from audio interface failed (-86) (Streams pipe error)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.result);
        fake::reset();
        open_record();
        std::vector<unsigned char> buffer(1200 * 4);
        fake::alsa.transfer = {512, c.result};
        Output o = captured([&] { EXPECT_EQ(sound_inputData(buffer.data(), 1200), 1); });
        EXPECT_EQ(o.err, c.line);
        const auto &r = fake::alsa.reads;
        ASSERT_EQ(r.size(), 4u);
        EXPECT_EQ(r[2].data, r[1].data);
        EXPECT_EQ(r[2].frames, 512u);
        EXPECT_EQ(fake::count("prepare 1"), c.prepares ? 1 : 0);
        expect_counting(buffer);
        sound_exitRecord();
    }
}

TEST_F(Fake, ShortReadsKeepTheirFramesSilently) {
    open_record();
    std::vector<unsigned char> buffer(1000 * 4);
    fake::alsa.transfer = {100, 0, 412, 300};
    Output o = captured([&] { EXPECT_EQ(sound_inputData(buffer.data(), 1000), 1); });
    EXPECT_EQ(o.out + o.err, "");
    EXPECT_EQ(fake::alsa.calls,
              (Calls{"readi 512", "readi 512", "readi 512", "readi 488", "readi 188"}));
    expect_counting(buffer);
}

struct ResumeCase {
    const char *name;
    std::vector<int> resume;
    long resumes, prepares;
};

TEST_F(Fake, SuspendedCaptureIsResumedOrPrepared) {
    const ResumeCase cases[] = {
        {"resumes at once", {0}, 1, 0},
        {"resumes after trying again", {-EAGAIN, -EAGAIN, -EAGAIN, 0}, 4, 0},
        {"cannot resume", {-ENOSYS}, 1, 1},
        {"tries again, then fails", {-EAGAIN, -EAGAIN, -EIO}, 3, 1},
        {"tries again forever", std::vector<int>(1000, -EAGAIN), 101, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        open_record();
        for (int r : c.resume)
            fake::push("resume", r);
        std::vector<unsigned char> buffer(512 * 4);
        fake::alsa.transfer = {-ESTRPIPE};
        Output o = captured([&] { EXPECT_EQ(sound_inputData(buffer.data(), 512), 1); });
        EXPECT_EQ(o.err, "read from audio interface failed (-86) (Streams pipe error)\n");
        EXPECT_EQ(fake::count("resume"), c.resumes);
        EXPECT_EQ(fake::count("prepare 1"), c.prepares);
        EXPECT_LT(fake::now_ns, 2000000000L);
        expect_counting(buffer);
        sound_exitRecord();
    }
}

TEST_F(Fake, CaptureGivesUpAfterSixteenReadsWithoutFrames) {
    open_record();
    std::vector<unsigned char> buffer(512 * 4);
    fake::alsa.transfer.assign(15, -EIO);
    fake::alsa.transfer.push_back(10);  // one frame-bearing read starts the count again
    for (int i = 0; i < 100; ++i)
        fake::alsa.transfer.push_back(i % 2 ? 0 : -EIO);
    Output o = captured([&] { EXPECT_EQ(sound_inputData(buffer.data(), 512), 0); });
    const std::string line = "read from audio interface failed (-5) (Input/output error)\n";
    EXPECT_EQ(o.err, repeat(line, 15 + 8) +
                         "read from audio interface failed 16 times in a row. giving up\n");
    EXPECT_EQ(fake::alsa.reads.size(), 15u + 1 + 16);
}
