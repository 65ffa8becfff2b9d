// Chaining: patching a block's direct jumps to lead straight into other blocks, and undoing that.

#include <cassert>
#include <utility>

#include "base/util/log.h"
#include "jit/exec/tb_table.h"
#include "jit/tcg/region.h"

namespace zova {
namespace {

/// In `jmp_dest`: the block is invalid, so the slot must never be chained again.
constexpr uintptr_t JUMP_CLOSED = 1;

/// Other vCPUs may be executing the jump; they see either displacement whole.
void tb_set_jmp_target(TbSlot jump, const uint8_t* target) {
    const uint8_t* displacement = jump.tb->host_code + jump.tb->jmp_insn_offset[jump.n];
    std::atomic_ref(*static_cast<int32_t*>(tcg_splitwx_to_rw(displacement)))
        .store(target - (displacement + sizeof(int32_t)), std::memory_order_relaxed);
}

void remove_outgoing_jump(TbSlot jump) {
    std::atomic<uintptr_t>& slot = jump.tb->jmp_dest[jump.n];
    TranslationBlock* dest = TbSlot::untag(slot.fetch_or(JUMP_CLOSED)).tb;
    if (!dest) {
        return;
    }
    LockGuard locked(dest->jmp_lock);
    if (slot == JUMP_CLOSED) {
        // The destination was invalidated meanwhile, and has let go of us.
        assert(tb_cflags(dest) & CF_INVALID);
        return;
    }
    tb_list_remove(&dest->jmp_list_head, &TranslationBlock::jmp_list_next, jump);
}

void remove_incoming_jumps(TranslationBlock* tb) {
    LockGuard locked(tb->jmp_lock);
    for (TbSlot jump = TbSlot::untag(std::exchange(tb->jmp_list_head, 0)); jump.tb;) {
        // Once the slot is free, another vCPU may chain it elsewhere and overwrite its link.
        const TbSlot next = TbSlot::untag(jump.tb->jmp_list_next[jump.n]);
        tb_reset_jump(jump);
        jump.tb->jmp_dest[jump.n] &= JUMP_CLOSED;
        jump = next;
    }
}

}  // namespace

void tb_reset_jump(TbSlot jump) { tb_set_jmp_target(jump, jump.tb->host_code + jump.tb->jmp_reset_offset[jump.n]); }

void tb_add_jump(TbSlot jump, TranslationBlock* next) {
    assert(jump.n < TB_JMP_SLOTS);
    {
        LockGuard locked(next->jmp_lock);
        uintptr_t unchained = 0;
        if ((tb_cflags(next) & CF_INVALID) ||
            !jump.tb->jmp_dest[jump.n].compare_exchange_strong(unchained, reinterpret_cast<uintptr_t>(next))) {
            return;
        }
        const bool forward = (jump.tb->forward_jumps >> jump.n) & 1;
        const bool round = next == jump.tb && ((jump.tb->loop_jumps >> jump.n) & 1);
        tb_set_jmp_target(jump, next->host_code + (round ? next->loop_head : forward ? next->after_exit_test : 0));
        jump.tb->jmp_list_next[jump.n] = std::exchange(next->jmp_list_head, jump.tagged());
    }
    log_if(LOG_EXEC, "Linking TBs %p index %d -> %p\n", jump.tb->host_code, jump.n, next->host_code);
}

void tb_unchain(TranslationBlock* tb) {
    for (unsigned n = 0; n < TB_JMP_SLOTS; n++) {
        remove_outgoing_jump({tb, n});
    }
    remove_incoming_jumps(tb);
}

}  // namespace zova
