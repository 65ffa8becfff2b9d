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
/// neither counted by instructions, single-stepped, stopped at nor seen by a debugger or a plugin, while the tier
/// is on.
bool tb_counts_entries(const TranslationBlock* tb, uint32_t cflags);

/// How long a block's count of entries may take to run out and still make a region: one that takes longer starts
/// again, so that code which runs often in all, but seldom at any one time, stays in the first tier.
inline constexpr int64_t REGION_HOT_WINDOW_NS = 100'000'000;

/// For a vCPU at the first instruction of `hot`, whose count has run out, with the state and compile flags of the next
/// lookup: translates the region there and publishes it in the place of `hot`, or returns null when the block is no
/// longer what a lookup would find, the vCPU now runs in a mode that only the first tier serves, or the count took
/// longer than REGION_HOT_WINDOW_NS (it then starts again). Leaves by long jump as tb_gen_code() does.
TranslationBlock* tb_form_region(CPU* cpu, const TbCpuState& state, uint32_t cflags, TranslationBlock* hot);

}  // namespace zova
