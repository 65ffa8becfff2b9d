// The "ram" section: guest RAM sent page by page while the guest runs, then what it dirtied meanwhile, and the
// loading of those pages on the other side.

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "base/async/rcu.h"
#include "base/util/bitmap.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/stream.h"
#include "machine/memory/dirty_log.h"
#include "machine/memory/ram_block.h"
#include "machine/memory/target_page.h"
#include "migration/migration.h"

namespace zova {

RAMStats ram_counters;

void ram_counters_reset() {
    for (std::atomic<uint64_t>* counter :
         {&ram_counters.transferred, &ram_counters.duplicate, &ram_counters.normal, &ram_counters.dirty_sync_count,
          &ram_counters.precopy_bytes, &ram_counters.downtime_bytes, &ram_counters.dirty_pages_rate}) {
        *counter = 0;
    }
}

namespace {

enum : uint64_t {
    RAM_SAVE_FLAG_ZERO = 0x02,
    RAM_SAVE_FLAG_MEM_SIZE = 0x04,
    RAM_SAVE_FLAG_PAGE = 0x08,
    RAM_SAVE_FLAG_EOS = 0x10,
    RAM_SAVE_FLAG_CONTINUE = 0x20,
    RAM_SAVE_FLAG_XBZRLE = 0x40,
    RAM_SAVE_FLAG_HOOK = 0x80,
    RAM_SAVE_FLAG_COMPRESS_PAGE = 0x100,
};

/// What the sending side keeps between passes.
struct RAMState {
    uint64_t migration_dirty_pages = 0;
    RAMBlock* last_seen_block = nullptr;
    uint64_t last_page = 0;
    RAMBlock* sent_block = nullptr;
    bool active = false;
};

RAMState ram_state;

bool ram_block_ignored(const RAMBlock* block) {
    return !ram_block_is_migratable(block) ||
           (migrate_capability(MIGRATION_CAPABILITY_X_IGNORE_SHARED) && ram_block_is_shared(block));
}

uint64_t block_pages(const RAMBlock* block) { return block->used_length >> TARGET_PAGE_BITS; }

bool page_is_zero(const uint8_t* page) { return page[0] == 0 && memcmp(page, page + 1, TARGET_PAGE_SIZE - 1) == 0; }

/// Brings what the guest wrote since the last pass into the blocks' bitmaps.
void migration_bitmap_sync(RAMState* rs) {
    memory_global_dirty_log_sync_all();
    RcuReadGuard rcu;
    for (RAMBlock* block : ram_blocks()) {
        if (ram_block_ignored(block) || block->dirty_bmap.empty()) {
            continue;
        }
        const uint64_t pages = block_pages(block);
        std::vector<uint64_t> words(bitmap_words(pages));
        ram_dirty_words_take(block->offset, DIRTY_MEMORY_MIGRATION, words);
        tlb_reset_dirty_range_all(block->offset, block->used_length);
        for (size_t i = 0; i < words.size(); ++i) {
            const uint64_t fresh = words[i] & ~block->dirty_bmap[i];
            rs->migration_dirty_pages += uint64_t(std::popcount(fresh));
            block->dirty_bmap[i] |= words[i];
        }
        // Bits beyond the block's end came with the last word; they are no pages.
        if (pages % BITS_PER_WORD) {
            const uint64_t tail = ~uint64_t{0} << (pages % BITS_PER_WORD);
            rs->migration_dirty_pages -= uint64_t(std::popcount(block->dirty_bmap.back() & tail));
            block->dirty_bmap.back() &= ~tail;
        }
    }
    memory_global_after_dirty_log_sync_all();
    ram_counters.dirty_sync_count++;
}

void save_page_header(RAMState* rs, ZOVAFile* f, RAMBlock* block, uint64_t offset) {
    if (block == rs->sent_block) {
        offset |= RAM_SAVE_FLAG_CONTINUE;
    }
    zova_file_put_be64(f, offset);
    if (!(offset & RAM_SAVE_FLAG_CONTINUE)) {
        zova_put_counted_string(f, block->idstr);
        rs->sent_block = block;
    }
}

/// Sends one page and clears its bit.
void ram_save_page(RAMState* rs, ZOVAFile* f, RAMBlock* block, uint64_t page) {
    clear_bit(page, block->dirty_bmap.data());
    rs->migration_dirty_pages--;
    const uint64_t offset = page << TARGET_PAGE_BITS;
    const uint8_t* host = block->host + offset;
    if (page_is_zero(host)) {
        save_page_header(rs, f, block, offset | RAM_SAVE_FLAG_ZERO);
        zova_file_put_byte(f, 0);
        ram_counters.duplicate++;
        ram_counters.transferred += 9;
        return;
    }
    save_page_header(rs, f, block, offset | RAM_SAVE_FLAG_PAGE);
    zova_file_put_buffer_async(f, {host, TARGET_PAGE_SIZE}, false);
    ram_counters.normal++;
    ram_counters.transferred += TARGET_PAGE_SIZE + 8;
}

/// Sends dirty pages from where the last pass stopped, while `more` allows. Returns whether any was left.
template <class More>
bool ram_find_and_save(RAMState* rs, ZOVAFile* f, More more) {
    RcuReadGuard rcu;
    const std::span<RAMBlock* const> blocks = ram_blocks();
    if (blocks.empty()) {
        return false;
    }
    size_t index = 0;
    while (index < blocks.size() && blocks[index] != rs->last_seen_block) {
        ++index;
    }
    if (index == blocks.size()) {
        index = 0;
        rs->last_page = 0;
    }
    // Round the block list once, and the first block again from its start.
    for (size_t step = 0; step <= blocks.size() && rs->migration_dirty_pages; ++step) {
        RAMBlock* block = blocks[(index + step) % blocks.size()];
        if (ram_block_ignored(block) || block->dirty_bmap.empty()) {
            rs->last_page = 0;
            continue;
        }
        const uint64_t pages = block_pages(block);
        uint64_t page = rs->last_page;
        while ((page = bits_find_next_set(block->dirty_bmap.data(), pages, page)) < pages) {
            if (!more()) {
                rs->last_seen_block = block;
                rs->last_page = page;
                return true;
            }
            ram_save_page(rs, f, block, page);
            ++page;
        }
        rs->last_page = 0;
        rs->last_seen_block = blocks[(index + step + 1) % blocks.size()];
    }
    return rs->migration_dirty_pages != 0;
}

int ram_save_setup(void*, ZOVAFile* f) {
    RAMState* rs = &ram_state;
    *rs = RAMState{};
    ram_counters.transferred = ram_counters.duplicate = ram_counters.normal = 0;
    ram_counters.dirty_sync_count = 0;
    {
        RcuReadGuard rcu;
        for (RAMBlock* block : ram_blocks()) {
            if (ram_block_ignored(block)) {
                continue;
            }
            const uint64_t pages = block_pages(block);
            block->dirty_bmap.assign(bitmap_words(pages), 0);
            bitmap_set(block->dirty_bmap.data(), 0, int64_t(pages));
            rs->migration_dirty_pages += pages;
        }
    }
    memory_global_dirty_log_start(GLOBAL_DIRTY_MIGRATION);
    rs->active = true;
    // The first pass sends everything, so what was written before it is already counted.
    migration_bitmap_sync(rs);

    zova_file_put_be64(f, ram_bytes_total() | RAM_SAVE_FLAG_MEM_SIZE);
    RcuReadGuard rcu;
    for (RAMBlock* block : ram_blocks()) {
        if (!ram_block_is_migratable(block)) {
            continue;
        }
        zova_put_counted_string(f, block->idstr);
        zova_file_put_be64(f, block->used_length);
    }
    zova_file_put_be64(f, RAM_SAVE_FLAG_EOS);
    return zova_file_last_error(f);
}

int ram_save_iterate(void*, ZOVAFile* f) {
    RAMState* rs = &ram_state;
    const bool left = ram_find_and_save(rs, f, [f] { return !zova_file_rate_limit(f); });
    zova_file_put_be64(f, RAM_SAVE_FLAG_EOS);
    if (const int error = zova_file_last_error(f)) {
        return error;
    }
    return left ? 0 : 1;
}

int ram_save_complete(void*, ZOVAFile* f) {
    RAMState* rs = &ram_state;
    migration_bitmap_sync(rs);
    const uint64_t before = ram_counters.transferred;
    ram_find_and_save(rs, f, [] { return true; });
    ram_counters.downtime_bytes += ram_counters.transferred - before;
    zova_file_put_be64(f, RAM_SAVE_FLAG_EOS);
    zova_fflush(f);
    return zova_file_last_error(f);
}

void ram_save_pending(void*, ZOVAFile*, uint64_t threshold, SaveVMPending* pending) {
    RAMState* rs = &ram_state;
    uint64_t remaining = rs->migration_dirty_pages * TARGET_PAGE_SIZE;
    if (remaining <= threshold) {
        migration_bitmap_sync(rs);
        remaining = rs->migration_dirty_pages * TARGET_PAGE_SIZE;
    }
    pending->precopy_only += remaining;
}

void ram_save_cleanup(void*) {
    RAMState* rs = &ram_state;
    if (!rs->active) {
        return;
    }
    memory_global_dirty_log_stop(GLOBAL_DIRTY_MIGRATION);
    RcuReadGuard rcu;
    for (RAMBlock* block : ram_blocks()) {
        block->dirty_bmap = {};
    }
    *rs = RAMState{};
}

// Loading.

/// The block of the last page record, which a CONTINUE record refers to, across the parts of the section.
RAMBlock* ram_load_last_block;

int ram_load_setup(void*, ZOVAFile*) {
    ram_load_last_block = nullptr;
    return 0;
}

int ram_load_cleanup(void*) {
    ram_load_last_block = nullptr;
    return 0;
}

/// The block that a page record names, or null with a message.
RAMBlock* ram_load_block(ZOVAFile* f, uint64_t flags, RAMBlock** last) {
    if (flags & RAM_SAVE_FLAG_CONTINUE) {
        if (!*last) {
            error_report_msg("Ack, bad migration stream!");
        }
        return *last;
    }
    const std::string id = zova_get_counted_string(f);
    RAMBlock* block = ram_block_find_by_id(id);
    if (!block) {
        error_report_msg("Can't find block %s", id.c_str());
        return nullptr;
    }
    if (ram_block_ignored(block)) {
        error_report_msg("block %s should not be migrated !", id.c_str());
        return nullptr;
    }
    *last = block;
    return block;
}

int ram_load_block_list(ZOVAFile* f, uint64_t total) {
    uint64_t seen = 0;
    while (seen < total && zova_file_last_error(f) == 0) {
        const std::string id = zova_get_counted_string(f);
        const uint64_t length = zova_file_get_be64(f);
        if (zova_file_last_error(f)) {
            break;
        }
        RcuReadGuard rcu;
        RAMBlock* block = ram_block_find_by_id(id);
        if (!block) {
            error_report_msg("Unknown ramblock \"%s\", cannot accept migration", id.c_str());
            return -EINVAL;
        }
        if (length != block->used_length) {
            LocalError err;
            if (zova_ram_resize(block, length, err.out()) < 0) {
                error_report_msg("%s", err.message());
                return -EINVAL;
            }
        }
        seen += length;
    }
    if (seen != total && zova_file_last_error(f) == 0) {
        error_report_msg("RAM block list does not add up to the announced size");
        return -EINVAL;
    }
    return zova_file_last_error(f);
}

int ram_load(void*, ZOVAFile* f, int version_id) {
    if (version_id != 4) {
        return -EINVAL;
    }
    RAMBlock*& last = ram_load_last_block;
    for (;;) {
        const uint64_t word = zova_file_get_be64(f);
        if (const int error = zova_file_last_error(f)) {
            return error;
        }
        const uint64_t flags = word & ~TARGET_PAGE_MASK;
        const uint64_t addr = word & TARGET_PAGE_MASK;
        switch (flags & ~RAM_SAVE_FLAG_CONTINUE) {
        case RAM_SAVE_FLAG_MEM_SIZE:
            if (const int result = ram_load_block_list(f, addr)) {
                return result;
            }
            break;
        case RAM_SAVE_FLAG_ZERO:
        case RAM_SAVE_FLAG_PAGE: {
            RcuReadGuard rcu;
            RAMBlock* block = ram_load_block(f, flags, &last);
            if (!block || addr >= block->used_length) {
                if (block) {
                    error_report_msg("Illegal RAM offset %" PRIx64, addr);
                }
                return -EINVAL;
            }
            uint8_t* host = block->host + addr;
            if (flags & RAM_SAVE_FLAG_ZERO) {
                const uint8_t fill = zova_file_get_byte(f);
                if (fill != 0 || !page_is_zero(host)) {
                    memset(host, fill, TARGET_PAGE_SIZE);
                }
            } else {
                zova_file_get_buffer(f, {host, TARGET_PAGE_SIZE});
            }
            break;
        }
        case RAM_SAVE_FLAG_EOS: return zova_file_last_error(f);
        case RAM_SAVE_FLAG_COMPRESS_PAGE: error_report_msg("Received an unexpected compressed page"); return -EINVAL;
        default: error_report_msg("Unknown combination of migration flags: 0x%x", unsigned(flags)); return -EINVAL;
        }
    }
}

constexpr SaveVMHandlers savevm_ram_handlers = {
    .save_cleanup = ram_save_cleanup,
    .save_live_complete_precopy = ram_save_complete,
    .save_live_iterate = ram_save_iterate,
    .save_setup = ram_save_setup,
    .save_live_pending = ram_save_pending,
    .load_state = ram_load,
    .load_setup = ram_load_setup,
    .load_cleanup = ram_load_cleanup,
};

}  // namespace

uint64_t ram_bytes_total() {
    uint64_t total = 0;
    RcuReadGuard rcu;
    for (RAMBlock* block : ram_blocks()) {
        if (ram_block_is_migratable(block)) {
            total += block->used_length;
        }
    }
    return total;
}

uint64_t ram_bytes_remaining() { return ram_state.migration_dirty_pages * TARGET_PAGE_SIZE; }

void ram_mig_init() { register_savevm_live("ram", 0, 4, &savevm_ram_handlers, &ram_state); }

}  // namespace zova
