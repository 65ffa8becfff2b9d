// The dirty-memory bitmaps.

#include "machine/memory/dirty_memory.h"

#include <algorithm>
#include <array>

#include "base/async/rcu.h"
#include "base/util/bitmap.h"
#include "base/util/host_memory.h"
#include "base/util/units.h"
#include "machine/memory/dirty_log.h"
#include "machine/memory/ram_block.h"
#include "machine/memory/target_page.h"

namespace zova {

// Keeps a bitmap per client for each stretch of RAM addresses, in which a set bit means that the
// page is dirty. A range given in bytes is widened to whole pages and cut at the bitmaps' borders
// by one helper, which setting, testing and cleaning share. Direct writes mark pages for the
// clients that still see them clean. Cleaning clears the bits first and then sends the CPUs' next
// writes through the slow path again, so that new writes are noticed. The bitmaps must have been
// extended over a RAM address before any of this touches it.
constinit TranslatedCodeHooks translated_code_hooks;

namespace {

// A multiple of 64, so a run that begins on a word boundary still does so when it crosses into the
// next bitmap. ram_dirty_words_take relies on that.
constexpr uint64_t DIRTY_BITMAP_PAGES = uint64_t{1} << 21;

/// The bitmaps of consecutive stretches of RAM addresses. They never move, so the array can grow under
/// its readers, and they are never freed.
using DirtyBitmapArray = std::vector<std::array<uint64_t*, DIRTY_MEMORY_NUM>>;

// Readers hold an RcuReadGuard while they use the array, since ram_dirty_bitmaps_extend may
// replace it at any moment.
constinit RcuPtr<DirtyBitmapArray> dirty_memory;

/// Calls `visit(bitmap, first_bit, count)` for each of the client's bitmaps that the range touches.
template <class Visit>
void for_each_bitmap(ram_addr_t start, uint64_t length, unsigned client, Visit visit) {
    // Without this, an empty range at an unaligned start would count as one page, because its end
    // is rounded up below.
    if (length == 0) {
        return;
    }
    RcuReadGuard rcu;
    const DirtyBitmapArray& bitmaps = *dirty_memory.get();
    // The end is exclusive, and pages touched only in part count whole. With 4 KiB pages, 0x20
    // bytes at 0x1ff0 end at 0x2010, which rounds up to page 3, so pages 1 and 2 are visited.
    const uint64_t end = target_page_align_up(start + length) >> TARGET_PAGE_BITS;
    for (uint64_t page = start >> TARGET_PAGE_BITS, count; page < end; page += count) {
        const uint64_t bit = page % DIRTY_BITMAP_PAGES;
        // Stops at the bitmap's end. Pages 2097150 to 2097154 become bits 2097150 and 2097151 of
        // bitmap 0, then bits 0 to 2 of bitmap 1.
        count = std::min(end - page, DIRTY_BITMAP_PAGES - bit);
        visit(bitmaps[page / DIRTY_BITMAP_PAGES][client], bit, count);
    }
}

}  // namespace

void ram_dirty_bitmaps_extend(ram_addr_t end) {
    const size_t needed = div_round_up(target_page_align_up(end) >> TARGET_PAGE_BITS, DIRTY_BITMAP_PAGES);
    const DirtyBitmapArray* current = dirty_memory.get();
    if (current && current->size() >= needed) {
        return;
    }
    // Copies the pointers, not the bits: bits set through the old array land in the same bitmaps
    // and are not lost.
    auto* grown = current ? new DirtyBitmapArray(*current) : new DirtyBitmapArray;
    while (grown->size() < needed) {
        for (uint64_t*& bitmap : grown->emplace_back()) {
            // Fresh zero pages: a stretch holds far more pages than RAM commonly has, and only its RAM's bits are
            // ever written.
            bitmap = static_cast<uint64_t*>(zova_zero_pages_alloc(bitmap_words(DIRTY_BITMAP_PAGES) * sizeof(uint64_t)));
        }
    }
    // The old array goes once its readers have left; its bitmaps live on in the new one.
    rcu_delete(dirty_memory.publish(grown));
}

void ram_dirty_range_set(ram_addr_t start, uint64_t length, uint8_t clients) {
    for (unsigned client = 0; client < DIRTY_MEMORY_NUM; client++) {
        if (clients >> client & 1) {
            for_each_bitmap(start, length, client, bitmap_set_atomic);
        }
    }
}

uint8_t ram_dirty_range_has_clean(ram_addr_t start, uint64_t length, uint8_t clients) {
    uint8_t clean = 0;
    for (unsigned client = 0; client < DIRTY_MEMORY_NUM; client++) {
        if (clients >> client & 1) {
            for_each_bitmap(start, length, client, [&](const uint64_t* bitmap, uint64_t bit, uint64_t count) {
                // One clean page is enough. If only page 6 of pages 5 to 7 is clean for client 2,
                // the search gives 6, which is below 8, and bit 2 of the result is set.
                clean |= (bits_find_next_clear(bitmap, bit + count, bit) < bit + count) << client;
            });
        }
    }
    return clean;
}

void invalidate_and_set_dirty(MemoryRegion* mr, hwaddr offset, hwaddr length) {
    const ram_addr_t start = memory_region_ram_offset(mr) + offset;
    const uint8_t clients = memory_region_dirty_log_mask(mr);
    if (clients & DIRTY_CLIENTS_NOCODE) {
        // Whoever cleans a page and then reads it must see either the new data or the page dirty again.
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    // Only clients with a clean page need any work, so writing again to pages that are dirty for
    // all of them costs no atomic writes.
    const uint8_t clean = ram_dirty_range_has_clean(start, length, clients);
    if (clean & dirty_client_bit(DIRTY_MEMORY_CODE)) {
        translated_code_hooks.invalidate_ram_range(start, start + length);
    }
    // The code client's bit is masked out, so this never marks a page dirty for it.
    ram_dirty_range_set(start, length, clean & DIRTY_CLIENTS_NOCODE);
}

void tlb_reset_dirty_range_all(ram_addr_t start, uint64_t length) {
    if (!translated_code_hooks.rearm_dirty_range) {
        return;
    }
    RcuReadGuard rcu;
    const ram_addr_t first = start & TARGET_PAGE_MASK;
    const ram_addr_t end = target_page_align_up(start + length);
    const RAMBlock* block = zova_get_ram_block(first);
    // The range may pass the block's used length, but not its maximum, rounded up to a page.
    assert(end - block->offset <= target_page_align_up(block->max_length));
    translated_code_hooks.rearm_dirty_range(reinterpret_cast<uintptr_t>(block->host + (first - block->offset)),
                                            end - first);
}

bool dirty_range_test_and_clear(ram_addr_t start, uint64_t length, DirtyClient client) {
    if (length == 0) {
        return false;
    }
    RcuReadGuard rcu;
    const RAMBlock* block = zova_get_ram_block(start);
    assert(start + length <= block->offset + block->used_length);

    bool dirty = false;
    for_each_bitmap(start, length, client, [&](uint64_t* bitmap, uint64_t bit, uint64_t count) {
        // Written with |= so that every piece is cleaned, even after an earlier one proved dirty.
        dirty |= bitmap_test_and_clear_atomic(bitmap, bit, count);
    });
    // Listeners keep no record for the code client, whose pages vCPUs clean without the global lock.
    if (client != DIRTY_MEMORY_CODE) {
        const ram_addr_t first = start & TARGET_PAGE_MASK;
        memory_region_log_clear_range(block->mr, first - block->offset, target_page_align_up(start + length) - first);
    }
    // If no bit was cleared, nothing changed for the CPUs and the cost of rearming them is saved.
    if (dirty) {
        tlb_reset_dirty_range_all(start, length);
    }
    return dirty;
}

void ram_dirty_words_take(ram_addr_t start, DirtyClient client, std::span<uint64_t> words) {
    assert(is_aligned(start >> TARGET_PAGE_BITS, BITS_PER_WORD));
    uint64_t* next = words.data();
    const uint64_t length = words.size() * BITS_PER_WORD << TARGET_PAGE_BITS;
    for_each_bitmap(start, length, client, [&](uint64_t* bitmap, uint64_t bit, uint64_t count) {
        // Both ends of the piece lie on word boundaries, so whole words are moved and `next`
        // advances by exactly as many.
        bitmap_move_atomic(next, bitmap + bit / BITS_PER_WORD, count);
        next += count / BITS_PER_WORD;
    });
}

DirtySnapshot cpu_physical_memory_snapshot_and_clear_dirty(MemoryRegion* mr, hwaddr offset, hwaddr length,
                                                           DirtyClient client) {
    const RAMBlock* block = mr->ram_block;
    const uint64_t word_bytes = BITS_PER_WORD << TARGET_PAGE_BITS;
    // Widened to whole words of 64 pages. With 4 KiB pages a word spans 0x40000 bytes, so 0x1000
    // bytes at RAM address 0x50000 give a snapshot of 0x40000 to 0x80000, one word.
    DirtySnapshot snapshot{align_down(block->offset + offset, word_bytes),
                           align_up(block->offset + offset + length, word_bytes)};
    snapshot.bits.resize((snapshot.end - snapshot.start) / word_bytes);
    ram_dirty_words_take(snapshot.start, client, snapshot.bits);

    // Whole words were cleaned, so the pages round the range must notice their next write too.
    if (!snapshot.bits.empty()) {
        // Rounding up may have gone past the block's used part, so the end is cut back to it.
        tlb_reset_dirty_range_all(snapshot.start,
                                  std::min(snapshot.end, block->offset + block->used_length) - snapshot.start);
    }
    memory_region_log_clear_range(mr, offset, length);
    return snapshot;
}

bool cpu_physical_memory_snapshot_get_dirty(const DirtySnapshot& snapshot, ram_addr_t start, uint64_t length) {
    // The range must lie within the snapshot, whose bit 0 stands for the page at `snapshot.start`,
    // not for RAM address 0.
    assert(start >= snapshot.start && start + length <= snapshot.end);
    const uint64_t end = target_page_align_up(start + length - snapshot.start) >> TARGET_PAGE_BITS;
    return bits_find_next_set(snapshot.bits.data(), end, (start - snapshot.start) >> TARGET_PAGE_BITS) < end;
}

}  // namespace zova
