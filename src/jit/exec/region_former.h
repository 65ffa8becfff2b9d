// The second tier: code that has run often is translated again as a region, one unit of the block that ran and the
// blocks that its conditional branches lead to on its page. docs/architecture.md describes the design.

#pragma once

#include <cstdint>

#include "jit/exec/translation_block.h"

namespace zova {

struct CPU;

/// How many entries make a block hot; 0, the default, leaves every block in the first tier. Set before the vCPUs run.
void tb_set_region_threshold(uint32_t entries);
uint32_t tb_region_threshold();

/// Whether a block of these compile flags counts its entries, and so may become a region: an ordinary block in RAM,
/// not a region, while the tier is on and the vCPU runs in none of the modes that only the first tier serves (counted
/// by instructions, recorded or replayed, stepped, logged by `exec` or `cpu`, or seen by a plugin). Such a block's
/// test for exit requests counts the vCPU's entries down to the next sample instead (IcountDecr::region_count), which
/// an exit request empties.
bool tb_counts_entries(const CPU* cpu, const TranslationBlock* tb, uint32_t cflags);

/// Entries through a counting block's test from one sample of the vCPU to the next, on average, or the threshold
/// where that is lower: the vCPU leaves for the loop at each sample, which counts the block that it was about to
/// enter. Chained jumps forwards skip the test, and their entries are not sampled.
inline constexpr uint32_t REGION_SAMPLE_PERIOD = 1024;

/// The samples that make a block hot: the threshold's entries over the period, at least one.
uint32_t tb_region_samples();

/// Entries to the next sample, spread pseudo-randomly between half the period and one and a half times it, so that
/// the samples do not keep falling on the same block of a loop whose length divides the period.
uint16_t region_next_sample(CPU* cpu);

/// How long a block's count of entries may take to run out and still make a region: one that takes longer starts
/// again, so that code which runs often in all, but seldom at any one time, stays in the first tier.
inline constexpr int64_t REGION_HOT_WINDOW_NS = 100'000'000;

/// For a vCPU that left at a sample, about to enter `tb` again with the state and compile flags of its lookup: counts
/// the sample in `tb`, and where that makes it hot, translates the region there and publishes it in the place of
/// `tb`, and returns it. Returns null where the block stays: it counts no entries, its count has not run out, it is no
/// longer what a lookup would find, the vCPU now runs in a mode that only the first tier serves, or the count took
/// longer than REGION_HOT_WINDOW_NS (it then starts again). Leaves by long jump as tb_gen_code() does.
TranslationBlock* tb_sample_entry(CPU* cpu, const TbCpuState& state, uint32_t cflags, TranslationBlock* tb);

}  // namespace zova
