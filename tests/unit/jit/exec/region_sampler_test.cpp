// The timer of the second tier's samples counts one sample for each period of the thread's CPU time, however seldom
// the host's ticks let it fire, and whether or not the loop has taken the samples of its last signal yet. A block's
// samples make it hot where enough of them come within the window of its count.

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <vector>

#include "base/zom/object.h"
#include "jit/exec/engine_cpu.h"
#include "jit/exec/region_former.h"
#include "jit/exec/translation_block.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/icount_decr.h"

namespace zova {
namespace {

int64_t thread_cpu_ns() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

struct RegionSamplerTest : testing::Test {
    RegionSamplerTest() {
        cpu->icount_decr_ptr = &decr;
        cpu->engine = &engine;
        set_current_cpu(cpu);
        tb_set_region_threshold(3 * REGION_SAMPLE_PERIOD);
    }
    ~RegionSamplerTest() override {
        tb_set_region_threshold(0);
        set_current_cpu(nullptr);
        cpu->icount_decr_ptr = nullptr;
        cpu->engine = nullptr;
        object_unref(cpu);
    }

    /// Runs for `periods` of the sampler's periods of this thread's CPU time, taking the samples due every
    /// `take_every` of them (never, at zero), and returns the samples taken, those still due at the end included.
    uint64_t run(unsigned periods, unsigned take_every) {
        uint64_t taken = 0;
        const int64_t start = thread_cpu_ns();
        int64_t next_take = start + int64_t(take_every) * REGION_SAMPLE_NS;
        for (int64_t now = start; now - start < int64_t(periods) * REGION_SAMPLE_NS; now = thread_cpu_ns()) {
            if (take_every && now >= next_take) {
                taken += engine.sample_due.exchange(0);
                next_take += int64_t(take_every) * REGION_SAMPLE_NS;
            }
        }
        return taken + engine.sample_due.exchange(0);
    }

    /// The periods of this thread's CPU time since `start`.
    static uint64_t periods_since(int64_t start) { return uint64_t(thread_cpu_ns() - start) / REGION_SAMPLE_NS; }

    CPU* cpu = static_cast<CPU*>(object_new("cortex-a57-arm-cpu"));
    IcountDecr decr{};
    EngineCpuState engine;
};

TEST_F(RegionSamplerTest, EachPeriodOfTheThreadsCpuTimeIsOneSample) {
    const int64_t start = thread_cpu_ns();
    const RegionSampler sampler;
    constexpr unsigned PERIODS = 100;
    uint64_t samples = 0;
    for (const unsigned take_every : {0u, 1u, 7u}) {
        samples += run(PERIODS, take_every);
    }
    // The host fires the timer at its ticks that land on this thread, which on a loaded machine may come long after
    // the periods ran out: their signal then stands for them all. Go on running, taking the samples every seventh
    // period, until they have caught up with the periods run so far (within the seven and the tick's lateness), for
    // at most ten times the CPU time that the work above took.
    constexpr uint64_t LAG = 10;
    const uint64_t ran = periods_since(start);
    uint64_t now = ran;
    while (samples + LAG < now && now < 10 * ran) {
        samples += run(7, 0);
        now = periods_since(start);
    }
    EXPECT_GE(samples + LAG, now) << "each period is a sample";
    EXPECT_LE(samples, periods_since(start) + 1) << "no period is counted twice";
    EXPECT_NE(decr.high.load(), 0) << "a sample asks the vCPU to leave";
}

TEST(RegionSamplesDue, AddUpToWhatTheWordHolds) {
    EXPECT_EQ(region_samples_due(0, 0), 1);
    EXPECT_EQ(region_samples_due(2, 3), 6);
    EXPECT_EQ(region_samples_due(0, -1), 1) << "an error of the overrun counts the signal alone";
    EXPECT_EQ(region_samples_due(0xfff0, 1 << 30), 0xffff);
}

// Three samples by time make a block hot, within 50 of the thread's samples of where its count started: its
// translation, or the sample that found the window past and started the count again. Each case is a block translated
// at sample 0 and the samples that it then takes, each at a clock of the thread's samples and with the periods that
// it stands for, and what each did.
TEST(RegionCountSamples, CountFromTheTranslationOrTheSampleThatStartedThemAgain) {
    tb_set_region_threshold(3 * REGION_SAMPLE_PERIOD);
    ASSERT_EQ(tb_region_samples(), 3u);
    ASSERT_EQ(REGION_HOT_WINDOW_SAMPLES, 50u);
    using enum RegionCount;
    struct Sample {
        int64_t at;
        uint32_t periods;
        RegionCount result;
    };
    const struct {
        const char* what;
        std::vector<Sample> samples;
    } cases[] = {
        {"soon after the translation", {{10, 1, Counted}, {20, 1, Counted}, {30, 1, Hot}}},
        {"at the window's last sample", {{1, 1, Counted}, {2, 1, Counted}, {50, 1, Hot}}},
        {"one signal of several periods", {{5, 2, Counted}, {6, 2, Hot}}},
        {"a burst long after the translation counts from its first sample",
         {{400, 1, Restarted}, {401, 1, Counted}, {402, 1, Counted}, {403, 1, Hot}}},
        {"a sample past the window of the count's start",
         {{10, 1, Counted}, {55, 1, Restarted}, {70, 1, Counted}, {104, 1, Counted}, {105, 1, Hot}}},
        {"samples spread wider than the window never make it hot",
         {{40, 1, Counted}, {91, 1, Restarted}, {142, 1, Restarted}, {193, 1, Restarted}, {200, 1, Counted}}},
    };
    for (const auto& c : cases) {
        TranslationBlock tb{.hot_countdown = tb_region_samples(), .hot_since = 0};
        for (const Sample& sample : c.samples) {
            EXPECT_EQ(int(region_count_samples(&tb, sample.at, sample.periods)), int(sample.result))
                << c.what << ", the sample at " << sample.at;
        }
    }
    // A block whose region was refused stays in the first tier.
    TranslationBlock refused{.hot_countdown = REGION_NEVER_HOT, .hot_since = 0};
    for (const int64_t at : {1, 2, 3, 100, 101, 102}) {
        EXPECT_EQ(region_count_samples(&refused, at, 1), Counted) << at;
    }
    EXPECT_EQ(refused.hot_countdown, REGION_NEVER_HOT);
    tb_set_region_threshold(0);
}

/// Keeps the calling thread off the CPU for `ns` of the host's time, as a loaded host may.
void sleep_ns(int64_t ns) {
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    const int64_t end = int64_t(until.tv_sec) * 1'000'000'000 + until.tv_nsec + ns;
    until = {.tv_sec = end / 1'000'000'000, .tv_nsec = end % 1'000'000'000};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
    }
}

// Counting entries, the window of a block's count is its thread's own time: its CPU time and its sleeps waiting for an
// interrupt. A thread that the host keeps off its CPUs for longer than the window, or that waits in a paused machine,
// still finds the block within it; one that ran, or slept halted, for as long finds it past.
TEST(RegionHotClock, IsTheThreadsOwnTime) {
    tb_set_region_threshold(2);
    ASSERT_EQ(tb_region_samples(), 1u);
    constexpr int64_t LONGER = REGION_HOT_WINDOW_NS * 3 / 2;
    const auto sample_after = [](auto&& pass) {
        TranslationBlock tb{.hot_countdown = tb_region_samples(), .hot_since = region_hot_clock()};
        pass();
        return region_count_samples(&tb, region_hot_clock(), 1);
    };
    using enum RegionCount;
    EXPECT_EQ(sample_after([] { sleep_ns(LONGER); }), Hot) << "kept off the host's CPUs";
    EXPECT_EQ(sample_after([] {
                  const RegionWaitClock waiting(false);
                  sleep_ns(LONGER);
              }),
              Hot)
        << "waiting in a paused machine";
    EXPECT_EQ(sample_after([] {
                  const RegionWaitClock waiting(true);
                  sleep_ns(LONGER);
              }),
              Restarted)
        << "asleep, halted";
    EXPECT_EQ(sample_after([] {
                  for (const int64_t start = thread_cpu_ns(); thread_cpu_ns() - start < LONGER;) {
                  }
              }),
              Restarted)
        << "running";
    // A count that another thread started, on a clock a window or more ahead of this one's, starts again.
    TranslationBlock ahead{.hot_countdown = tb_region_samples(), .hot_since = region_hot_clock() + LONGER};
    EXPECT_EQ(region_count_samples(&ahead, region_hot_clock(), 1), Restarted);
    tb_set_region_threshold(0);
}

}  // namespace
}  // namespace zova
