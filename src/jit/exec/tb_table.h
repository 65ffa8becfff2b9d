// The published blocks: the hash table that finds them, the page lists that invalidate them, and the jumps that
// chain them.
//
// Lock order: pages in ascending order, then one block's `jmp_lock`.

#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>

#include "base/util/xxhash.h"
#include "base/util/zht.h"
#include "jit/exec/translation_block.h"

namespace zova {
struct CPU;
}

namespace zova {

struct TbContext {
    Zht htable;
    std::atomic<unsigned> flush_count = 0;
    std::atomic<unsigned> invalidate_count = 0;
};

extern constinit TbContext tb_ctx;

void tb_htable_init();

inline uint32_t tb_hash_func(uint64_t ram_addr, uint32_t flags, uint32_t cflags, uint32_t trace_state) {
    return xxhash32(ram_addr, 0, flags, cflags, trace_state);
}

/// Publishes a block. Returns it, or the equal block that another vCPU published first, or null where a store into one
/// of its pages was made after the translator began to read the page: the block must be translated again.
TranslationBlock* tb_link_page(TranslationBlock* tb);

/// Invalidates one block. The caller holds no page lock.
void tb_phys_invalidate(TranslationBlock* tb);

/// The low bits of a link that name the slot.
inline constexpr uintptr_t TB_SLOT_TAG_MASK = 15;
static_assert(TB_JMP_SLOTS <= TB_SLOT_TAG_MASK + 1 && alignof(TranslationBlock) > TB_SLOT_TAG_MASK);

/// A block together with one of its slots, a page or a direct jump, as the blocks' lists link them.
struct TbSlot {
    TranslationBlock* tb;
    unsigned n;

    static TbSlot untag(uintptr_t link) {
        return {reinterpret_cast<TranslationBlock*>(link & ~TB_SLOT_TAG_MASK), unsigned(link & TB_SLOT_TAG_MASK)};
    }
    uintptr_t tagged() const { return reinterpret_cast<uintptr_t>(tb) | n; }
};

/// Takes `slot` out of the list at `head`, which continues through the member `next` of each block.
template <size_t N>
void tb_list_remove(uintptr_t* head, uintptr_t (TranslationBlock::*next)[N], TbSlot slot) {
    uintptr_t* link = head;
    while (*link != slot.tagged()) {
        const TbSlot other = TbSlot::untag(*link);
        assert(other.tb);
        link = &(other.tb->*next)[other.n];
    }
    *link = (slot.tb->*next)[slot.n];
}

/// Where jump `n` out of `from` (TB_JMP_PREDICTED for its predictions), chained to `next`, enters it: after its test
/// for exit requests where its host code lies above `from`'s, which a region's parts share with it. Jumps that skip
/// the test so never make a loop among themselves, whatever addresses the guest runs the blocks at: every loop of
/// blocks still makes the test, at a jump to a block whose code lies no higher, at a return's landing or through a
/// lookup. Where the second tier counts blocks' entries, which that test does, only a direct jump to a higher guest
/// address skips it (`forward_jumps`).
const uint8_t* tb_chained_entry(const TranslationBlock* from, unsigned n, const TranslationBlock* next);
/// Chains a direct jump to `next`, unless either block has been invalidated or the jump is chained already.
void tb_add_jump(TbSlot jump, TranslationBlock* next);
/// Chains the jump to a computed address that ends `tb` to `next`, which the jump led to, where the jump's guard
/// allows it (see `jmp_guard`); otherwise, in a block of CF_PARALLEL, gives the slot up while it is unchained. In a
/// block without, a slot chained under another guard moves to `next` at once for its first TB_CHAIN_MOVES moves, and
/// after those only where the slot is free or the prediction has held TB_CHAIN_HOLDS times (`chain_holds`). The
/// caller has checked that `next` has the key that the jump asks for, and that the vCPU's TLB maps the jump's pc to
/// its `host_pc`.
void tb_chain_prediction(TranslationBlock* tb, TranslationBlock* next);
/// Points the 32-bit displacement at `displacement`, which lies within one TB_PATCH_SPAN, at `target`. Other threads
/// may be running the code: they see the old displacement or the new one whole, and the bytes around it as they were.
void tb_patch_displacement(const uint8_t* displacement, const uint8_t* target);
/// Where direct jump `n` of `tb` leads now: the block that it is chained to, or its own exit.
const uint8_t* tb_jump_destination(const TranslationBlock* tb, unsigned n);
/// Points a direct jump at the block's own exit.
void tb_reset_jump(TbSlot jump);

/// Links' marks. A direct jump to another page in a block without CF_PARALLEL takes its chained jump where its pc,
/// XOR the vCPU's `JumpCache::link_epoch`, is its link's mark (`TranslationBlock::jmp_mark`); otherwise it tests the
/// target's page in the TLB, and makes that mark where the test passes. An epoch holds for one vCPU in one address
/// space until something may have changed where that vCPU maps a marked page in it; every epoch is given once.
/// Predicted jumps to a computed address keep their checks of their targets' pages in the same epochs
/// (jump_cache_mark_checked()).

/// How many epochs there are with guest pages of `page_bits`: the bits of a word that no two pcs of one jump differ
/// in, all but the two lowest below the page's offset and the eight above bit 55 (a pc's top byte follows from bit 55
/// in every translation regime), less the zero that means none.
constexpr uint64_t link_epoch_count(int page_bits) { return uint64_t{1} << (page_bits - 2 + 8); }
/// The word of epoch `epoch`, from 1 to link_epoch_count() less 1, that pcs are combined with. A pc is even and the
/// word keeps the two lowest bits clear, so no mark is TB_MARK_NONE.
constexpr uint64_t link_epoch_word(uint64_t epoch, int page_bits) {
    const int low_bits = page_bits - 2;
    return (epoch & ((uint64_t{1} << low_bits) - 1)) << 2 | (epoch >> low_bits) << 56;
}

/// Whether the vCPU's fast table of fetches at `mmu_idx` maps the page of `pc` under the guard of jump `n` of `record`,
/// a block without CF_PARALLEL, with no flag, as the page test finds it. Where it does, marks the jump as having found
/// that in the vCPU's current address space: the jump then takes its chained jump on the mark alone, until one of the
/// functions below ends the epoch. Makes no mark where the epochs have run out.
bool tb_mark_guarded_jump(CPU* cpu, TranslationBlock* record, unsigned n, uint64_t pc, int mmu_idx);
/// Notes the page of `pc` among the marked ones, and returns the word of the epoch that a mark made for it holds in:
/// the vCPU's current one, given now where it has none. 0 where the epochs have run out.
uint64_t tb_links_mark_page(CPU* cpu, uint64_t pc);
/// Ends the marks that `cpu` made in every address space: where it maps any page may have changed.
void tb_links_forget(CPU* cpu);
/// As `cpu` leaves address space `space` for `next`: keeps the epoch of the one, and takes the other's where it still
/// has one.
void tb_links_leave_space(CPU* cpu, uint64_t space, uint64_t next);
/// Ends the marks that `cpu` made in address space `space`.
void tb_links_forget_space(CPU* cpu, uint64_t space);
/// Ends the marks that `cpu` made in every address space where a pc that one was made for may lie among the `pages`
/// guest pages from `first`, compared on the bits of `mask`, as a flush of those pages compares them.
void tb_links_flush_pages(CPU* cpu, uint64_t first, uint64_t pages, uint64_t mask);
/// Gives every epoch again. Every vCPU is stopped and every record goes, with the code buffer's flush.
void tb_links_restart();
/// Chains call `call.n` of a record to the landing of `next`, the block that its return has just been found to lead
/// to on the record's first page, unless either block has been invalidated, `next` has no landing or the call is
/// chained already.
void tb_add_landing(TbSlot call, TranslationBlock* next);
/// Points the address that a call hands on to its return at the lookup that chains it.
void tb_reset_landing(TbSlot call);
/// Undoes the jumps and the calls' landings into and out of a block that has CF_INVALID, and closes its own landing.
void tb_unchain(TranslationBlock* tb);

}  // namespace zova
