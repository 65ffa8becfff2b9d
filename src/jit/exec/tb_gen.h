// Making a block, and going back from its host code to a guest instruction. For the engine itself.

#pragma once

#include <cstdint>

#include "jit/exec/translation_block.h"

namespace zova {

struct CPU;

/// Translates and publishes the block for `state`, or returns an equal one that another vCPU has just published.
/// Leaves by long jump when the fetch faults or the code buffer is full.
TranslationBlock* tb_gen_code(CPU* cpu, const TbCpuState& state, uint32_t cflags);

/// The same for the region that takes the place of `replaced`, the block of the same key, which it invalidates. Returns
/// the block that is published for the key then: the region, or one that another vCPU has just published.
TranslationBlock* tb_gen_region(CPU* cpu, const TbCpuState& state, uint32_t cflags, TranslationBlock* replaced);

/// The same for the translation that takes the place of `replaced` as `variant` of its code (see
/// TranslationBlock::variant): a region where `replaced` is one.
TranslationBlock* tb_gen_variant(CPU* cpu, const TbCpuState& state, uint32_t cflags, TranslationBlock* replaced,
                                 uint8_t variant);

/// While `region` is being translated: a new part of it (see TranslationBlock::parts), for the predictions and direct
/// jumps of its blocks that its own record has no room for; or null where it has TB_REGION_RECORDS already, or the code
/// buffer has no room.
TranslationBlock* tb_add_region_part(TranslationBlock* region);

/// Under instruction counting a device may be accessed only by a block's last instruction, when the count is exact.
/// This starts the instruction at `retaddr` again as such a block.
[[noreturn]] void cpu_io_recompile(CPU* cpu, uintptr_t retaddr);

/// After a watchpoint hit: restores the state of the instruction at `retaddr`, and has it translated afresh.
void tb_check_watchpoint(CPU* cpu, uintptr_t retaddr);

}  // namespace zova
