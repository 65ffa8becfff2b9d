// The COLO secondary's second copy of guest RAM. During the first migration each received page goes both into
// guest memory and into the copy; once COLO runs, received pages go only into the copy and are marked, and at
// each checkpoint the marked pages and those the secondary guest dirtied since are copied into guest memory.

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/lock_guard.h"
#include "base/async/rcu.h"
#include "base/trace/trace.h"
#include "base/util/bitmap.h"
#include "base/util/error_report.h"
#include "base/util/host_memory.h"
#include "machine/board/machine.h"
#include "machine/memory/dirty_log.h"
#include "machine/memory/dirty_memory.h"
#include "machine/memory/ram_block.h"
#include "machine/memory/target_page.h"
#include "migration/colo.h"
#include "migration/migration.h"

namespace zova {

namespace {

ZOVA_TRACE_EVENT(colo_flush_ram_cache_begin, "dirty_pages %lu");
ZOVA_TRACE_EVENT(colo_flush_ram_cache_end, "");

/// Pages that differ between the copy and guest memory.
constinit uint64_t colo_dirty_pages = 0;

bool colo_block_ignored(const RAMBlock* block) {
    return !ram_block_is_migratable(block) ||
           (migrate_capability(MIGRATION_CAPABILITY_X_IGNORE_SHARED) && ram_block_is_shared(block));
}

uint64_t used_pages(const RAMBlock* block) { return block->used_length >> TARGET_PAGE_BITS; }

/// Merges the block's migration dirty log into its map, as the bitmap sync of a migration does.
void colo_bitmap_sync_block(RAMBlock* block) {
    const uint64_t pages = used_pages(block);
    if (block->dirty_map.empty() || pages == 0) {
        return;
    }
    std::vector<uint64_t> words(bitmap_words(pages));
    ram_dirty_words_take(block->offset, DIRTY_MEMORY_MIGRATION, words);
    tlb_reset_dirty_range_all(block->offset, block->used_length);
    if (pages % BITS_PER_WORD) {
        words.back() &= ~(~uint64_t{0} << (pages % BITS_PER_WORD));
    }
    for (size_t i = 0; i < words.size(); ++i) {
        colo_dirty_pages += uint64_t(std::popcount(words[i] & ~block->dirty_map[i]));
        block->dirty_map[i] |= words[i];
    }
}

void colo_bitmap_sync() {
    memory_global_dirty_log_sync_all();
    RcuReadGuard rcu;
    for (RAMBlock* block : ram_blocks()) {
        if (!colo_block_ignored(block)) {
            colo_bitmap_sync_block(block);
        }
    }
    memory_global_after_dirty_log_sync_all();
}

void free_copies() {
    RcuReadGuard rcu;
    for (RAMBlock* block : ram_blocks()) {
        if (block->colo_cache) {
            zova_anon_ram_free(std::exchange(block->colo_cache, nullptr), block->max_length);
        }
    }
}

/// Copies the marked pages of one block, a run of them at a time.
void colo_flush_block(RAMBlock* block) {
    const size_t size = block->dirty_map.size() * BITS_PER_WORD;
    uint64_t* map = block->dirty_map.data();
    size_t page = 0;
    for (;;) {
        const size_t first = bits_find_next_set(map, size, page);
        if (first >= size || !block->host || first * TARGET_PAGE_SIZE >= block->used_length) {
            return;
        }
        const size_t end = std::min(bits_find_next_clear(map, size, first), size_t(used_pages(block)));
        assert(end >= first);
        const size_t count = end - first;
        for (size_t n = first; n < end; ++n) {
            if (test_and_clear_bit(n, map)) {
                colo_dirty_pages--;
            }
        }
        std::memcpy(block->host + first * TARGET_PAGE_SIZE, block->colo_cache + first * TARGET_PAGE_SIZE,
                    count * TARGET_PAGE_SIZE);
        page = end;
    }
}

}  // namespace

int colo_init_ram_cache() {
    {
        RcuReadGuard rcu;
        for (RAMBlock* block : ram_blocks()) {
            if (colo_block_ignored(block)) {
                continue;
            }
            // The copy covers as much as the block may grow to: the list of blocks that opens the stream's RAM
            // resizes a block to the source's length after the copy was made, and its pages then follow.
            uint64_t align = 0;
            block->colo_cache = static_cast<uint8_t*>(zova_anon_ram_alloc(block->max_length, &align, false, false));
            if (!block->colo_cache) {
                const int error = errno;
                error_report_msg("%s: Can't alloc memory for COLO cache of block %s,size 0x%lx", "colo_init_ram_cache",
                                 block->idstr.c_str(), static_cast<unsigned long>(block->max_length));
                free_copies();
                return -error;
            }
            if (!current_machine || !machine_dump_guest_core(current_machine)) {
                zova_madvise(block->colo_cache, block->max_length, MADV_DONTDUMP);
            }
        }
    }
    if (ram_bytes_total()) {
        RcuReadGuard rcu;
        for (RAMBlock* block : ram_blocks()) {
            if (!colo_block_ignored(block)) {
                block->dirty_map.assign(bitmap_words(block->max_length >> TARGET_PAGE_BITS), 0);
            }
        }
    }
    colo_dirty_pages = 0;
    return 0;
}

void colo_start_dirty_log() {
    BigLockGuard locked;
    LockGuard list(ram_block_list_mutex());
    memory_global_dirty_log_sync_all();
    {
        RcuReadGuard rcu;
        for (RAMBlock* block : ram_blocks()) {
            if (colo_block_ignored(block)) {
                continue;
            }
            // What the first migration left in the log is not the secondary guest's doing.
            colo_bitmap_sync_block(block);
            std::fill(block->dirty_map.begin(), block->dirty_map.end(), 0);
        }
    }
    memory_global_after_dirty_log_sync_all();
    memory_global_dirty_log_start(GLOBAL_DIRTY_MIGRATION);
    colo_dirty_pages = 0;
}

void colo_flush_ram_cache() {
    colo_bitmap_sync();
    trace_colo_flush_ram_cache_begin(static_cast<unsigned long>(colo_dirty_pages));
    {
        RcuReadGuard rcu;
        for (RAMBlock* block : ram_blocks()) {
            if (!colo_block_ignored(block) && block->colo_cache) {
                colo_flush_block(block);
            }
        }
    }
    trace_colo_flush_ram_cache_end();
}

void colo_free_ram_cache() {
    memory_global_dirty_log_stop(GLOBAL_DIRTY_MIGRATION);
    {
        RcuReadGuard rcu;
        for (RAMBlock* block : ram_blocks()) {
            block->dirty_map.clear();
        }
    }
    free_copies();
    colo_dirty_pages = 0;
}

uint8_t* colo_cache_from_block_offset(RAMBlock* block, ram_addr_t offset, bool record_bitmap) {
    if (offset >= block->used_length) {
        return nullptr;
    }
    if (!block->colo_cache) {
        error_report_msg("%s: colo_cache is NULL in block :%s", "colo_cache_from_block_offset", block->idstr.c_str());
        return nullptr;
    }
    // Received in COLO state: the page reaches guest memory at the next checkpoint.
    if (record_bitmap && !test_and_set_bit(offset >> TARGET_PAGE_BITS, block->dirty_map.data())) {
        colo_dirty_pages++;
    }
    return block->colo_cache + offset;
}

}  // namespace zova
