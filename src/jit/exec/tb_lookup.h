// Finding the block for a vCPU's state: in its jump cache, and then in the hash table.

#pragma once

#include "jit/exec/engine_cpu.h"
#include "jit/exec/translation_block.h"
#include "jit/tcg/value.h"
#include "machine/memory/target_page.h"

namespace zova {

/// Null when there is none. Faults like an instruction fetch.
TranslationBlock* tb_htable_lookup(CPU* cpu, const TbCpuState& state, uint32_t cflags);

inline JumpCache::Entry& jump_cache_entry(const CPU* cpu, uint64_t pc) {
    return cpu_jump_cache(cpu)->entries[JumpCache::index(pc, TARGET_PAGE_BITS)];
}

inline bool tb_has_key(const TranslationBlock* tb, const CPU* cpu, const TbCpuState& state, uint32_t cflags) {
    return tb->flags2 == state.flags2 && tb->flags == state.flags && tb_cflags(tb) == cflags &&
           tb->trace_state == cpu->trace_state.current.load(std::memory_order_relaxed);
}

inline TranslationBlock* tb_lookup(CPU* cpu, const TbCpuState& state, uint32_t cflags) {
    JumpCache::Entry& entry = jump_cache_entry(cpu, state.pc);
    if (entry.pc == state.pc && tb_has_key(entry.tb, cpu, state, cflags)) [[likely]] {
        return entry.tb;
    }
    TranslationBlock* tb = tb_htable_lookup(cpu, state, cflags);
    if (tb) {
        entry = {tb, state.pc};
    }
    return tb;
}

/// Emits the call that leaves in `code` the host code of the block for the CPU's state, or else the epilogue.
void gen_lookup_tb_ptr(TCGv_ptr code);

}  // namespace zova
