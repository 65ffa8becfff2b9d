// Publishing blocks, and taking them back when their guest code changes or the code buffer is full.
//
// An invalidated block may stay in the jump caches: invalidating it ends the generation of every entry, an entry of an
// earlier generation is taken only while its block lacks CF_INVALID, and the block's record lasts until the next flush,
// which empties them.

#include "jit/exec/tb_maintenance.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "base/async/rcu.h"
#include "jit/exec/page_map.h"
#include "jit/exec/tb_table.h"
#include "jit/exec/tlb_internal.h"
#include "jit/plugins/hooks.h"
#include "jit/tcg/region.h"
#include "machine/cpu/accel.h"
#include "machine/cpu/cpu_list.h"
#include "machine/cpu/cpu_work.h"
#include "machine/memory/dirty_memory.h"

namespace zova {

constinit TbContext tb_ctx;

namespace {

constexpr size_t HTABLE_INITIAL_SIZE = 1 << 15;
constexpr int RAM_ADDRESS_BITS = 52;

struct PageDesc {
    SpinLock lock;
    /// Stores into the page's translated code, counted under the lock once they are made; see tb_code_stored().
    std::atomic<uint32_t> stores = 0;
    /// The blocks with code on the page, each tagged with which of its two pages this is.
    uintptr_t first_tb = 0;
    /// How those blocks take the page's guarded bit: TB_GUARDED_OFF and TB_GUARDED_ON, of any of them since the set was
    /// last worked out (see tb_page_mapped_guarded()). Written under the lock.
    std::atomic<uint8_t> guarded_as = 0;
};

constinit PageMap<PageDesc, 3> page_map;
static_assert(page_map.INDEX_BITS >= RAM_ADDRESS_BITS - TARGET_PAGE_BITS_MIN);

PageDesc* page_find_alloc(uint64_t ram_addr, bool create) {
    return page_map.find(ram_addr >> TARGET_PAGE_BITS, create);
}

unsigned page_count(const TranslationBlock* tb) { return tb->page_addr[1] == TB_NO_PAGE ? 1 : 2; }
PageDesc* page_of(TbSlot slot) { return page_find_alloc(slot.tb->page_addr[slot.n], true); }

/// Holds the locks of a block's pages. Its two virtual pages may well be one page of RAM.
class BlockPagesLock {
public:
    explicit BlockPagesLock(TranslationBlock* tb) {
        const unsigned last = page_count(tb) - 1;
        const bool descending = tb->page_addr[last] < tb->page_addr[0];
        lower_ = page_of({tb, descending ? last : 0});
        upper_ = page_of({tb, descending ? 0 : last});
        lower_->lock.lock();
        if (upper_ != lower_) {
            upper_->lock.lock();
        }
    }
    BlockPagesLock(const BlockPagesLock&) = delete;

    ~BlockPagesLock() {
        if (upper_ != lower_) {
            upper_->lock.unlock();
        }
        lower_->lock.unlock();
    }

private:
    PageDesc* lower_;
    PageDesc* upper_;
};

bool tb_cmp(const void* entry, const void* key) {
    const auto* a = static_cast<const TranslationBlock*>(entry);
    const auto* b = static_cast<const TranslationBlock*>(key);
    return a->flags2 == b->flags2 && a->flags == b->flags && ((tb_cflags(a) ^ tb_cflags(b)) & ~CF_INVALID) == 0 &&
           a->trace_state == b->trace_state && a->page_addr[0] == b->page_addr[0] && a->page_addr[1] == b->page_addr[1];
}

uint32_t tb_hash(const TranslationBlock* tb) {
    return tb_hash_func(tb->page_addr[0], tb->flags, tb_cflags(tb) & ~CF_INVALID, tb->trace_state);
}

void add_to_pages_locked(TranslationBlock* tb) {
    for (unsigned n = 0; n < page_count(tb); n++) {
        const TbSlot slot{tb, n};
        PageDesc* page = page_of(slot);
        tb->page_next[n] = std::exchange(page->first_tb, slot.tagged());
        if (!tb->page_next[n]) {
            tlb_protect_code(tb->page_addr[n]);
        }
        if (tb->guarded != TB_GUARDED_ANY) {
            page->guarded_as.fetch_or(tb->guarded, std::memory_order_relaxed);
        }
    }
}

/// The block keeps its own links, so that a walk which stands on it can go on.
void remove_from_pages_locked(TranslationBlock* tb) {
    for (unsigned n = 0; n < page_count(tb); n++) {
        tb_list_remove(&page_of({tb, n})->first_tb, &TranslationBlock::page_next, {tb, n});
    }
}

/// All of the block's pages are locked.
void tb_phys_invalidate_locked(TranslationBlock* tb) {
    {
        LockGuard locked(tb->jmp_lock);
        tb->cflags |= CF_INVALID;
    }
    jump_cache_invalidated(tb);
    if (zht_delete(&tb_ctx.htable, tb, tb_hash(tb))) {
        remove_from_pages_locked(tb);
        tb_unchain(tb);
        tb_ctx.invalidate_count++;
        if (tb->is_region) {
            // Its parts' jumps go with it. Nothing is chained to a part.
            for (unsigned i = 0; i < tb->part_count; i++) {
                TranslationBlock* part = tb_region_part(tb, i);
                {
                    LockGuard part_locked(part->jmp_lock);
                    part->cflags |= CF_INVALID;
                }
                tb_unchain(part);
            }
            // A region's branches back within itself are chained to nothing that unchaining could undo: they test
            // for exit requests instead, and this makes every vCPU that may be going round one of them leave it.
            for (CPU* cpu : all_cpus()) {
                cpu_exit(cpu);
            }
        }
    }
}

/// Whether the part of the block that is on one of its pages overlaps [start, end).
bool overlaps(TbSlot slot, uint64_t start, uint64_t end) {
    const TranslationBlock* tb = slot.tb;
    if (slot.n == 1) {
        // A page that the block ran on into through a branch counts whole; the next page, up to the block's end.
        const uint64_t first = tb->page_addr[1];
        const uint64_t covered = tb->runs_on ? TARGET_PAGE_SIZE : target_page_offset(tb->page_addr[0] + tb->size);
        return first < end && start < first + covered;
    }
    const uint64_t first = tb->page_addr[0] - tb->size_before;
    return first < end && start < tb->page_addr[0] + tb->size;
}

/// Invalidates a block that was found on the locked `page`. Fails where waiting for its other page could deadlock.
bool try_invalidate_from(PageDesc* page, TbSlot slot) {
    const TbSlot other_slot{slot.tb, slot.n ^ 1};
    PageDesc* other = page_count(slot.tb) == 2 ? page_of(other_slot) : page;
    if (other == page) {
        tb_phys_invalidate_locked(slot.tb);
        return true;
    }
    std::unique_lock locked(other->lock, std::defer_lock);
    if (slot.tb->page_addr[other_slot.n] > slot.tb->page_addr[slot.n]) {
        locked.lock();
    } else if (!locked.try_lock()) {
        return false;
    }
    tb_phys_invalidate_locked(slot.tb);
    return true;
}

/// [start, end) lies within `page`. Fails when the walk has to be done again.
bool try_invalidate_page_range(PageDesc* page, uint64_t start, uint64_t end) {
    LockGuard locked(page->lock);
    for (TbSlot slot = TbSlot::untag(page->first_tb); slot.tb; slot = TbSlot::untag(slot.tb->page_next[slot.n])) {
        if (overlaps(slot, start, end) && !try_invalidate_from(page, slot)) {
            return false;
        }
    }
    if (!page->first_tb) {
        tlb_unprotect_code(start);
    }
    return true;
}

/// Invalidates the blocks on the page at `ram_addr` that take its guarded bit as `stale`, and works the page's set out
/// again from the others. Fails when the walk has to be done again.
bool try_invalidate_guarded_as(PageDesc* page, uint64_t ram_addr, uint8_t stale) {
    LockGuard locked(page->lock);
    uint8_t kept = 0;
    for (TbSlot slot = TbSlot::untag(page->first_tb); slot.tb; slot = TbSlot::untag(slot.tb->page_next[slot.n])) {
        if (slot.tb->guarded != stale) {
            kept |= slot.tb->guarded;
        } else if (!try_invalidate_from(page, slot)) {
            return false;
        }
    }
    page->guarded_as.store(kept, std::memory_order_relaxed);
    if (!page->first_tb) {
        tlb_unprotect_code(ram_addr & TARGET_PAGE_MASK);
    }
    return true;
}

/// No vCPU is running. Several may have asked at once, of whom only the first finds `requested_at` current.
void do_tb_flush(unsigned requested_at) {
    if (tb_ctx.flush_count != requested_at) {
        return;
    }
    for (CPU* cpu : all_cpus()) {
        jump_cache_clear(cpu);
    }
    // The records go, and every mark with them.
    tb_links_restart();
    // A device's thread may be invalidating meanwhile, and must never find a block on only one of its two lists.
    page_map.for_each([](PageDesc& page) { page.lock.lock(); });
    page_map.for_each([](PageDesc& page) {
        page.first_tb = 0;
        page.guarded_as.store(0, std::memory_order_relaxed);
        page.lock.unlock();
    });
    zht_set_size(&tb_ctx.htable, HTABLE_INITIAL_SIZE);
    tcg_region_reset_all();
    tb_ctx.flush_count++;
    zova_plugin_flush_cb();
}

}  // namespace

void tb_htable_init() { zht_init(&tb_ctx.htable, tb_cmp, HTABLE_INITIAL_SIZE, ZHT_AUTO_RESIZE); }

TranslationBlock* tb_link_page(TranslationBlock* tb) {
    RcuReadGuard rcu;
    BlockPagesLock locked(tb);
    for (unsigned n = 0; n < page_count(tb); n++) {
        if (page_of({tb, n})->stores.load(std::memory_order_relaxed) != tb->page_stores[n]) {
            // Its code may have changed after the translator read it, and no store would take it back.
            return nullptr;
        }
    }
    add_to_pages_locked(tb);
    void* existing = nullptr;
    if (zht_add(&tb_ctx.htable, tb, tb_hash(tb), &existing)) {
        return tb;
    }
    remove_from_pages_locked(tb);
    return static_cast<TranslationBlock*>(existing);
}

void tb_phys_invalidate(TranslationBlock* tb) {
    if (tb->page_addr[0] != TB_NO_PAGE) {
        RcuReadGuard rcu;
        BlockPagesLock locked(tb);
        tb_phys_invalidate_locked(tb);
    }
}

void tb_invalidate_phys_range(uint64_t start, uint64_t end) {
    RcuReadGuard rcu;
    while (start < end) {
        const uint64_t bound = std::min((start & TARGET_PAGE_MASK) + TARGET_PAGE_SIZE, end);
        if (PageDesc* page = page_find_alloc(start, false)) {
            while (!try_invalidate_page_range(page, start, bound)) {
                cpu_relax();
            }
        }
        start = bound;
    }
}

void tb_code_stored(uint64_t start, uint64_t end) {
    // Paired with tb_page_stores(), which makes the page's descriptor before it reads the code: either that reading
    // finds the stored bytes, or this finds the descriptor. A page without one has had none of its code read.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    RcuReadGuard rcu;
    while (start < end) {
        const uint64_t bound = std::min((start & TARGET_PAGE_MASK) + TARGET_PAGE_SIZE, end);
        if (PageDesc* page = page_find_alloc(start, false)) {
            {
                LockGuard locked(page->lock);
                // After the store: whoever reads this count reads the stored bytes.
                page->stores.fetch_add(1, std::memory_order_release);
            }
            while (!try_invalidate_page_range(page, start, bound)) {
                cpu_relax();
            }
        }
        start = bound;
    }
}

void tb_page_mapped_guarded(uint64_t ram_addr, uint8_t guarded) {
    const uint8_t stale = guarded == TB_GUARDED_ON ? TB_GUARDED_OFF : TB_GUARDED_ON;
    PageDesc* page = page_find_alloc(ram_addr, false);
    if (!page || !(page->guarded_as.load(std::memory_order_relaxed) & stale)) {
        return;
    }
    RcuReadGuard rcu;
    while (!try_invalidate_guarded_as(page, ram_addr, stale)) {
        cpu_relax();
    }
}

void tb_watch_ram_changes() {
    translated_code_hooks = {.invalidate_ram_range = tb_code_stored, .rearm_dirty_range = tlb_reset_dirty};
}

uint32_t tb_page_stores(uint64_t ram_addr) {
    // A page that holds no block takes stores on the fast path, uncounted, and one made while its code is read would
    // leave the block that is made from it with the old bytes for good: the stores come through the not-dirty write
    // from here on, before the count is read. The page has a descriptor from now on, so that where no block comes of
    // the reading (a fault, code that runs once), the first of those stores finds the page empty and gives the others
    // their fast path back.
    const PageDesc* page = page_find_alloc(ram_addr, true);
    if (ram_page_is_dirty(ram_addr, DIRTY_MEMORY_CODE)) {
        tlb_protect_code(ram_addr);
    }
    // See tb_code_stored(): the descriptor is there before the code is read.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return page->stores.load(std::memory_order_acquire);
}

void tb_invalidate_phys_page(uint64_t addr) {
    const uint64_t page = addr & TARGET_PAGE_MASK;
    tb_invalidate_phys_range(page, page + TARGET_PAGE_SIZE);
}

void tb_flush(CPU* cpu) {
    if (!tcg_enabled()) {
        return;
    }
    const unsigned count = tb_ctx.flush_count;
    if (cpu->in_exclusive_context) {
        do_tb_flush(count);
    } else {
        async_safe_run_on_cpu(cpu, [count](CPU*) { do_tb_flush(count); });
    }
}

}  // namespace zova
