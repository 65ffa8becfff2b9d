// The jump cache: each vCPU's small direct-mapped table from guest pc to block, probed before the global hash table.

#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zova {

struct CPU;
struct TranslationBlock;

/// Only its own vCPU touches it, or any thread while that vCPU is outside guest code for sure; other threads only add
/// to `generation`. Entries may be stale: a probe compares the key that the entry holds, and the generation that it
/// was made in, which invalidating any block ends.
struct JumpCache {
    static constexpr int BITS = 14;
    static constexpr size_t SIZE = size_t{1} << BITS;
    /// The blocks of one guest page share a group of entries, so that a page can be dropped cheaply.
    static constexpr int GROUP_BITS = 8;
    static constexpr size_t GROUP_SIZE = size_t{1} << GROUP_BITS;

    /// One cache line, so that a probe waits for one load from memory and none from the block.
    struct alignas(64) Entry {
        uint64_t pc;
        uint64_t space;  ///< The address space that the block was found in; it serves only that one.
        // The block's key, as the block holds it: `flags2`, then `flags` and `cflags` in one word.
        uint64_t flags2;
        uint64_t flags;
        uint64_t generation;  ///< The cache's generation when the entry was made.
        /// The block's host code, so that a probe's jump depends on the entry alone.
        const uint8_t* host_code;
        TranslationBlock* tb;  ///< Never null: an empty entry names a block that is forever invalid.
    };
    static_assert(sizeof(Entry) == 64);

    static constexpr size_t index(uint64_t pc, int page_bits) {
        const int shift = page_bits - GROUP_BITS;
        const uint64_t mixed = pc ^ (pc >> shift);
        return ((mixed >> shift) & (SIZE - GROUP_SIZE)) | (mixed & (GROUP_SIZE - 1));
    }

    Entry entries[SIZE];
    /// Grows each time a block is invalidated, whichever thread does it: an entry made in an earlier generation may
    /// name that block, and is taken only once the block's own key shows it valid (see jump_cache_set()).
    std::atomic<uint64_t> generation;
    /// The current address space: the ASID that the TLB's entries are made under. A block found at a virtual pc in one
    /// space may not be what the same pc holds in another, so the entries of the others wait until theirs comes back.
    uint64_t space;
    /// The word of the epoch of the marks that the vCPU has made in the current address space: those of the links of
    /// direct jumps to another page in blocks without CF_PARALLEL, which combine their pc with it by XOR before they
    /// compare it with their mark (`TranslationBlock::jmp_mark`), and those of predicted jumps to a computed address,
    /// which compare it with their record's (`TranslationBlock::indirect_checked`, `PredictionMark`). 0 where the vCPU
    /// has made none since the last event that may have changed where it maps a marked page there (see
    /// tb_links_mark_page()). No mark is a pc alone, and none is 0.
    uint64_t link_epoch;
    /// Where the vCPU's own mark lies in the record of a block of CF_PARALLEL (`PredictionMarks`), as
    /// an offset into the record; for a vCPU beyond TB_MARKED_VCPUS, that of `indirect_pc`, whose pair with
    /// `indirect_checked` holds no generation in such a block, so that its jumps test the TLB each time.
    uint64_t mark_offset;
    /// Counts down the jumps to a computed address that missed their prediction after it had changed
    /// TB_INDIRECT_CHANGES times; the one that finds it zero takes its new target and sets it to TB_INDIRECT_RELEARN
    /// less one, so that each TB_INDIRECT_RELEARN'th does. Only its own vCPU touches it, so a jump that goes elsewhere
    /// each time costs no store to a line that other vCPUs read; generated code takes one off it where it lies, on the
    /// line of the words that the probe before it reads.
    uint16_t relearn_countdown;
    /// The state of the pseudo-random spacing of the second tier's samples: see region_next_sample().
    uint32_t sample_seed;
    /// What a call expects of its return; see translator_predict_return(). `landing` is the landing of a block at
    /// `pc` in the current address space, whatever its key, which the call is chained to; while the call is not
    /// chained, the way of its own that names it to the lookup (tcg_landing_caller()); or, where it names none,
    /// tcg_code_gen_landing_miss.
    struct alignas(16) ReturnPrediction {
        uint64_t pc;
        const void* landing;
    };
    /// How many calls' returns are predicted: those of the calls that have not returned yet, in a ring, so that a
    /// function that calls others before it returns still finds its own. A deeper nesting loses its oldest.
    static constexpr size_t RETURN_DEPTH = 16;

    // The returns that the last calls expect. Whatever drops entries of the cache drops the predictions too, and so
    // does a change of address space. The ring's top lies in the vCPU's state, within short reach of generated code
    // (`CPUNegativeOffsetState::return_top`).
    ReturnPrediction returns[RETURN_DEPTH];

    static constexpr size_t GROUPS = SIZE / GROUP_SIZE;
    static constexpr size_t GROUP_PAGE_BITS = 256;
    /// Of each group, the pages that its entries may have been made for, one bit for each page (group_page_bit()).
    /// A group's bits go only when the group is emptied, so a page whose bit is clear has no entry in the group, and
    /// a flush of it leaves the group as it is.
    uint64_t group_pages[GROUPS][GROUP_PAGE_BITS / 64];

    /// The least number of significant bits that a flush of pages may compare addresses on for the bits above to
    /// tell its pages from others: the bits that group_page_bit() and the noted pages read lie below.
    static constexpr unsigned KEYED_ADDRESS_BITS = 32;

    /// An address space that the vCPU has left, with the word of its links' epoch, 0 where it has none.
    struct SpaceEpoch {
        uint64_t space = 0;
        uint64_t epoch = 0;
    };
    static constexpr size_t LINK_SPACES = 8;
    /// The spaces most recently left, the last first, so that coming back to one finds its marks again: a guest
    /// kernel that isolates its page tables changes its space at each entry and each return.
    std::array<SpaceEpoch, LINK_SPACES> link_spaces;
    /// The pages of the pcs that links and predicted jumps were marked for since the marks of every space last ended,
    /// one bit for each page number modulo LINK_PAGES (link_page_bit()), which generated code sets with one BTS. A
    /// flush of pages whose bits are all clear leaves the epochs as they are.
    static constexpr size_t LINK_PAGES = size_t{1} << 16;
    uint64_t link_pages[LINK_PAGES / 64];

    static constexpr size_t group_of(uint64_t pc, int page_bits) { return index(pc, page_bits) / GROUP_SIZE; }
    static constexpr size_t group_page_bit(uint64_t pc, int page_bits) {
        return (pc >> page_bits >> (BITS - GROUP_BITS)) % GROUP_PAGE_BITS;
    }
    static constexpr size_t link_page_bit(uint64_t pc, int page_bits) { return (pc >> page_bits) % LINK_PAGES; }
    bool has_link_page(uint64_t pc, int page_bits) const {
        const size_t bit = link_page_bit(pc, page_bits);
        return link_pages[bit / 64] >> (bit % 64) & 1;
    }
};
static_assert(JumpCache::GROUPS == size_t{1} << (JumpCache::BITS - JumpCache::GROUP_BITS));

/// A block that no key matches, for empty entries.
TranslationBlock* jump_cache_no_block();

void jump_cache_clear(CPU* cpu);

/// Ends the generation of every vCPU's entries. Called once `tb` has CF_INVALID.
void jump_cache_invalidated(const TranslationBlock* tb);

/// Makes `space` the current address space: the entries of the others are kept but not found until theirs comes back.
void jump_cache_set_space(CPU* cpu, uint64_t space);

/// Drops the blocks that were found in the address space `space`.
void jump_cache_clear_space(CPU* cpu, uint64_t space);

/// Drops the blocks that start in the guest page at `page`, and with them the others of its group.
void jmp_cache_clear_page(CPU* cpu, uint64_t page);

/// Drops what the cache, the return predictions and the marks of links and predicted jumps hold of the `pages` guest
/// pages from `first`, compared on the bits that `mask` keeps, and of blocks that start in the page before them and may
/// reach into them. Each part that holds nothing of them is left as it is.
void jump_cache_flush_pages(CPU* cpu, uint64_t first, uint64_t pages, uint64_t mask);

/// Marks the prediction that `record` keeps as checked in the vCPU's epoch: its TLB maps `pc`, the
/// predicted pc, where the chained jump of the prediction leads.
void jump_cache_mark_checked(CPU* cpu, TranslationBlock* record, uint64_t pc);

/// Notes the page of `pc`, a predicted target whose page the vCPU's TLB has just been found to map where its block was
/// made from, and returns the epoch that the check holds in while it is the vCPU's `link_epoch`: TB_MARK_NONE where
/// the epochs have run out.
uint64_t jump_cache_mark_page(CPU* cpu, uint64_t pc);

/// Empties the vCPU's cache, which then keeps no marks of its own (see `JumpCache::mark_offset`).
void jump_cache_init(CPU* cpu);

/// Gives the vCPU its own mark in the records of blocks of CF_PARALLEL, where its index has one.
void jump_cache_place_marks(CPU* cpu);

}  // namespace zova
