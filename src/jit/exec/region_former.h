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

/// For a vCPU at the first instruction of `hot`, whose count has run out, with the state and compile flags of the next
/// lookup: translates the region there and publishes it in the place of `hot`, or returns null when the block is no
/// longer what a lookup would find, or the vCPU now runs in a mode that only the first tier serves. Leaves by long
/// jump as tb_gen_code() does.
TranslationBlock* tb_form_region(CPU* cpu, const TbCpuState& state, uint32_t cflags, TranslationBlock* hot);

}  // namespace zova
