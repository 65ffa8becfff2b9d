// The second tier: code that has run often is translated again as a region, one unit of the block that ran and the
// blocks that its conditional branches lead to on its page. docs/architecture.md describes the design.

#pragma once

#include <cstdint>
#include <ctime>

#include "jit/exec/translation_block.h"

namespace zova {

struct CPU;

/// How many entries make a block hot; 0, the default, leaves every block in the first tier. Set before the vCPUs run.
void tb_set_region_threshold(uint32_t entries);
uint32_t tb_region_threshold();

/// Whether a block of these compile flags may become a region: an ordinary block in RAM, not a region, while the tier
/// is on and the vCPU runs in none of the modes that only the first tier serves (counted by instructions, recorded or
/// replayed, stepped, logged by `exec` or `cpu`, or seen by a plugin).
bool tb_may_become_region(const CPU* cpu, const TranslationBlock* tb, uint32_t cflags);

/// Entries through a counting block's test from one sample of the vCPU to the next, on average, or the threshold
/// where that is lower: the vCPU leaves for the loop at each sample, which counts the block that it was about to
/// enter. Chained jumps forwards skip the test, and their entries are not sampled. At a threshold of this or more,
/// no block counts: the tier samples by time instead (tb_region_samples_by_time()).
inline constexpr uint32_t REGION_SAMPLE_PERIOD = 1024;

/// Whether hotness is sampled by the CPU time of the vCPU's thread rather than by counting entries: at a threshold
/// of REGION_SAMPLE_PERIOD or more. Every REGION_SAMPLE_NS of that time the thread's timer asks the vCPU to leave at
/// its next test for exit requests, and the block whose test that is takes the sample, as a counting block does where
/// its count runs out. Blocks then test the exit-request word alone, as with the tier off, so code where no region
/// forms runs as fast as it does without the tier.
bool tb_region_samples_by_time();

/// The CPU time of a vCPU's thread from one sample to the next, where the tier samples by time.
inline constexpr int64_t REGION_SAMPLE_NS = 2'000'000;

/// Whether a block of these compile flags counts its entries: one that may become a region, while the tier counts
/// entries. Such a block's test for exit requests counts the vCPU's entries down to the next sample instead
/// (IcountDecr::region_count), which an exit request empties.
bool tb_counts_entries(const CPU* cpu, const TranslationBlock* tb, uint32_t cflags);

/// For the vCPU's loop, before it serves requests: takes a pending exit request, and returns whether there was one.
/// Where the tier counts entries and a request has emptied the count since the loop last set it, the count starts
/// again first; a request that empties it later leaves its mark there (IcountDecr::REGION_COUNT_EMPTIED).
bool tb_take_exit_request(CPU* cpu);

/// For the vCPU's loop, where the test of `tb` left (TB_EXIT_REQUESTED) while the tier counts entries: whether that
/// was the vCPU's own entries running out the count, a sample. A block that counts sets the count again for the next
/// sample; one that does not left for the request alone. A count that a request emptied is no sample, whether the
/// loop took the request before its emptying or not.
bool tb_region_count_ran_out(CPU* cpu, const TranslationBlock* tb);

/// The samples that make a block hot: the threshold's entries over the period, at least one. Sampled by time, each
/// sample stands for REGION_SAMPLE_PERIOD entries of the threshold.
uint32_t tb_region_samples();

/// Entries to the next sample, spread pseudo-randomly between half the period and one and a half times it, so that
/// the samples do not keep falling on the same block of a loop whose length divides the period.
uint16_t region_next_sample(CPU* cpu);

/// How long a block's count of entries may take to run out and still make a region, in the vCPU thread's own time
/// (region_hot_clock()): one that takes longer starts again, so that code which runs often in all, but seldom at any
/// one time, stays in the first tier. Sampled by time, the window is REGION_HOT_WINDOW_SAMPLES of the thread's own
/// samples, the same span of its CPU time.
inline constexpr int64_t REGION_HOT_WINDOW_NS = 100'000'000;
inline constexpr uint64_t REGION_HOT_WINDOW_SAMPLES = REGION_HOT_WINDOW_NS / REGION_SAMPLE_NS;

/// Where a block's count starts (TranslationBlock::hot_since): the calling thread's own time in nanoseconds, its CPU
/// time and the time that it slept waiting for an interrupt (RegionWaitClock), counted from the host's
/// monotonic clock where the thread first read it, so that the clocks of threads that ran alike stay close; or,
/// sampled by time, the number of samples that the thread has taken. A thread that the host keeps off its CPUs sees
/// none of its own time pass, so a loaded host does not end a count's window early, while a vCPU that sleeps between
/// entries of a block does.
int64_t region_hot_clock();

/// Counts the time that a vCPU thread waits for work, while it lives, in the thread's own time (region_hot_clock())
/// where the tier counts entries and the thread's vCPUs are `asleep`: halted, waiting for an interrupt, in a machine
/// that runs. A paused machine's time passes for none of its vCPUs, as its guest's clocks stop. Made around the wait,
/// on that thread. The thread's CPU time meanwhile, such as the work that it runs, is counted as such and not twice.
class RegionWaitClock {
public:
    explicit RegionWaitClock(bool asleep);
    ~RegionWaitClock();
    RegionWaitClock(const RegionWaitClock&) = delete;
    RegionWaitClock& operator=(const RegionWaitClock&) = delete;

private:
    int64_t wall_ = 0;
    int64_t cpu_ = 0;
    bool counted_ = false;
};

/// The samples due after a signal of the thread's timer, with `due` of them not taken yet and `overrun` periods that
/// ran out while the signal was pending: each period of CPU time is one sample, up to what `EngineCpuState::sample_due`
/// holds.
uint16_t region_samples_due(uint16_t due, int overrun);

/// For the loop, where a block's test left at the timer's samples: counts them in the calling thread's samples.
void region_samples_taken(uint32_t samples);

/// The timer of a vCPU thread's samples, where the tier samples by time and the vCPUs may form regions: made and
/// ended on the thread that it samples, which runs `current_cpu()`.
class RegionSampler {
public:
    RegionSampler();
    ~RegionSampler();
    RegionSampler(const RegionSampler&) = delete;
    RegionSampler& operator=(const RegionSampler&) = delete;

private:
    timer_t timer_{};
    bool armed_ = false;
};

/// The count of a block that stays in the first tier for good: a region there was refused.
inline constexpr uint32_t REGION_NEVER_HOT = UINT32_MAX;

/// What a block's samples did to its count (region_count_samples()).
enum class RegionCount : uint8_t {
    Counted,    ///< Counted, and the count has not run out.
    Restarted,  ///< They came after the window of the count, which starts again from them.
    Hot,        ///< The count ran out within its window: the block is hot.
};

/// Counts `samples` that a vCPU took in `tb` at `now` (region_hot_clock()): a count runs out at tb_region_samples()
/// taken within REGION_HOT_WINDOW_NS (REGION_HOT_WINDOW_SAMPLES of the thread's, sampled by time) of where it started,
/// the block's translation or the sample that started it again. Samples that come later start it again, and are not
/// counted in it; so do those of a thread whose clock is that far behind the start's.
RegionCount region_count_samples(TranslationBlock* tb, int64_t now, uint32_t samples);

/// For a vCPU that left at a sample, about to enter `tb` again with the state and compile flags of its lookup: counts
/// the `samples` that the vCPU took there in `tb` (one where it counts entries, the periods since the last one where
/// it samples by time), and where that makes it hot, translates the region there and publishes it in the place of
/// `tb`, and returns it. Returns null where the block stays: it counts no entries, its count has not run out, it is no
/// longer what a lookup would find, the vCPU now runs in a mode that only the first tier serves, or the count took
/// longer than REGION_HOT_WINDOW_NS of the thread's own time (it then starts again). Leaves by long jump as
/// tb_gen_code() does.
TranslationBlock* tb_sample_entry(CPU* cpu, const TbCpuState& state, uint32_t cflags, TranslationBlock* tb,
                                  uint32_t samples);

}  // namespace zova
