// Emitters of labels, branches, instruction boundaries and the ways out of a block.

#include "base/util/assertions.h"
#include "jit/exec/translation_block.h"
#include "jit/tcg/internal.h"
#include "jit/tcg/op.h"
#include "jit/tcg/region.h"
#include "jit/tcg/runtime.h"

namespace zova {
namespace {

// Shared by the emitters below that leave the block. It adds nothing unless plugin_insn is set,
// and it has to come before the leaving op, since whatever is emitted behind an unconditional exit
// is not reached.
void plugin_gen_clear_mem_callbacks() {
    if (tcg_ctx->plugin_insn) {
        tcg_runtime.plugin_gen_clear_mem_callbacks();
    }
}

}  // namespace

// Sets `present` but leaves `refs` alone, which counts only the branches to the label. The op
// holds the label's address, so the label must live as long as the op does.
void gen_set_label(TCGLabel* label) {
    label->present = true;
    tcg_gen_op(TCGOpcode::set_label, TCG_TYPE_I32, {}, {uintptr_t(label)});
}

void tcg_gen_br(TCGLabel* label) {
    label->refs++;
    tcg_gen_op(TCGOpcode::br, TCG_TYPE_I32, {}, {uintptr_t(label)});
}

void tcg_gen_countdown_branch(intptr_t count_offset, TCGLabel* label) {
    label->refs++;
    // A negative offset is sign-extended into the 64-bit constant: -8 is carried as
    // 0xfffffffffffffff8.
    tcg_gen_op(TCGOpcode::countdown_branch, TCG_TYPE_I32, {cpu_env.index}, {uintptr_t(label), uint64_t(count_offset)});
}

void tcg_gen_request_branch(intptr_t offset, TCGLabel* label) {
    label->refs++;
    tcg_gen_op(TCGOpcode::request_branch, TCG_TYPE_I32, {cpu_env.index}, {uintptr_t(label), uint64_t(offset)});
}

void tcg_gen_return_branch(TCGv_i64 pc, TCGv_ptr top, TCGLabel* label) {
    label->refs++;
    tcg_gen_op(TCGOpcode::return_branch, TCG_TYPE_I64, {pc.index, top.index}, {uintptr_t(label)});
}

void tcg_gen_predict_return(TCGv_i64 pc, TCGv_ptr landing, TCGv_ptr top) {
    tcg_gen_op(TCGOpcode::predict_return, TCG_TYPE_I64, {pc.index, landing.index, top.index});
}

void tcg_gen_add_byte(intptr_t offset, int8_t value) {
    // Going through uint8_t keeps the constant within 0 to 255: -1 becomes 0xff, not 64 set bits.
    tcg_gen_op(TCGOpcode::add_byte, TCG_TYPE_I32, {cpu_env.index}, {uint64_t(offset), uint64_t(uint8_t(value))});
}

void tcg_gen_page_guard_branch(TCGv_i64 pc, int mmu_idx, const void* guard, TCGLabel* label, int64_t page_offset) {
    assert(mmu_idx >= 0);
    assert(page_offset >= -1);
    label->refs++;
    tcg_gen_op(TCGOpcode::page_guard_branch, TCG_TYPE_I64, {pc.index},
               {uintptr_t(label), page_guard_index_and_offset(mmu_idx, page_offset), uintptr_t(guard)});
}

void tcg_gen_page_guard_remark_branch(TCGv_i64 pc, int mmu_idx, const void* guard, TCGLabel* label,
                                      int64_t page_offset) {
    // Emits the same opcode as tcg_gen_page_guard_branch(); only the PAGE_GUARD_REMARK bit in the
    // second constant tells the two apart.
    label->refs++;
    tcg_gen_op(
        TCGOpcode::page_guard_branch, TCG_TYPE_I64, {pc.index},
        {uintptr_t(label), page_guard_index_and_offset(mmu_idx, page_offset) | PAGE_GUARD_REMARK, uintptr_t(guard)});
}

// The third form of page_guard_branch, told by PAGE_GUARD_MARK. The offset goes through uint32_t
// because a negative one would otherwise sign-extend and set all the upper bits of the constant,
// flags included.
void tcg_gen_page_mark_branch(TCGv_i64 pc, int32_t epoch_offset, const void* mark, TCGLabel* label) {
    label->refs++;
    tcg_gen_op(TCGOpcode::page_guard_branch, TCG_TYPE_I64, {pc.index},
               {uintptr_t(label), PAGE_GUARD_MARK | uint32_t(epoch_offset), uintptr_t(mark)});
}

// The returned op can be kept and its three words changed later with tcg_set_insn_start_param().
TCGOp* tcg_gen_insn_start(uint64_t word0, uint64_t word1, uint64_t word2) {
    tcg_temps_begin_insn(tcg_ctx);
    return tcg_gen_op(TCGOpcode::insn_start, TCG_TYPE_I32, {}, {word0, word1, word2});
}

uint64_t tcg_get_insn_start_param(const TCGOp* insn_start, unsigned word) { return insn_start->consts[word]; }

void tcg_set_insn_start_param(TCGOp* insn_start, unsigned word, uint64_t value) { insn_start->consts[word] = value; }

void tcg_gen_exit_tb(const TranslationBlock* tb, unsigned exit_index) {
    // Without a block, 0 is the only index allowed.
    assert(exit_index <= (tb ? TB_EXIT_MASK : 0));
    plugin_gen_clear_mem_callbacks();
    // Block and index share one constant: the index is added into the low bits of the address, so
    // 0x1000 with index 1 gives 0x1001.
    tcg_gen_op(TCGOpcode::exit_tb, TCG_TYPE_I32, {}, {uintptr_t(tcg_splitwx_to_rx(tb)) + exit_index});
}

void tcg_gen_goto_tb(unsigned slot, TCGLabel* loop_head) {
    // Slots are counted over a whole region, but a loop head may only go with one of the first
    // TB_JMP_SLOTS. A null loop_head is carried as 0.
    assert(slot < TB_REGION_JMP_SLOTS && (!loop_head || slot < TB_JMP_SLOTS));
    plugin_gen_clear_mem_callbacks();
    tcg_gen_op(TCGOpcode::goto_tb, TCG_TYPE_I32, {}, {slot, uintptr_t(loop_head)});
}

void tcg_gen_goto_ptr(TCGv_ptr code) {
    plugin_gen_clear_mem_callbacks();
    tcg_gen_op(TCGOpcode::goto_ptr, TCG_TYPE_PTR, {code.index});
}

void tcg_gen_goto_return(TCGv_i64 pc, unsigned slot, uint64_t key, uint64_t flags2, int mmu_idx,
                         bool checks_each_time) {
    assert(slot < TB_REGION_JMP_SLOTS && slot % TB_JMP_SLOTS == TB_JMP_PREDICTED);
    assert(mmu_idx >= 0 && mmu_idx < 256);
    plugin_gen_clear_mem_callbacks();
    // Bits 0 to 15 hold the slot, 16 to 23 the MMU index and 24 the flag, hence the limits
    // asserted above. MMU index 2 with the flag set adds 0x1020000 to the slot.
    const uint64_t how = slot | unsigned(mmu_idx) << 16 | uint64_t{checks_each_time} << 24;
    tcg_gen_op(TCGOpcode::goto_return, TCG_TYPE_I64, {pc.index}, {how, key, flags2});
}

void tcg_gen_goto_landing(TCGv_ptr top, uint64_t key, uint64_t flags2) {
    plugin_gen_clear_mem_callbacks();
    tcg_gen_op(TCGOpcode::goto_landing, TCG_TYPE_PTR, {top.index}, {key, flags2});
}

void tcg_gen_landing_address(TCGv_ptr landing, unsigned slot) {
    assert(slot < TB_REGION_RECORDS * TB_RETURN_SLOTS);
    tcg_gen_op(TCGOpcode::landing_address, TCG_TYPE_PTR, {landing.index}, {slot});
}

// Undoes the packing of tcg_gen_goto_return(), so the two must change together. For 0x1020000 plus
// a slot, the shift by 16 leaves 0x102, and the mask drops the flag to give MMU index 2.
TCGGotoReturn tcg_goto_return_operands(const uint64_t* consts) {
    return {.slot = unsigned(consts[0] & 0xffff),
            .mmu_idx = int(consts[0] >> 16 & 0xff),
            .checks_each_time = bool(consts[0] >> 24 & 1),
            .key = consts[1],
            .flags2 = consts[2]};
}

void tcg_gen_lookup_and_goto_ptr() {
    // With CF_NO_GOTO_PTR the block is left by a plain exit that names no block. tcg_gen_exit_tb()
    // clears the plugin callbacks itself, so this path returns before the call below.
    if (tcg_ctx->tb_cflags & CF_NO_GOTO_PTR) {
        tcg_gen_exit_tb(nullptr, 0);
        return;
    }
    plugin_gen_clear_mem_callbacks();
    const TCGv_ptr code = tcg_temp_new_ptr();
    tcg_runtime.gen_lookup_tb_ptr(code);
    tcg_gen_op(TCGOpcode::goto_ptr, TCG_TYPE_PTR, {code.index});
    tcg_temp_free(code);
}

}  // namespace zova
