// Chaining: patching a block's direct jumps to lead straight into other blocks, and undoing that.

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

#include "base/util/log.h"
#include "jit/exec/engine_cpu.h"
#include "jit/exec/region_former.h"
#include "jit/exec/tb_maintenance.h"
#include "jit/exec/tb_table.h"
#include "jit/exec/tlb_entry.h"
#include "jit/exec/tlb_internal.h"
#include "jit/tcg/region.h"
#include "jit/tcg/runtime.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

/// In `jmp_dest`: the block is invalid, or the slot's prediction was given up, so the slot must never be chained again.
constexpr uintptr_t JUMP_CLOSED = 1;

/// The last epoch given to the marks of links, by any vCPU: see link_epoch_word().
constinit std::atomic<uint64_t> last_link_epoch = 0;
/// Whether the epochs have run out and the code buffer's flush that ends every mark has been asked for.
constinit std::atomic<bool> link_epochs_spent = false;

/// Ends the marks of every address space of the vCPU.
void forget_links(JumpCache* cache) {
    cache->link_epoch = 0;
    cache->link_spaces.fill({});
    std::fill_n(cache->link_pages, std::size(cache->link_pages), 0);
}

/// A new epoch for the marks of the current space, or 0 once the epochs have run out, until the code buffer's flush.
uint64_t new_link_epoch(CPU* cpu) {
    const uint64_t epoch = last_link_epoch.fetch_add(1, std::memory_order_relaxed) + 1;
    if (epoch < link_epoch_count(TARGET_PAGE_BITS)) {
        return link_epoch_word(epoch, TARGET_PAGE_BITS);
    }
    if (!link_epochs_spent.exchange(true, std::memory_order_relaxed)) {
        tb_flush(cpu);
    }
    return 0;
}

/// Other vCPUs may be executing the jump; they see either displacement whole.
void tb_set_jmp_target(TbSlot jump, const uint8_t* target) {
    tb_patch_displacement(jump.tb->host_code + jump.tb->jmp_insn_offset[jump.n], target);
}

/// Points the address that call `call.n` of the record hands on to its return at `target`. Other vCPUs may be making
/// the call; they see either displacement whole.
void set_landing_target(TbSlot call, const uint8_t* target) {
    tb_patch_displacement(call.tb->host_code + call.tb->landing_insn_offset[call.n], target);
}

/// Makes the number that the block's landing compares one that no returning block hands on, so that a return that a
/// call or a ring of return predictions still leads there goes to the lookup. The block has CF_INVALID.
void close_landing(TranslationBlock* tb) {
    if (!tb->landing) {
        return;
    }
    const uint8_t* number = tb->landing + TB_LANDING_KEY;
    std::atomic_ref(*static_cast<uint32_t*>(tcg_splitwx_to_rw(number))).store(0, std::memory_order_relaxed);
}

/// One kind of link between blocks, as chaining keeps it: direct jumps (with the prediction of a jump to a computed
/// address), or the landings that calls hand on to their returns. Each slot's destination, the destination's list
/// of the slots chained into it, and how a slot's code is led back to its unchained way.
template <unsigned N>
struct LinkKind {
    std::atomic<uintptr_t> (TranslationBlock::*dest)[N];
    uintptr_t TranslationBlock::*list_head;
    uintptr_t (TranslationBlock::*list_next)[N];
    void (*reset)(TbSlot);
};

constexpr LinkKind<TB_JMP_SLOTS> JUMPS{&TranslationBlock::jmp_dest, &TranslationBlock::jmp_list_head,
                                       &TranslationBlock::jmp_list_next, tb_reset_jump};
constexpr LinkKind<TB_RETURN_SLOTS> LANDINGS{&TranslationBlock::landing_dest, &TranslationBlock::landing_list_head,
                                             &TranslationBlock::landing_list_next, tb_reset_landing};

/// Closes a slot of a block being invalidated and takes it off its destination's list.
template <unsigned N>
void remove_outgoing(const LinkKind<N>& kind, TbSlot link) {
    std::atomic<uintptr_t>& slot = (link.tb->*kind.dest)[link.n];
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
    tb_list_remove(&(dest->*kind.list_head), kind.list_next, link);
    if (dest == link.tb) {
        // A link into the block itself, such as a jump round its own loop: it is off the list that the rest of the
        // invalidation unchains, and a vCPU going round the loop would otherwise never leave it.
        kind.reset(link);
    }
}

/// Unchains every slot chained into a block being invalidated, leaving each closed where its own block is.
template <unsigned N>
void remove_incoming(const LinkKind<N>& kind, TranslationBlock* tb) {
    LockGuard locked(tb->jmp_lock);
    for (TbSlot link = TbSlot::untag(std::exchange(tb->*kind.list_head, 0)); link.tb;) {
        // Once the slot is free, another vCPU may chain it elsewhere and overwrite its link.
        const TbSlot next = TbSlot::untag((link.tb->*kind.list_next)[link.n]);
        kind.reset(link);
        (link.tb->*kind.dest)[link.n] &= JUMP_CLOSED;
        link = next;
    }
}

/// Unchains a jump from its destination, leaving it free to be chained again; or, where either block is being
/// invalidated, leaves that to the invalidation.
void remove_jump(TbSlot jump) {
    std::atomic<uintptr_t>& slot = jump.tb->jmp_dest[jump.n];
    const uintptr_t chained = slot.load();
    TranslationBlock* dest = TbSlot::untag(chained).tb;
    if (!dest || (chained & JUMP_CLOSED)) {
        return;
    }
    LockGuard locked(dest->jmp_lock);
    uintptr_t expected = chained;
    if (!slot.compare_exchange_strong(expected, 0)) {
        return;
    }
    tb_list_remove(&dest->jmp_list_head, &TranslationBlock::jmp_list_next, jump);
    tb_reset_jump(jump);
}

}  // namespace

void tb_patch_displacement(const uint8_t* displacement, const uint8_t* target) {
    const auto value = int32_t(target - (displacement + sizeof(int32_t)));
    auto* const at = static_cast<uint8_t*>(tcg_splitwx_to_rw(displacement));
    const uintptr_t into = reinterpret_cast<uintptr_t>(at) % TB_PATCH_SPAN;
    assert(into + sizeof(int32_t) <= TB_PATCH_SPAN);
    if (into % sizeof(int32_t) == 0) {
        std::atomic_ref(*reinterpret_cast<int32_t*>(at)).store(value, std::memory_order_relaxed);
        return;
    }
    // The span's other bytes are code, and other displacements that may be patched meanwhile: they are kept.
    static_assert(TB_PATCH_SPAN == sizeof(uint64_t));
    std::atomic_ref span(*reinterpret_cast<uint64_t*>(at - into));
    uint64_t seen = span.load(std::memory_order_relaxed);
    uint64_t patched;
    do {
        patched = seen;
        std::memcpy(reinterpret_cast<uint8_t*>(&patched) + into, &value, sizeof value);
    } while (!span.compare_exchange_weak(seen, patched, std::memory_order_relaxed));
}

const uint8_t* tb_jump_destination(const TranslationBlock* tb, unsigned n) {
    const uint8_t* displacement = tb->host_code + tb->jmp_insn_offset[n];
    // Other vCPUs may be patching it (tb_patch_displacement): the span that holds it is read whole.
    const uintptr_t into = reinterpret_cast<uintptr_t>(displacement) % TB_PATCH_SPAN;
    static_assert(TB_PATCH_SPAN == sizeof(uint64_t));
    auto* const span_at = reinterpret_cast<uint64_t*>(const_cast<uint8_t*>(displacement - into));
    const uint64_t span = std::atomic_ref(*span_at).load(std::memory_order_relaxed);
    int32_t offset;
    std::memcpy(&offset, reinterpret_cast<const uint8_t*>(&span) + into, sizeof offset);
    return displacement + sizeof offset + offset;
}

void tb_reset_jump(TbSlot jump) { tb_set_jmp_target(jump, tb_jump_reset_target(jump.tb, jump.n)); }

void tb_reset_landing(TbSlot call) {
    set_landing_target(call, call.tb->cold_code + call.tb->landing_reset_offset[call.n]);
}

void tb_add_landing(TbSlot call, TranslationBlock* next) {
    assert(call.n < TB_RETURN_SLOTS);
    {
        LockGuard locked(next->jmp_lock);
        uintptr_t unchained = 0;
        if (!next->landing || (tb_cflags(next) & CF_INVALID) ||
            !call.tb->landing_dest[call.n].compare_exchange_strong(unchained, reinterpret_cast<uintptr_t>(next))) {
            return;
        }
        set_landing_target(call, next->landing);
        call.tb->landing_list_next[call.n] = std::exchange(next->landing_list_head, call.tagged());
    }
    log_if(LOGMASK_EXEC, "Linking TBs %p return %d -> %p\n", call.tb->host_code, call.n, next->host_code);
}

const uint8_t* tb_chained_entry(const TranslationBlock* from, unsigned n, const TranslationBlock* next) {
    if (tb_region_threshold() != 0 && !tb_region_samples_by_time()) {
        // The test also counts the block's entries, for the second tier, which counts those of jumps forwards by
        // their guest addresses (`forward_jumps`). The setting is made once, before any block.
        return next->host_code + ((from->forward_jumps >> n) & 1 ? next->after_exit_test : 0);
    }
    // Ordered by where their host code lies, which no block changes, where the guest's addresses of one block may
    // differ from one address space to another and a predicted jump compares the pc that it leads to.
    return next->host_code + (next->host_code > from->host_code ? next->after_exit_test : 0);
}

void tb_add_jump(TbSlot jump, TranslationBlock* next) {
    assert(jump.n < TB_JMP_SLOTS);
    {
        LockGuard locked(next->jmp_lock);
        uintptr_t unchained = 0;
        if ((tb_cflags(next) & CF_INVALID) ||
            !jump.tb->jmp_dest[jump.n].compare_exchange_strong(unchained, reinterpret_cast<uintptr_t>(next))) {
            return;
        }
        const bool round = next == jump.tb && ((jump.tb->loop_jumps >> jump.n) & 1);
        tb_set_jmp_target(jump, round ? next->host_code + next->loop_head : tb_chained_entry(jump.tb, jump.n, next));
        jump.tb->jmp_list_next[jump.n] = std::exchange(next->jmp_list_head, jump.tagged());
    }
    log_if(LOGMASK_EXEC, "Linking TBs %p index %d -> %p\n", jump.tb->host_code, jump.n, next->host_code);
}

void tb_chain_prediction(TranslationBlock* tb, TranslationBlock* next) {
    const TbSlot jump{tb, TB_JMP_PREDICTED};
    std::atomic<uintptr_t>& guard = tb->jmp_guard[TB_JMP_PREDICTED];
    const uintptr_t host = reinterpret_cast<uintptr_t>(next->host_pc);
    uintptr_t seen = guard.load(std::memory_order_relaxed);
    const auto give_up = [tb, &guard] {
        uintptr_t unchained = 0;
        if (tb->jmp_dest[TB_JMP_PREDICTED].compare_exchange_strong(unchained, JUMP_CLOSED)) {
            // Jumps to the page that the guard names would go to the closed slot, and from there to this lookup,
            // every time: with a guard that no pc's host address is, they take the prediction's block at once.
            tb->indirect_checked.store(TB_MARK_NONE, std::memory_order_relaxed);
            guard.store(TB_GUARD_CLOSED, std::memory_order_relaxed);
        }
    };
    if (seen != host && (tb_cflags(tb) & CF_PARALLEL)) {
        // A vCPU that passed the test of the guard may still be on its way to the jump, wherever the jump leads by
        // then: so every block that the slot is ever chained to has the same guard.
        if (seen != TB_GUARD_UNSET || !guard.compare_exchange_strong(seen, host)) {
            if (seen != host) {
                give_up();
                return;
            }
        }
    } else if (seen != host) {
        // Only this thread runs guest code, and it is in this call: no vCPU is between the test of the guard and the
        // jump.
        if (seen != TB_GUARD_UNSET) {
            const bool held = tb->chain_holds <= 0;
            const bool free = tb->jmp_dest[TB_JMP_PREDICTED].load(std::memory_order_relaxed) == 0;
            if (tb->chain_moves < TB_CHAIN_MOVES) {
                if (++tb->chain_moves == TB_CHAIN_MOVES) {
                    tb->chain_mask.store(0, std::memory_order_relaxed);
                }
            } else if (!held && !free) {
                // The prediction has not held here for long enough to be worth moving the slot.
                return;
            }
            // A slot whose block was invalidated is free, and costs no unchaining: it follows the prediction at once.
            tb->chain_holds = tb->chain_moves < TB_CHAIN_MOVES ? 1 : TB_CHAIN_HOLDS;
            remove_jump(jump);
        }
        // The mark of a check was for the guard that is left.
        tb->indirect_checked.store(TB_MARK_NONE, std::memory_order_relaxed);
        guard.store(host, std::memory_order_relaxed);
    }
    tb_add_jump(jump, next);
}

void tb_unchain(TranslationBlock* tb) {
    for (unsigned n = 0; n < TB_JMP_SLOTS; n++) {
        remove_outgoing(JUMPS, {tb, n});
    }
    for (unsigned n = 0; n < TB_RETURN_SLOTS; n++) {
        remove_outgoing(LANDINGS, {tb, n});
    }
    remove_incoming(JUMPS, tb);
    // A ring of return predictions may still hold the landing, which the calls below may also have handed on
    // already: it is closed before they are unchained, and stays closed until a flush of the whole cache empties
    // every ring.
    close_landing(tb);
    remove_incoming(LANDINGS, tb);
}

bool tb_mark_guarded_jump(CPU* cpu, TranslationBlock* record, unsigned n, uint64_t pc, int mmu_idx) {
    assert(!(tb_cflags(record) & CF_PARALLEL) && n < TB_JMP_SLOTS);
    // As the page test finds it: the page alone, no flag, and the host page of the guard.
    const uint64_t page = pc & TARGET_PAGE_MASK;
    const CPUTLBDescFast& fast = cpu_tlb(cpu)->fast[mmu_idx];
    const CPUTLBAccessEntry& entry = fast.table[MMU_INST_FETCH][tlb_index(fast, pc)];
    if (entry.comparator != page || page + entry.addend != record->jmp_guard[n].load(std::memory_order_relaxed)) {
        return false;
    }
    const uint64_t epoch = tb_links_mark_page(cpu, pc);
    if (epoch != 0) {
        record->jmp_mark[n].store(pc ^ epoch, std::memory_order_relaxed);
    }
    return true;
}

uint64_t tb_links_mark_page(CPU* cpu, uint64_t pc) {
    JumpCache* cache = cpu_jump_cache(cpu);
    if (cache->link_epoch == 0 && (cache->link_epoch = new_link_epoch(cpu)) == 0) {
        return 0;
    }
    const size_t bit = JumpCache::link_page_bit(pc, TARGET_PAGE_BITS);
    cache->link_pages[bit / 64] |= uint64_t{1} << (bit % 64);
    return cache->link_epoch;
}

void tb_links_forget(CPU* cpu) { forget_links(cpu_jump_cache(cpu)); }

void tb_links_leave_space(CPU* cpu, uint64_t space, uint64_t next) {
    JumpCache* cache = cpu_jump_cache(cpu);
    auto& spaces = cache->link_spaces;
    // The unknown space's tables go when the TLB leaves it, and its marks with them.
    const uint64_t kept = space == TLB_UNKNOWN_SPACE ? 0 : cache->link_epoch;
    cache->link_epoch = 0;
    // The place of the next space, which it leaves free, or the last place, whose space is forgotten.
    size_t freed = spaces.size();
    for (size_t i = 0; i < spaces.size(); i++) {
        if (spaces[i].space == next && spaces[i].epoch != 0) {
            cache->link_epoch = spaces[i].epoch;
            freed = i;
            break;
        }
    }
    if (kept != 0) {
        // The spaces most recently left first: those before the freed place each move one back, into it. A kernel
        // that changes its space at each entry and return finds the next space first, and moves none.
        for (size_t i = std::min(freed, spaces.size() - 1); i > 0; i--) {
            spaces[i] = spaces[i - 1];
        }
        spaces.front() = {space, kept};
    } else if (freed != spaces.size()) {
        std::shift_left(spaces.begin() + ptrdiff_t(freed), spaces.end(), 1);
        spaces.back() = {};
    }
}

void tb_links_forget_space(CPU* cpu, uint64_t space) {
    JumpCache* cache = cpu_jump_cache(cpu);
    if (cache->space == space) {
        cache->link_epoch = 0;
    }
    for (JumpCache::SpaceEpoch& entry : cache->link_spaces) {
        if (entry.space == space) {
            entry.epoch = 0;
        }
    }
}

void tb_links_flush_pages(CPU* cpu, uint64_t first, uint64_t pages, uint64_t mask) {
    JumpCache* cache = cpu_jump_cache(cpu);
    // The pages' bits, as the flush compares them: where they tell fewer pages apart than the bits do, or the range
    // holds more pages than there are bits, every mark goes.
    if (mask >> (JumpCache::KEYED_ADDRESS_BITS - 1) == 0 || pages >= JumpCache::LINK_PAGES) {
        forget_links(cache);
        return;
    }
    for (uint64_t i = 0; i < pages; i++) {
        if (cache->has_link_page(first + i * TARGET_PAGE_SIZE, TARGET_PAGE_BITS)) {
            // The epochs of the other spaces end too: a flush of pages reaches the pages of every space.
            forget_links(cache);
            return;
        }
    }
}

void tb_links_restart() {
    last_link_epoch.store(0, std::memory_order_relaxed);
    link_epochs_spent.store(false, std::memory_order_relaxed);
}

}  // namespace zova
