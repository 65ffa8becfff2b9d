// Finding the block for a vCPU's state: in its jump cache, and then in the hash table.

#pragma once

#include "jit/exec/engine_cpu.h"
#include "jit/exec/translation_block.h"
#include "jit/tcg/value.h"
#include "machine/memory/target_page.h"

namespace zova {

struct TCGRuntime;

/// Null when there is none. Faults like an instruction fetch.
TranslationBlock* tb_htable_lookup(CPU* cpu, const TbCpuState& state, uint32_t cflags);

inline JumpCache::Entry& jump_cache_entry(const CPU* cpu, uint64_t pc) {
    return cpu_jump_cache(cpu)->entries[JumpCache::index(pc, TARGET_PAGE_BITS)];
}

inline bool tb_has_key(const TranslationBlock* tb, const CPU* cpu, const TbCpuState& state, uint32_t cflags) {
    return tb->flags2 == state.flags2 && tb->flags == state.flags && tb_cflags(tb) == cflags &&
           tb->trace_state == cpu->trace_state.current.load(std::memory_order_relaxed);
}

/// Remembers `tb` as the block at `pc` in the current address space, and its page as one that the entry's group may
/// hold. The generation is read before the block's CF_INVALID, so that an invalidation that this does not see ends
/// the entry's generation.
inline void jump_cache_set(CPU* cpu, uint64_t pc, TranslationBlock* tb) {
    JumpCache* cache = cpu_jump_cache(cpu);
    const uint64_t generation = cache->generation.load(std::memory_order_acquire);
    const uint32_t cflags = tb_cflags(tb);
    if (cflags & CF_INVALID) {
        return;
    }
    const size_t page_bit = JumpCache::group_page_bit(pc, TARGET_PAGE_BITS);
    cache->group_pages[JumpCache::group_of(pc, TARGET_PAGE_BITS)][page_bit / 64] |= uint64_t{1} << (page_bit % 64);
    jump_cache_entry(cpu, pc) = {
        .pc = pc,
        .space = cache->space,
        .flags2 = tb->flags2,
        .flags = uint64_t{cflags} << 32 | tb->flags,
        .generation = generation,
        .host_code = tb->host_code,
        .tb = tb,
    };
}

/// An entry of the current generation names a block that was valid when it was made and has not been invalidated
/// since, and holds its key: it is taken without a look at the block, as the inline probe takes it. The trace state
/// is not in the entry, since a change of it empties the cache.
inline TranslationBlock* tb_lookup(CPU* cpu, const TbCpuState& state, uint32_t cflags) {
    JumpCache* cache = cpu_jump_cache(cpu);
    const JumpCache::Entry& entry = jump_cache_entry(cpu, state.pc);
    if (entry.pc == state.pc && entry.space == cache->space) [[likely]] {
        if (entry.generation == cache->generation.load(std::memory_order_relaxed)) [[likely]] {
            if (entry.flags2 == state.flags2 && entry.flags == (uint64_t{cflags} << 32 | state.flags)) [[likely]] {
                return entry.tb;
            }
        } else if (TranslationBlock* tb = entry.tb; tb_has_key(tb, cpu, state, cflags)) {
            // Some block was invalidated since, and this one is still valid: the entry serves the probe again.
            jump_cache_set(cpu, state.pc, tb);
            return tb;
        }
    }
    TranslationBlock* tb = tb_htable_lookup(cpu, state, cflags);
    if (tb) {
        jump_cache_set(cpu, state.pc, tb);
    }
    return tb;
}

/// Emits the call that leaves in `code` the host code of the block for the CPU's state, or else the epilogue.
void gen_lookup_tb_ptr(TCGv_ptr code);

/// Emits the call that has the instruction run again under exclusive execution (cpu_loop_exit_atomic()); the ops
/// after it are not reached.
void gen_exit_atomic();

/// Gives the code generator the lookups that the shared code of returns and landings calls.
void lookup_fill_runtime(TCGRuntime* runtime);

/// The same for the jump to a computed address that ends `tb`, whose key is `key` and `flags2`: then chains the jump's
/// TB_JMP_PREDICTED to the block found, where the jump's guard allows it.
void gen_lookup_tb_ptr_chain(TCGv_ptr code, TranslationBlock* tb, uint64_t key, uint64_t flags2);

/// The same for the jump to a computed address that ends `tb`, where its prediction was for the CPU's pc but did not
/// hold: the block found becomes its prediction, as the inline probe's hits make them.
void gen_lookup_tb_ptr_learn(TCGv_ptr code, TranslationBlock* tb);

/// Leaves in `code` the host code of the block that the jump cache's entry for the CPU's pc holds, which the inline
/// probe has just matched, and makes that block the prediction of the jump to a computed address that ends `tb`.
void gen_learn_prediction(TCGv_ptr code, TranslationBlock* tb);

/// Emits the call that marks the prediction of the jump that ends `tb`, to `pc`, as checked (see
/// jump_cache_mark_checked()).
void gen_mark_prediction_checked(TranslationBlock* tb, TCGv_i64 pc);

/// The same, after bringing the TLB's entry for the code at the CPU's pc back into the fast table.
void gen_lookup_tb_ptr_refill(TCGv_ptr code);

/// Leaves in `code` where the jump to another page through slot `n` of `tb`, in a block of MMU index `mmu_idx`, goes on
/// after its test failed: the block's own exit through the slot while the jump is not chained; where the TLB maps the
/// pc under the jump's guard in a block without CF_PARALLEL, where the chained jump leads, with the link marked;
/// otherwise the same as gen_lookup_tb_ptr_refill().
void gen_guarded_jump_missed(TCGv_ptr code, TranslationBlock* tb, unsigned n, int mmu_idx);
/// Where the test of the page that `tb` ran on into (TB_RUN_ON_SLOT) failed, before the block leaves at the pc:
/// brings the page's entry back into the fast table and, in a block that reads marks, marks the page where it maps
/// under the guard, so that the test passes next time.
void gen_run_on_missed(TranslationBlock* tb, int mmu_idx);

}  // namespace zova
