// Captured audio in the replay log: what is recorded comes back sample for sample, and a damaged count is refused.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "control/replay/replay_internal.h"

namespace zova {
namespace {

// Each test records audio events into a temporary log, reopens that log in play mode and makes the
// same replay call again, so that its results must come from the log. Samples stands in for the
// sample buffer on both sides, and record_capture does the recording half for captures. The log
// and mode are process-wide, so record and replay run strictly one after the other. Cases that end
// the program run in a child process.
struct Samples final : ReplayAudioSamples {
    std::array<std::pair<uint64_t, uint64_t>, 4> values{};
    void get(size_t position, uint64_t* left, uint64_t* right) override {
        *left = values[position].first;
        *right = values[position].second;
    }
    void set(size_t position, uint64_t left, uint64_t right) override { values[position] = {left, right}; }
};

/// Records one capture of `recorded` samples ending at `end` into a log, and opens that log for replay.
FILE* record_capture(size_t recorded, size_t end, uint64_t recorded_count_in_log) {
    FILE* log = tmpfile();
    replay_cpu_hooks.mode = REPLAY_MODE_RECORD;
    replay_log_open(log, REPLAY_MODE_RECORD);
    {
        ReplayLockGuard locked;
        Samples source;
        for (size_t i = 0; i < source.values.size(); ++i) {
            // Left and right differ at each index, so a swapped channel or a shifted position
            // shows up as a mismatch.
            source.values[i] = {100 + i, 200 + i};
        }
        size_t count = recorded;
        size_t position = end;
        replay_audio_in(&count, &source, &position, source.values.size());
        // The end event gives the replay something to read after the audio, so a test can tell
        // that the audio event was used up exactly.
        replay_put_event(EVENT_END);
    }
    if (recorded_count_in_log != recorded) {
        // The sample count lies one byte past the header. Only this field is overwritten; the
        // samples behind it stay as recorded.
        fseek(log, REPLAY_HEADER_SIZE + 1, SEEK_SET);
        replay_write_u64(recorded_count_in_log);
    }
    fseek(log, 0, SEEK_SET);
    // The version goes in by hand at the start of the log, and the second seek lets the play-mode
    // open read from there.
    replay_write_u32(REPLAY_VERSION);
    fseek(log, 0, SEEK_SET);
    replay_cpu_hooks.mode = REPLAY_MODE_PLAY;
    replay_log_open(log, REPLAY_MODE_PLAY);
    return log;
}

// The replay mode and log are the process's own: each test puts them back as it found them.
class ReplayAudioTest : public testing::Test {
protected:
    void TearDown() override {
        if (replay_file) {
            fclose(replay_file);
            replay_file = nullptr;
        }
        // Without this, the event kind last read would carry over into the next test.
        replay_state = {};
        replay_cpu_hooks.mode = REPLAY_MODE_NONE;
    }
};

TEST_F(ReplayAudioTest, AFullBufferComesBackWhole) {
    // Four samples ending at position 1: the write position is also where the first of them is.
    record_capture(4, 1, 4);
    ReplayLockGuard locked;
    Samples replayed;
    size_t count = 0;
    size_t position = 0;
    replay_audio_in(&count, &replayed, &position, replayed.values.size());
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(position, 1u);
    for (size_t i = 0; i < replayed.values.size(); ++i) {
        EXPECT_EQ(replayed.values[i], std::make_pair(uint64_t(100 + i), uint64_t(200 + i))) << i;
    }
    EXPECT_EQ(replay_state.data_kind, uint32_t(EVENT_END));
}

TEST_F(ReplayAudioTest, NothingRecordedLogsOnlyTheCounts) {
    record_capture(0, 2, 0);
    ReplayLockGuard locked;
    Samples replayed;
    // Starting from 9 shows that the replay writes the zero itself.
    size_t count = 9;
    size_t position = 0;
    replay_audio_in(&count, &replayed, &position, replayed.values.size());
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(position, 2u);
    EXPECT_EQ(replay_state.data_kind, uint32_t(EVENT_END));
}

TEST(ReplayAudioDeathTest, ACountBeyondTheBufferEndsTheProgram) {
    // The log holds two samples but claims 5, more than the 4 that fit. If the call returned, the
    // child would not exit and the test would fail.
    EXPECT_EXIT(
        {
            record_capture(2, 1, 5);
            ReplayLockGuard locked;
            Samples replayed;
            size_t count = 0;
            size_t position = 0;
            replay_audio_in(&count, &replayed, &position, replayed.values.size());
        },
        testing::ExitedWithCode(1), "does not fit a buffer of 4");
}

TEST(ReplayAudioDeathTest, AnOutputCountBeyondTheBufferEndsTheProgram) {
    // Five samples fit the buffer of 8 at recording but not the 4 offered at replay. An accepted
    // count would reach the success exit and fail the expected code 1.
    EXPECT_EXIT(
        {
            FILE* log = tmpfile();
            replay_cpu_hooks.mode = REPLAY_MODE_RECORD;
            replay_log_open(log, REPLAY_MODE_RECORD);
            {
                ReplayLockGuard locked;
                size_t played = 5;
                replay_audio_out(&played, 8);
                replay_put_event(EVENT_END);
            }
            fseek(log, 0, SEEK_SET);
            replay_write_u32(REPLAY_VERSION);
            fseek(log, 0, SEEK_SET);
            replay_cpu_hooks.mode = REPLAY_MODE_PLAY;
            replay_log_open(log, REPLAY_MODE_PLAY);
            ReplayLockGuard locked;
            size_t played = 0;
            replay_audio_out(&played, 4);
            fprintf(stderr, "played %zu\n", played);
            exit(EXIT_SUCCESS);
        },
        testing::ExitedWithCode(1), "audio output of 5 samples does not fit a buffer of 4");
}

}  // namespace
}  // namespace zova
