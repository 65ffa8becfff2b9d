// Jumps: predictions, the jump cache's inline probe, chained and guarded jumps, indirect jumps and the return ring.

#include <bit>
#include <cstddef>

#include "base/util/log.h"
#include "jit/exec/cpu_state.h"
#include "jit/exec/jump_cache.h"
#include "jit/exec/tb_gen.h"
#include "jit/exec/tb_lookup.h"
#include "jit/exec/translator.h"
#include "jit/exec/translator_internal.h"
#include "jit/tcg/context.h"
#include "jit/tcg/op.h"
#include "jit/tcg/runtime.h"
#include "machine/cpu/cpu.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

/// The compile flags that hold for every block of a vCPU. Any other asks for something special.
constexpr uint32_t CF_ORDINARY = CF_CLUSTER_MASK | CF_PARALLEL | CF_USE_ICOUNT;

/// The first of the block's records of predictions and direct jumps (see tb_jump_record()) for which `has_room` holds;
/// in a region, a new part where none does. -1 where there is none.
template <class Room>
int find_record(DisasContextBase* base, Room has_room) {
    TranslationBlock* tb = base->tb;
    for (unsigned record = 0; record <= tb->part_count; record++) {
        if (has_room(record)) {
            return int(record);
        }
    }
    return base->region && tb_add_region_part(tb) ? int(tb->part_count) : -1;
}

/// Whether a jump through a register in a block of `cflags` takes its predictions and the jump cache's inline probe
/// first. The inline probe sees no breakpoints and logs nothing. A page with a breakpoint has no ordinary block in the
/// cache.
bool predicts_indirect(uint32_t cflags) { return !(cflags & ~CF_ORDINARY) && !log_enabled(LOGMASK_EXEC | LOGMASK_CPU); }

/// The record that keeps the prediction of the block's next jump through a register: the first that keeps none yet
/// (see find_record()), or -1, as in a block that is not in RAM.
int find_indirect_record(DisasContextBase* base) {
    return base->tb->page_addr[0] == TB_NO_PAGE
               ? -1
               : find_record(base, [base](unsigned r) { return !base->keeps_indirect[r]; });
}

/// Untags `pc` with `untag`, where there is one (see TranslatorUntag).
void untag_pc(DisasContextBase* base, TCGv_i64 pc, TranslatorUntag untag) {
    if (untag) {
        untag(base, pc);
    }
}

/// Leaves in `host` where the vCPU's TLB maps `pc` for fetches at `mmu_idx`, and goes to `lost` where the code
/// comparator of pc's slot in the fast table is not that of pc's page with no flags, as translator_guarded_goto_tb()
/// finds it: for a page with a breakpoint, of another size or for a device. A slot that holds no code entry for pc's
/// page has lost it to a data access, and nothing else brings it back, since the jump cache finds blocks without the
/// TLB.
void gen_code_host_address(TCGv_i64 host, TCGv_i64 pc, int mmu_idx, TCGLabel* lost) {
    const TCGv_ptr entry = tcg_temp_new_ptr();
    const TCGv_ptr mask = tcg_temp_new_ptr();
    const TCGv_i64 page = tcg_temp_new_i64();
    tcg_gen_ld_ptr(mask, cpu_env, env_tlb_fast_offset(mmu_idx) + offsetof(CPUTLBDescFast, mask));
    tcg_gen_ld_ptr(entry, cpu_env, env_tlb_fast_offset(mmu_idx) + offsetof(CPUTLBDescFast, table[MMU_INST_FETCH]));
    // The slot's offset, from a rotation that the host does in one instruction: the mask clears the bits that it
    // brings round to the top, as a shift would have.
    tcg_gen_rotri_i64(host, pc, TARGET_PAGE_BITS - CPU_TLB_ENTRY_BITS);
    tcg_gen_and_i64(host, host, as_i64(mask));
    tcg_gen_add_ptr(entry, entry, as_ptr(host));
    tcg_temp_free(mask);
    tcg_gen_andi_i64(page, pc, TARGET_PAGE_MASK);
    tcg_gen_ld_i64(host, entry, offsetof(CPUTLBAccessEntry, comparator));
    tcg_gen_brcond_i64(TCG_COND_NE, host, page, lost);
    tcg_temp_free(page);
    tcg_gen_ld_i64(host, entry, offsetof(CPUTLBAccessEntry, addend));
    tcg_gen_add_i64(host, host, pc);
    tcg_temp_free(entry);
}

/// Starts the prediction of the jump that ends `tb` with none.
void reset_prediction(TranslationBlock* tb) {
    tb->indirect_block.store(jump_cache_no_block(), std::memory_order_relaxed);
    tb->indirect_pc.store(0, std::memory_order_relaxed);
    tb->indirect_checked.store(TB_MARK_NONE, std::memory_order_relaxed);
    if (tb_cflags(tb) & CF_PARALLEL) {
        *tb_prediction_marks(tb) = PredictionMarks{};
    }
    tb->indirect_changes.store(0, std::memory_order_relaxed);
    tb->jmp_guard[TB_JMP_PREDICTED].store(TB_GUARD_UNSET, std::memory_order_relaxed);
    tb->chain_mask.store(tb_cflags(tb) & CF_PARALLEL ? 0 : ~uint64_t{0}, std::memory_order_relaxed);
    tb->chain_holds = 1;
    tb->second_pc = 0;
    tb->second_code = nullptr;
    tb->second_checked = TB_MARK_NONE;
    tb->second_generation = 0;
}

/// Goes to `label` where the jump that ends `tb` leads to the pc that its prediction was last made for, with
/// TCG_COND_EQ, or where it leads elsewhere, with TCG_COND_NE.
void gen_prediction_test(TranslationBlock* tb, TCGv_i64 pc, TCGCond cond, TCGLabel* label) {
    reset_prediction(tb);
    const TCGv_i64 word = tcg_temp_new_i64();
    tcg_gen_ld_i64(word, tcg_constant_ptr(&tb->indirect_pc), 0);
    tcg_gen_brcond_i64(cond, word, pc, label);
    tcg_temp_free(word);
}

/// Emits the jumps to the block that the block's jump to `pc` is predicted to lead to, where that is still the block
/// that a lookup would find; otherwise the lookup that makes the block found the prediction. Placed after the inline
/// probe of the jump cache, and reached from gen_prediction_test(): a jump that leads elsewhere than last time goes
/// through the probe with the pc still in a host register, which a label would have stored and loaded again. Where
/// the jump has no inline probe, the test falls through to here, and goes to `unpredicted`, placed at that lookup,
/// when the pc is another. The block's key is `key` and `flags2`, CF_INVALID being part of `key`. Nothing is read from
/// the jump cache, whose entry is the wait that this saves. Both jumps need the vCPU's TLB to map pc, for fetches at
/// `mmu_idx`, with an entry of no flags for a whole page: a breakpoint in pc's page shows in the entry's code
/// comparator, which is compared whole.
///
/// Both are for the pc that the jump led to last. First the chained jump of TB_JMP_PREDICTED, taken where the TLB maps
/// pc to the host address of the blocks that the slot is chained to (see `jmp_guard`): each of them has the key, and
/// invalidating it unchains the slot, as for a direct jump. Like a direct jump it leaves the trace state aside, which
/// translated code does not depend on. In a block without CF_PARALLEL, a jump that finds the TLB so marks the record
/// with the vCPU's epoch (`indirect_checked`), and later jumps to that pc take the chained jump on the
/// mark alone until the epoch ends: they wait for no TLB entry, only for the line that holds the prediction.
/// In a block of CF_PARALLEL, which other vCPUs run and learn predictions in at the same time, each of the first
/// TB_MARKED_VCPUS vCPUs keeps a mark of its own, of the pc that it checked and its generation (`PredictionMarks`), so
/// that one vCPU's mark is never taken for another's, nor for another pc than its own.
///
/// Then the jump to the block that the jump led to last (see `indirect_block`), taken when that has the key, its trace
/// state is the vCPU's, and the TLB maps pc to the host address that the block was made from. Where the slot may be
/// chained there, the lookup is made instead, and chains it: in a block without CF_PARALLEL, at once while the slot is
/// free or its first TB_CHAIN_MOVES moves last, and after those once the prediction has held there TB_CHAIN_HOLDS
/// times (`chain_holds`), so that a prediction that settles on another block takes the chained jump and its mark
/// again, while a jump that goes elsewhere each time moves its slot at most once in that many.
///
/// `tb` is the record that keeps the jump's prediction, the block's own or a part of its region, and `slot` that
/// record's TB_JMP_PREDICTED as goto_tb numbers the region's jumps (see tb_jump_record()). With `untag`, `pc` is still
/// to be untagged on the way to `unpredicted`; every other way has the prediction's pc, which has no tag.
void gen_predicted_jump(DisasContextBase* base, TranslationBlock* tb, unsigned slot, TCGv_i64 pc, uint64_t key,
                        uint64_t flags2, int mmu_idx, TCGLabel* unpredicted, TranslatorUntag untag) {
    CPU* cpu = tcg_ctx->cpu;
    static_assert(sizeof(cpu->trace_state.current) == sizeof(uint32_t));
    TCGLabel* lost = gen_new_label();
    TCGLabel* chained = gen_new_label();
    TCGLabel* learn = gen_new_label();
    TCGLabel* relearn = unpredicted ? unpredicted : gen_new_label();
    // Past the tests of the prediction, the host address and the jump's guard.
    for (TCGLabel* label : {lost, chained, learn, relearn}) {
        label->far = true;
    }
    // The lookups: each ends the block by a helper's answer.
    for (TCGLabel* label : {lost, learn, relearn}) {
        label->cold = true;
    }
    const TCGv_ptr next = tcg_temp_new_ptr();
    const TCGv_i64 host = tcg_temp_new_i64();
    const TCGv_i64 word = tcg_temp_new_i64();
    const TCGv_i64 own = tcg_temp_new_i64();

    constexpr ptrdiff_t MARK_OFFSET = ENV_JUMP_CACHE_OFFSET + offsetof(JumpCache, mark_offset);
    // The test of the target's page and of the prediction's record, once in an epoch: in the cold code,
    // so that the main line goes from the mark's test straight to the chained jump.
    TCGLabel* unchecked = gen_new_label();
    unchecked->far = true;
    unchecked->cold = true;
    TCGLabel* checked = gen_new_label();
    checked->far = true;
    checked->cold = true;
    if (!(tb_cflags(tb) & CF_PARALLEL)) {
        tcg_gen_ld_i64(word, tcg_constant_ptr(&tb->indirect_checked), 0);
        tcg_gen_ld_i64(own, cpu_env, LINK_EPOCH);
        tcg_gen_brcond_i64(TCG_COND_NE, word, own, unchecked);
    } else {
        const TCGv_ptr mark = tcg_temp_new_ptr();
        tcg_gen_ld_ptr(mark, cpu_env, MARK_OFFSET);
        tcg_gen_add_ptr(mark, mark, tcg_constant_ptr(tb));
        tcg_gen_ld_i64(word, mark, offsetof(PredictionMark, pc));
        tcg_gen_brcond_i64(TCG_COND_NE, word, pc, unchecked);
        tcg_gen_ld_i64(word, mark, offsetof(PredictionMark, generation));
        tcg_gen_ld_i64(own, cpu_env, LINK_EPOCH);
        tcg_gen_brcond_i64(TCG_COND_NE, word, own, unchecked);
        tcg_temp_free(mark);
    }
    gen_set_label(chained);
    tcg_gen_goto_tb(slot);
    // Unchained under the guard of pc's host address: its block was invalidated, and a new one is chained. Not to
    // the label right after, where the branch would go and the main line would fall into the lookup.
    tcg_gen_br(learn);

    gen_set_label(unchecked);
    gen_code_host_address(host, pc, mmu_idx, lost);
    tcg_gen_ld_i64(word, tcg_constant_ptr(&tb->jmp_guard[TB_JMP_PREDICTED]), 0);
    tcg_gen_brcond_i64(TCG_COND_EQ, word, host, checked);

    const TCGv_i64 difference = tcg_temp_new_i64();
    tcg_gen_ld_ptr(next, tcg_constant_ptr(&tb->indirect_block), 0);
    tcg_gen_ld_i64(difference, next, offsetof(TranslationBlock, flags2));
    tcg_gen_xori_i64(difference, difference, flags2);
    tcg_gen_ld_i64(word, next, offsetof(TranslationBlock, flags));
    tcg_gen_xori_i64(word, word, key);
    tcg_gen_or_i64(difference, difference, word);
    tcg_gen_ld32u_i64(word, next, offsetof(TranslationBlock, trace_state));
    tcg_gen_ld32u_i64(own, cpu_env, env_offset_of(cpu, &cpu->trace_state.current));
    tcg_gen_xor_i64(word, word, own);
    tcg_gen_or_i64(difference, difference, word);
    tcg_gen_ld_i64(word, next, offsetof(TranslationBlock, host_pc));
    tcg_gen_xor_i64(word, word, host);
    tcg_gen_or_i64(difference, difference, word);
    tcg_gen_brcondi_i64(TCG_COND_NE, difference, 0, relearn);
    tcg_temp_free(difference);
    tcg_temp_free(host);
    tcg_temp_free(own);

    // Its guard is another block's: the slot is free, or moves once the prediction has held long enough.
    if (!(tb_cflags(tb) & CF_PARALLEL)) {
        const TCGv_i32 holds = tcg_temp_new_i32();
        tcg_gen_ld_i32(holds, tcg_constant_ptr(&tb->chain_holds), 0);
        tcg_gen_subi_i32(holds, holds, 1);
        tcg_gen_st_i32(holds, tcg_constant_ptr(&tb->chain_holds), 0);
        tcg_gen_brcondi_i32(TCG_COND_LE, holds, 0, learn);
        tcg_temp_free(holds);
    }
    tcg_gen_ld_i64(word, tcg_constant_ptr(&tb->jmp_dest[TB_JMP_PREDICTED]), 0);
    tcg_gen_brcondi_i64(TCG_COND_EQ, word, 0, learn);
    tcg_temp_free(word);
    tcg_gen_ld_ptr(next, next, offsetof(TranslationBlock, host_code));
    tcg_gen_goto_ptr(next);

    // Without CF_PARALLEL only this vCPU's thread runs the block, and it changes the prediction and the guard only in
    // helpers, which clear the mark first; with it, the guard never changes but to be closed, and the mark is of pc.
    gen_set_label(checked);
    if (tb_cflags(tb) & CF_PARALLEL) {
        const TCGv_i64 place = tcg_temp_new_i64();
        tcg_gen_ld_i64(place, cpu_env, MARK_OFFSET);
        tcg_gen_brcondi_i64(TCG_COND_EQ, place, offsetof(TranslationBlock, indirect_pc), chained);
        tcg_temp_free(place);
    }
    gen_mark_prediction_checked(tb, pc);
    tcg_gen_br(chained);

    gen_set_label(learn);
    gen_lookup_tb_ptr_chain(next, tb, key, flags2);
    tcg_gen_goto_ptr(next);

    // The lookup brings the entry back first, so that the next jump passes; the block it finds is the prediction's
    // whenever the page still maps where it did.
    gen_set_label(lost);
    gen_lookup_tb_ptr_refill(next);
    tcg_gen_goto_ptr(next);

    // The prediction was for this pc, but its block is gone, has another key or was made from another page; or it was
    // for another pc.
    gen_set_label(relearn);
    untag_pc(base, pc, untag);
    gen_lookup_tb_ptr_learn(next, tb);
    tcg_gen_goto_ptr(next);
    tcg_temp_free(next);
}

/// Jumps to `code`, the host code of the block that the jump cache found for the pc, after the jump that ends `tb`
/// missed its prediction; and makes that block the prediction. One that has changed its target too often to be worth
/// predicting each time takes the new one only on every TB_INDIRECT_RELEARN'th jump of this kind that its vCPU makes,
/// so that a jump whose target has settled somewhere new comes to predict it, while one that goes elsewhere each time
/// mostly passes by its prediction with no store but the count's, one instruction on the count where it lies. Both ways
/// of learning are off the main line, and the call there finds the entry again: a value that a label needs waits in a
/// slot of the stack frame, and the main line's jump would wait on that slot's store and load.
void gen_jump_and_learn(TranslationBlock* tb, TCGv_ptr code) {
    TCGLabel* count = gen_new_label();
    TCGLabel* learn = gen_new_label();
    TCGLabel* relearn = gen_new_label();
    count->cold = learn->cold = relearn->cold = true;
    const TCGv_i32 changes = tcg_temp_new_i32();
    tcg_gen_ld_i32(changes, tcg_constant_ptr(&tb->indirect_changes), 0);
    tcg_gen_brcondi_i32(TCG_COND_LTU, changes, TB_INDIRECT_CHANGES, count);
    constexpr ptrdiff_t COUNTDOWN = ENV_JUMP_CACHE_OFFSET + offsetof(JumpCache, relearn_countdown);
    tcg_gen_countdown_branch(COUNTDOWN, relearn);
    tcg_gen_goto_ptr(code);

    // The count ran out: it starts again, and this jump learns.
    gen_set_label(relearn);
    tcg_gen_st16_i32(tcg_constant_i32(TB_INDIRECT_RELEARN - 1), cpu_env, COUNTDOWN);
    tcg_gen_br(learn);

    gen_set_label(count);
    tcg_gen_ld_i32(changes, tcg_constant_ptr(&tb->indirect_changes), 0);
    tcg_gen_addi_i32(changes, changes, 1);
    tcg_gen_st_i32(changes, tcg_constant_ptr(&tb->indirect_changes), 0);
    tcg_temp_free(changes);
    gen_set_label(learn);
    gen_learn_prediction(code, tb);
    tcg_gen_goto_ptr(code);
}

/// `value` shifted left by `count`, or right where it is negative, where only the bits of `masks` are read of it: as
/// a rotation where none of those bits takes a bit that wraps round, which the host makes into another register in
/// one instruction where a shift takes a copy first.
void gen_shift_i64(TCGv_i64 result, TCGv_i64 value, int count, uint64_t masks) {
    const uint64_t wrapped = count >= 0 ? (uint64_t{1} << count) - 1 : ~(~uint64_t{0} >> -count);
    if (count != 0 && !(masks & wrapped)) {
        tcg_gen_rotli_i64(result, value, unsigned(count) & 63);
    } else if (count >= 0) {
        tcg_gen_shli_i64(result, value, count);
    } else {
        tcg_gen_shri_i64(result, value, -count);
    }
}

}  // namespace

TCGv_ptr gen_jump_cache_entry(TCGv_i64 pc) {
    const int shift = TARGET_PAGE_BITS - JumpCache::GROUP_BITS;
    const int entry_bits = std::countr_zero(sizeof(JumpCache::Entry));
    // index() within the group, (pc ^ pc >> shift) & (GROUP_SIZE - 1), and the group, (pc ^ pc >> shift) >> shift
    // & (SIZE - GROUP_SIZE), each shifted up to the entry's bytes.
    const TCGv_i64 within = tcg_temp_new_i64();
    const TCGv_i64 group = tcg_temp_new_i64();
    const TCGv_i64 mixed = tcg_temp_new_i64();
    constexpr uint64_t WITHIN = (JumpCache::GROUP_SIZE - 1) << entry_bits;
    constexpr uint64_t GROUP = (JumpCache::SIZE - JumpCache::GROUP_SIZE) << entry_bits;
    gen_shift_i64(within, pc, entry_bits, WITHIN);
    gen_shift_i64(mixed, pc, entry_bits - shift, WITHIN | GROUP);
    gen_shift_i64(group, pc, entry_bits - 2 * shift, GROUP);
    tcg_gen_xor_i64(within, within, mixed);
    tcg_gen_xor_i64(group, group, mixed);
    tcg_temp_free(mixed);
    tcg_gen_andi_i64(within, within, WITHIN);
    tcg_gen_andi_i64(group, group, GROUP);
    tcg_gen_or_i64(within, within, group);
    tcg_temp_free(group);

    const TCGv_ptr entry = tcg_temp_new_ptr();
    tcg_gen_add_ptr(entry, as_ptr(within), cpu_env);
    tcg_temp_free(within);
    return entry;
}

TCGv_ptr gen_jump_cache_hit(TCGv_ptr entry, TCGv_i64 pc, uint64_t key, uint64_t flags2, TCGLabel* miss) {
    const TCGv_ptr code = tcg_temp_new_ptr();
    const TCGv_i64 word = tcg_temp_new_i64();
    constexpr ptrdiff_t ENTRY = ENV_JUMP_CACHE_OFFSET;
    tcg_gen_ld_ptr(code, entry, ENTRY + offsetof(JumpCache::Entry, host_code));
    tcg_gen_ld_i64(word, entry, ENTRY + offsetof(JumpCache::Entry, pc));
    const TCGv_i64 difference = tcg_temp_new_i64();
    tcg_gen_xor_i64(difference, word, pc);
    const TCGv_i64 own = tcg_temp_new_i64();
    tcg_gen_ld_i64(word, entry, ENTRY + offsetof(JumpCache::Entry, space));
    tcg_gen_ld_i64(own, cpu_env, ENV_JUMP_CACHE_OFFSET + offsetof(JumpCache, space));
    tcg_gen_xor_i64(word, word, own);
    tcg_gen_or_i64(difference, difference, word);
    tcg_gen_ld_i64(word, entry, ENTRY + offsetof(JumpCache::Entry, generation));
    tcg_gen_ld_i64(own, cpu_env, ENV_JUMP_CACHE_OFFSET + offsetof(JumpCache, generation));
    tcg_gen_xor_i64(word, word, own);
    tcg_gen_or_i64(difference, difference, word);
    tcg_gen_ld_i64(word, entry, ENTRY + offsetof(JumpCache::Entry, flags2));
    tcg_gen_xori_i64(word, word, flags2);
    tcg_gen_or_i64(difference, difference, word);
    tcg_gen_ld_i64(word, entry, ENTRY + offsetof(JumpCache::Entry, flags));
    tcg_gen_xori_i64(word, word, key);
    tcg_gen_or_i64(difference, difference, word);
    tcg_gen_brcondi_i64(TCG_COND_NE, difference, 0, miss);
    tcg_temp_free(difference);
    tcg_temp_free(own);
    tcg_temp_free(word);
    tcg_temp_free(entry);
    return code;
}

int translator_jump_slot(DisasContextBase* base, unsigned wanted) {
    if (!base->region) {
        return int(wanted);
    }
    constexpr TbJumpBits DIRECT = (1u << TB_JMP_PREDICTED) - 1;
    const int record = find_record(base, [base](unsigned r) { return (base->used_slots[r] & DIRECT) != DIRECT; });
    if (record < 0) {
        return -1;
    }
    TbJumpBits& used = base->used_slots[record];
    unsigned slot = wanted;
    if (wanted >= TB_JMP_PREDICTED || (used >> wanted & 1)) {
        slot = std::countr_one(used);
    }
    used |= TbJumpBits(1u << slot);
    return int(unsigned(record) * TB_JMP_SLOTS + slot);
}

void translator_goto_tb(DisasContextBase* base, unsigned slot) {
    tcg_gen_goto_tb(slot);
    tcg_gen_exit_tb(tb_jump_record(base->tb, slot / TB_JMP_SLOTS), slot % TB_JMP_SLOTS);
}

bool translator_can_chain_to(const DisasContextBase* base, uint64_t dest) {
    return !(tb_cflags(base->tb) & CF_NO_GOTO_TB) && same_page(base->pc_first, dest);
}

void translator_note_jump(DisasContextBase* base, unsigned slot, uint64_t dest) {
    TranslationBlock* record = tb_jump_record(base->tb, slot / TB_JMP_SLOTS);
    const TbJumpBits bit = TbJumpBits(1u << slot % TB_JMP_SLOTS);
    record->forward_jumps = dest > base->pc_first ? record->forward_jumps | bit : record->forward_jumps & ~bit;
}

bool translator_can_chain_guarded(const DisasContextBase* base) {
    return !(tb_cflags(base->tb) & CF_NO_GOTO_TB) && base->tb->page_addr[0] != TB_NO_PAGE;
}

void translator_guarded_goto_tb(DisasContextBase* base, unsigned slot, TCGv_i64 pc, int mmu_idx, uint64_t dest) {
    // The record of the jump, and its number there.
    TranslationBlock* tb = tb_jump_record(base->tb, slot / TB_JMP_SLOTS);
    const unsigned n = slot % TB_JMP_SLOTS;
    tb->jmp_guard[n].store(TB_GUARD_UNSET, std::memory_order_relaxed);
    TCGLabel* miss = gen_new_label();

    // The code comparator of pc's slot in the fast table, as the inline probe of a load finds it (an entry with any
    // flag, for a page of another size or for a device, never matches), and the host page that it maps to, against
    // the one that the jump was chained under. A block runs only where its page's offsets are those it was translated
    // at, so pc's page is pc less the target's offset.
    const int64_t page_offset = int64_t(dest & ~TARGET_PAGE_MASK);
    // Where only one thread runs the block, the jump compares pc, combined with the vCPU's epoch, with its link's mark
    // alone, and the page test moves to the cold code, which makes the mark where it passes (see
    // tb_mark_guarded_jump()).
    const bool marked = !(tb_cflags(tb) & (CF_PARALLEL | CF_NO_GOTO_PTR));
    TCGLabel* chained = gen_new_label();
    chained->far = true;
    if (marked) {
        tb->jmp_mark[n].store(TB_MARK_NONE, std::memory_order_relaxed);
        tcg_gen_page_mark_branch(pc, int32_t(LINK_EPOCH), &tb->jmp_mark[n], miss);
    } else {
        tcg_gen_page_guard_branch(pc, mmu_idx, &tb->jmp_guard[n], miss, page_offset);
    }
    gen_set_label(chained);
    tcg_gen_goto_tb(slot);
    tcg_gen_exit_tb(tb, n);

    miss->cold = true;
    gen_set_label(miss);
    if (tb_cflags(tb) & CF_NO_GOTO_PTR) {
        // Not chained yet: the loop chains it, once the jump leads there through the slot.
        const TCGv_i64 guard = tcg_temp_new_i64();
        TCGLabel* chained = gen_new_label();
        tcg_gen_ld_i64(guard, tcg_constant_ptr(&tb->jmp_guard[n]), 0);
        tcg_gen_brcondi_i64(TCG_COND_NE, guard, TB_GUARD_UNSET, chained);
        tcg_temp_free(guard);
        tcg_gen_exit_tb(tb, n);
        gen_set_label(chained);
        tcg_gen_exit_tb(nullptr, 0);
        return;
    }
    if (marked) {
        TCGLabel* unmapped = gen_new_label();
        unmapped->cold = true;
        tcg_gen_page_guard_remark_branch(pc, mmu_idx, &tb->jmp_guard[n], unmapped, page_offset);
        tcg_gen_br(chained);
        gen_set_label(unmapped);
    }
    // Not chained yet, or chained but the vCPU has no epoch, the fast table has lost the entry or the page maps
    // elsewhere now: one call tells them apart.
    const TCGv_ptr code = tcg_temp_new_ptr();
    gen_guarded_jump_missed(code, tb, n, mmu_idx);
    tcg_gen_goto_ptr(code);
}

namespace {

/// The inline probe of the jump cache at `entry`, pc's (see gen_jump_cache_entry()): jumps to the block that it finds,
/// and goes to `miss` where it finds none. With `learns`, the block found becomes the prediction of the jump that ends
/// `tb`. The probe frees `entry`.
void gen_jump_cache_probe(TranslationBlock* tb, TCGv_ptr entry, TCGv_i64 pc, uint64_t key, uint64_t flags2, bool learns,
                          TCGLabel* miss) {
    const TCGv_ptr code = gen_jump_cache_hit(entry, pc, key, flags2, miss);
    if (learns) {
        gen_jump_and_learn(tb, code);
    } else {
        tcg_gen_goto_ptr(code);
    }
    tcg_temp_free(code);
}

/// Goes to `elsewhere` unless the jump that ends `tb` leads to its second prediction's pc, and that holds in the
/// vCPU's epoch and jump cache generation (see `TranslationBlock::second_pc`); the code after it jumps
/// to `second_code`. The pc is compared as it is: the prediction holds a pc that the top byte's rule leaves as it is.
void gen_second_prediction_test(TranslationBlock* tb, TCGv_i64 pc, TCGLabel* elsewhere) {
    constexpr ptrdiff_t GENERATION = ENV_JUMP_CACHE_OFFSET + offsetof(JumpCache, generation);
    const TCGv_i64 difference = tcg_temp_new_i64();
    const TCGv_i64 word = tcg_temp_new_i64();
    const TCGv_i64 own = tcg_temp_new_i64();
    tcg_gen_ld_i64(difference, tcg_constant_ptr(&tb->second_pc), 0);
    tcg_gen_xor_i64(difference, difference, pc);
    tcg_gen_ld_i64(word, tcg_constant_ptr(&tb->second_checked), 0);
    tcg_gen_ld_i64(own, cpu_env, LINK_EPOCH);
    tcg_gen_xor_i64(word, word, own);
    tcg_gen_or_i64(difference, difference, word);
    tcg_gen_ld_i64(word, tcg_constant_ptr(&tb->second_generation), 0);
    tcg_gen_ld_i64(own, cpu_env, GENERATION);
    tcg_gen_xor_i64(word, word, own);
    tcg_gen_or_i64(difference, difference, word);
    tcg_gen_brcondi_i64(TCG_COND_NE, difference, 0, elsewhere);
    tcg_temp_free(own);
    tcg_temp_free(word);
    tcg_temp_free(difference);
}

/// Ends the block with a jump to the block for `pc`. With `probes`, a jump that misses its prediction probes the
/// jump cache inline first, and makes the block found the prediction; without, it goes straight to the lookup that
/// learns, as a prediction that no longer holds does: one helper for every such jump, which probes the cache itself,
/// in a few ops where the probe and the learning are some forty. That is the form for returns, which the return's
/// own prediction mostly takes first, and whose code is a large part of all that is translated; a dispatch loop's
/// jump, which misses nearly every time, keeps the inline probe. With `untag`, `pc` is still to be untagged: the
/// prediction is compared first, and the probe's entry is found from the pc as it is, so that neither waits for that.
void gen_indirect_jump(DisasContextBase* base, TCGv_i64 pc, uint32_t flags, uint64_t flags2, int mmu_idx, bool probes,
                       TranslatorUntag untag) {
    const uint32_t cflags = tb_cflags(base->tb);
    if (predicts_indirect(cflags)) {
        const uint64_t key = uint64_t{cflags} << 32 | flags;
        TCGLabel* miss = gen_new_label();
        miss->far = true;  // Past the probe of the jump cache and the prediction's jump.
        miss->cold = true;
        // Each jump of a region's blocks keeps a prediction of its own, as the blocks that it replaced did.
        const int record = find_indirect_record(base);
        TranslationBlock* tb = record < 0 ? base->tb : tb_jump_record(base->tb, record);
        const unsigned slot = unsigned(record) * TB_JMP_SLOTS + TB_JMP_PREDICTED;
        if (record < 0) {
            const TCGv_ptr entry = gen_jump_cache_entry(pc);
            untag_pc(base, pc, untag);
            gen_jump_cache_probe(tb, entry, pc, key, flags2, false, miss);
        } else if (probes) {
            base->keeps_indirect[record] = true;
            TCGLabel* predicted = gen_new_label();
            predicted->far = true;  // Past the probe of the jump cache.
            gen_prediction_test(tb, pc, TCG_COND_EQ, predicted);
            // The probe runs where both predictions miss: in the cold code, where the second's jump comes before it,
            // so that the main line keeps only the ways that mostly run.
            TCGLabel* probe = gen_new_label();
            probe->far = true;
            probe->cold = true;
            if (!(tb_cflags(tb) & CF_PARALLEL)) {
                gen_second_prediction_test(tb, pc, probe);
                const TCGv_ptr code = tcg_temp_new_ptr();
                tcg_gen_ld_ptr(code, tcg_constant_ptr(&tb->second_code), 0);
                tcg_gen_goto_ptr(code);
                tcg_temp_free(code);
            }
            gen_set_label(probe);
            const TCGv_ptr entry = gen_jump_cache_entry(pc);
            untag_pc(base, pc, untag);
            gen_jump_cache_probe(tb, entry, pc, key, flags2, true, miss);
            gen_set_label(predicted);
            gen_predicted_jump(base, tb, slot, pc, key, flags2, mmu_idx, nullptr, nullptr);
        } else {
            base->keeps_indirect[record] = true;
            TCGLabel* unpredicted = gen_new_label();
            gen_prediction_test(tb, pc, TCG_COND_NE, unpredicted);
            gen_predicted_jump(base, tb, slot, pc, key, flags2, mmu_idx, unpredicted, untag);
            return;
        }
        // Only the probe comes here, with the pc untagged.
        gen_set_label(miss);
    } else {
        untag_pc(base, pc, untag);
    }
    tcg_gen_lookup_and_goto_ptr();
}

constexpr ptrdiff_t RETURN_TOP = ENV_RETURN_TOP_OFFSET;
constexpr auto RETURN_STEP = int8_t(sizeof(JumpCache::ReturnPrediction));
// The ring's top moves by its low byte alone, where it lies, and wraps with it.
static_assert(sizeof(JumpCache::returns) == 256);

/// Moves the ring of return predictions on to a new entry, and returns the ring's top, which names it.
TCGv_ptr gen_push_return_prediction() {
    const TCGv_ptr top = tcg_temp_new_ptr();
    tcg_gen_add_byte(RETURN_TOP, RETURN_STEP);
    tcg_gen_ld8u_i64(as_i64(top), cpu_env, RETURN_TOP);
    return top;
}

}  // namespace

void translator_lookup_and_goto(DisasContextBase* base, TCGv_i64 pc, uint32_t flags, uint64_t flags2, int mmu_idx,
                                TranslatorUntag untag) {
    gen_indirect_jump(base, pc, flags, flags2, mmu_idx, true, untag);
}

void translator_predict_return(DisasContextBase* base, TCGv_i64 return_pc, bool return_on_page) {
    TranslationBlock* tb = base->tb;
    // Blocks that are not in RAM are not in the cache either, and others leave the predictions as they are; they stay
    // right for whatever return comes.
    if ((tb_cflags(tb) & ~CF_ORDINARY) || tb->page_addr[0] == TB_NO_PAGE) {
        return;
    }
    const TCGv_ptr top = gen_push_return_prediction();
    const int record =
        return_on_page ? find_record(base, [base](unsigned r) { return base->kept_returns[r] < TB_RETURN_SLOTS; }) : -1;
    if (record >= 0) {
        // The record that chains the call: the calling block's, or a part of its region. The call hands on the
        // landing that it is chained to from its own code, so that neither it nor the return waits for a record;
        // until it is chained, a way of its own that names the call to the lookup behind it.
        const unsigned slot = base->kept_returns[record]++;
        const TCGv_ptr landing = tcg_temp_new_ptr();
        tcg_gen_landing_address(landing, unsigned(record) * TB_RETURN_SLOTS + slot);
        tcg_gen_predict_return(return_pc, landing, top);
        tcg_temp_free(landing);
    } else {
        tcg_gen_predict_return(return_pc, tcg_constant_ptr(tcg_code_gen_landing_miss), top);
    }
    tcg_temp_free(top);
}

void translator_return_and_goto(DisasContextBase* base, TCGv_i64 pc, uint32_t flags, uint64_t flags2, int mmu_idx,
                                TranslatorUntag untag) {
    const uint32_t cflags = tb_cflags(base->tb);
    if (predicts_indirect(cflags)) {
        static_assert(offsetof(TranslationBlock, cflags) == offsetof(TranslationBlock, flags) + sizeof(uint32_t));
        TCGLabel* unpredicted = gen_new_label();
        // The ring serves nearly every return: the others' way lies in the cold code.
        unpredicted->cold = true;
        // The entry is read where it lies: its pc by the comparison, its landing by the jump.
        const TCGv_i64 top = tcg_temp_new_i64();
        tcg_gen_ld8u_i64(top, cpu_env, RETURN_TOP);
        tcg_gen_return_branch(pc, as_ptr(top), unpredicted);
        // The call's prediction is used up: the next return is its caller's. The top's old value, in its register,
        // still names the entry.
        tcg_gen_add_byte(RETURN_TOP, int8_t(-RETURN_STEP));
        // No breakpoint lies where the entry leads: setting one refills its page's code entries, which drops the
        // ring's entries for that page, and a call that pushes one again runs in a block of that page, which no
        // lookup, chained jump or prediction enters past a breakpoint.
        // The landing compares the key with its block's own, and goes on to the lookup that all returns share where
        // they differ, as it does once its block is invalidated; so does the way that a call not chained yet hands
        // on. That lookup untags the pc by the regime, which the return leaves as its block's key has it.
        tcg_gen_goto_landing(as_ptr(top), uint64_t{cflags} << 32 | flags, flags2);
        tcg_temp_free(top);

        gen_set_label(unpredicted);
        untag_pc(base, pc, untag);
        // The return's own prediction and the lookups behind it are code that all returns share, entered with the pc
        // in a register; the block keeps the chained jump of its prediction and the data of its key.
        const int record = find_indirect_record(base);
        if (record >= 0) {
            base->keeps_indirect[record] = true;
            TranslationBlock* tb = tb_jump_record(base->tb, record);
            reset_prediction(tb);
            tcg_gen_goto_return(pc, unsigned(record) * TB_JMP_SLOTS + TB_JMP_PREDICTED, uint64_t{cflags} << 32 | flags,
                                flags2, mmu_idx, tb_cflags(tb) & CF_PARALLEL);
            return;
        }
        gen_indirect_jump(base, pc, flags, flags2, mmu_idx, false, nullptr);
        return;
    }
    gen_indirect_jump(base, pc, flags, flags2, mmu_idx, false, untag);
}

}  // namespace zova
