// The "ram" section: guest RAM sent page by page while the guest runs, then what it dirtied meanwhile, and the
// loading of those pages on the other side.

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <optional>

#include <zlib.h>

#include "base/async/big_lock.h"
#include "base/async/clock.h"
#include "base/async/rcu.h"
#include "base/util/bitmap.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/zero_test.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/stream.h"
#include "machine/memory/dirty_log.h"
#include "machine/memory/ram_block.h"
#include "machine/memory/target_page.h"
#include "migration/migration.h"
#include "migration/multifd.h"
#include "migration/ram_compress.h"
#include "migration/ram_flags.h"
#include "migration/xbzrle.h"

namespace zova {

RAMStats ram_counters;

void ram_counters_reset() {
    for (std::atomic<uint64_t>* counter :
         {&ram_counters.transferred, &ram_counters.duplicate, &ram_counters.normal, &ram_counters.dirty_sync_count,
          &ram_counters.precopy_bytes, &ram_counters.downtime_bytes, &ram_counters.dirty_pages_rate,
          &ram_counters.multifd_bytes, &ram_counters.dirty_sync_missed_zero_copy}) {
        *counter = 0;
    }
    xbzrle_counters_reset();
    compression_counters_reset();
}

void ram_count_missed_zero_copy() { ram_counters.dirty_sync_missed_zero_copy++; }

namespace {

/// What the sending side keeps between passes.
struct RAMState {
    uint64_t migration_dirty_pages = 0;
    RAMBlock* last_seen_block = nullptr;
    uint64_t last_page = 0;
    RAMBlock* sent_block = nullptr;
    bool active = false;
    /// From the second pass over RAM on, pages in the cache go as differences.
    bool xbzrle_active = false;
    /// Set by completion: XBZRLE then neither fills nor updates its cache.
    bool final_stage = false;

    // The statistics period, about a second long, over which the rates are measured.
    int64_t period_start_ms = 0;
    uint64_t period_dirty_pages = 0;
    uint64_t period_pages_sent = 0;
    uint64_t pages_sent = 0;
    uint64_t period_xbzrle_misses = 0;
    uint64_t period_xbzrle_pages = 0;
    uint64_t period_xbzrle_bytes = 0;
    uint64_t period_compress_busy = 0;
    uint64_t period_compressed_bytes = 0;
    uint64_t period_compressed_pages = 0;
};

RAMState ram_state;

bool ram_block_ignored(const RAMBlock* block) {
    return !ram_block_is_migratable(block) ||
           (migrate_capability(MIGRATION_CAPABILITY_X_IGNORE_SHARED) && ram_block_is_shared(block));
}

uint64_t block_pages(const RAMBlock* block) { return block->used_length >> TARGET_PAGE_BITS; }

bool page_is_zero(const uint8_t* page) { return buffer_is_all_zero(page, TARGET_PAGE_SIZE); }

/// Pages go to the compression threads during the first pass only: later ones are sent as differences.
bool compression_in_use(const RAMState* rs) {
    return migrate_capability(MIGRATION_CAPABILITY_COMPRESS) && !rs->xbzrle_active;
}

void migration_update_rates(RAMState* rs, int64_t now) {
    const int64_t period = now - rs->period_start_ms;
    ram_counters.dirty_pages_rate = rs->period_dirty_pages * 1000 / uint64_t(std::max<int64_t>(period, 1));
    const uint64_t pages = rs->pages_sent - rs->period_pages_sent;
    if (pages == 0) {
        return;
    }
    if (migrate_capability(MIGRATION_CAPABILITY_XBZRLE)) {
        const uint64_t misses = xbzrle_counters.cache_miss;
        const uint64_t xbzrle_pages = xbzrle_counters.pages;
        const uint64_t xbzrle_bytes = xbzrle_counters.bytes;
        xbzrle_counters.cache_miss_rate = double(misses - rs->period_xbzrle_misses) / double(pages);
        const uint64_t encoded = xbzrle_bytes - rs->period_xbzrle_bytes;
        const uint64_t hits = xbzrle_pages - rs->period_xbzrle_pages;
        xbzrle_counters.encoding_rate = hits && encoded ? double(hits * TARGET_PAGE_SIZE) / double(encoded) : 0;
        rs->period_xbzrle_misses = misses;
        rs->period_xbzrle_pages = xbzrle_pages;
        rs->period_xbzrle_bytes = xbzrle_bytes;
    }
    if (migrate_capability(MIGRATION_CAPABILITY_COMPRESS)) {
        const uint64_t busy = compression_counters.busy;
        compression_counters.busy_rate = double(busy - rs->period_compress_busy) / double(pages);
        rs->period_compress_busy = busy;
        const uint64_t bytes = compression_counters.compressed_size;
        if (bytes != rs->period_compressed_bytes) {
            const uint64_t compressed = compression_counters.pages;
            compression_counters.compression_rate =
                double((compressed - rs->period_compressed_pages) * TARGET_PAGE_SIZE) /
                double(bytes - rs->period_compressed_bytes);
            rs->period_compressed_pages = compressed;
            rs->period_compressed_bytes = bytes;
        }
    }
}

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
            rs->period_dirty_pages += uint64_t(std::popcount(fresh));
            block->dirty_bmap[i] |= words[i];
        }
        // Bits beyond the block's end came with the last word; they are no pages.
        if (pages % BITS_PER_WORD) {
            const uint64_t tail = ~uint64_t{0} << (pages % BITS_PER_WORD);
            const uint64_t beyond = uint64_t(std::popcount(block->dirty_bmap.back() & tail));
            rs->migration_dirty_pages -= beyond;
            rs->period_dirty_pages -= std::min(beyond, rs->period_dirty_pages);
            block->dirty_bmap.back() &= ~tail;
        }
    }
    memory_global_after_dirty_log_sync_all();
    ram_counters.dirty_sync_count++;
    const int64_t now = zova_clock_now_ms(ZovaClockType::Realtime);
    if (rs->period_start_ms == 0) {
        rs->period_start_ms = now;
    }
    if (now > rs->period_start_ms + 1000) {
        migration_update_rates(rs, now);
        rs->period_pages_sent = rs->pages_sent;
        rs->period_start_ms = now;
        rs->period_dirty_pages = 0;
    }
}

/// Writes a page record's header word, and the block's name unless it is the block of the last record. Returns
/// its length.
size_t save_page_header(RAMState* rs, ZOVAFile* f, RAMBlock* block, uint64_t offset) {
    if (block == rs->sent_block) {
        offset |= RAM_SAVE_FLAG_CONTINUE;
    }
    zova_file_put_be64(f, offset);
    if (offset & RAM_SAVE_FLAG_CONTINUE) {
        return 8;
    }
    zova_put_counted_string(f, block->idstr);
    rs->sent_block = block;
    return 8 + 1 + block->idstr.size();
}

/// Sends a page as a difference to the copy of it sent before. Returns 1 when that was sent, 0 when the page did
/// not change and -1 when it must go plainly, from `*data`. Under the XBZRLE lock.
int save_xbzrle_page(RAMState* rs, ZOVAFile* f, RAMBlock* block, uint64_t offset, const uint8_t** data) {
    const XbzrlePage page =
        xbzrle_prepare_page(block->offset + offset, *data, ram_counters.dirty_sync_count, rs->final_stage);
    *data = page.data;
    if (page.result != 1) {
        return page.result;
    }
    const size_t header = save_page_header(rs, f, block, offset | RAM_SAVE_FLAG_XBZRLE);
    zova_file_put_byte(f, ENCODING_FLAG_XBZRLE);
    zova_file_put_be16(f, uint16_t(page.encoded.size()));
    zova_file_put_buffer(f, page.encoded);
    xbzrle_count_sent(header, page.encoded.size());
    ram_counters.transferred += header + page.encoded.size() + 3;
    return 1;
}

/// Sends one page and clears its bit: compressed, as a zero page, over multifd, as a difference or plainly.
/// Returns 0, or -1 when multifd cannot take the page.
int ram_save_page(RAMState* rs, ZOVAFile* f, RAMBlock* block, uint64_t page) {
    clear_bit(page, block->dirty_bmap.data());
    rs->migration_dirty_pages--;
    rs->pages_sent++;
    const uint64_t offset = page << TARGET_PAGE_BITS;
    const uint8_t* host = block->host + offset;
    const bool compressing = compression_in_use(rs);
    if (compressing) {
        // The first page of a block names it on this thread, so that the workers' records can all continue it.
        if (block != rs->sent_block) {
            compress_flush(f);
        } else if (compress_hand_off(f, block, offset) == 1) {
            return 0;
        } else {
            compression_counters.busy++;
        }
    }
    if (page_is_zero(host)) {
        save_page_header(rs, f, block, offset | RAM_SAVE_FLAG_ZERO);
        zova_file_put_byte(f, 0);
        ram_counters.duplicate++;
        ram_counters.transferred += 9;
        if (!compressing && rs->xbzrle_active) {
            LockGuard guard(xbzrle_lock());
            xbzrle_cache_zero_page(block->offset + offset, ram_counters.dirty_sync_count);
        }
        return 0;
    }
    if (migrate_capability(MIGRATION_CAPABILITY_MULTIFD)) {
        if (multifd_queue_page(f, block, offset) < 0) {
            return -1;
        }
        ram_counters.normal++;
        return 0;
    }
    const bool xbzrle = migrate_capability(MIGRATION_CAPABILITY_XBZRLE);
    std::optional<LockGuard<ZovaMutex>> xbzrle_guard;
    bool tried = false;
    const uint8_t* data = host;
    if (xbzrle) {
        xbzrle_guard.emplace(xbzrle_lock());
        if (rs->xbzrle_active) {
            tried = true;
            const int result = save_xbzrle_page(rs, f, block, offset, &data);
            if (result >= 0) {
                return 0;
            }
        }
    }
    save_page_header(rs, f, block, offset | RAM_SAVE_FLAG_PAGE);
    if (tried && !rs->final_stage) {
        // The cached copy changes with the next difference: it cannot wait in the queue.
        zova_file_put_buffer(f, {data, TARGET_PAGE_SIZE});
    } else {
        zova_file_put_buffer_async(f, {data, TARGET_PAGE_SIZE}, false);
    }
    ram_counters.normal++;
    ram_counters.transferred += TARGET_PAGE_SIZE + 8;
    return 0;
}

/// Past the end of the block list: a pass over RAM ended.
void ram_pass_ended(RAMState* rs, ZOVAFile* f) {
    if (compression_in_use(rs)) {
        compress_flush(f);
    }
    if (migrate_capability(MIGRATION_CAPABILITY_XBZRLE)) {
        rs->xbzrle_active = true;
    }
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
            if ((index + step + 1) % blocks.size() == 0) {
                ram_pass_ended(rs, f);
            }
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
            if (ram_save_page(rs, f, block, page) < 0) {
                zova_file_set_error(f, -1);
                rs->last_seen_block = block;
                rs->last_page = page + 1;
                return true;
            }
            ++page;
        }
        rs->last_page = 0;
        rs->last_seen_block = blocks[(index + step + 1) % blocks.size()];
        if ((index + step + 1) % blocks.size() == 0) {
            ram_pass_ended(rs, f);
        }
    }
    return rs->migration_dirty_pages != 0;
}

int ram_save_setup(void*, ZOVAFile* f) {
    RAMState* rs = &ram_state;
    *rs = RAMState{};
    ram_counters.transferred = ram_counters.duplicate = ram_counters.normal = 0;
    ram_counters.dirty_sync_count = 0;
    if (compress_workers_start() < 0) {
        return -1;
    }
    if (migrate_capability(MIGRATION_CAPABILITY_XBZRLE) &&
        xbzrle_init(*migrate_get_current()->parameters.xbzrle_cache_size) < 0) {
        compress_workers_stop();
        return -1;
    }
    {
        BigLockGuard big_lock;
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
    }

    zova_file_put_be64(f, ram_bytes_total() | RAM_SAVE_FLAG_MEM_SIZE);
    {
        RcuReadGuard rcu;
        for (RAMBlock* block : ram_blocks()) {
            if (!ram_block_is_migratable(block)) {
                continue;
            }
            zova_put_counted_string(f, block->idstr);
            zova_file_put_be64(f, block->used_length);
        }
    }
    // Without the big lock: the channels that this waits for are connected by the main loop.
    if (multifd_send_sync_main(f) < 0) {
        return -1;
    }
    zova_file_put_be64(f, RAM_SAVE_FLAG_EOS);
    zova_fflush(f);
    return zova_file_last_error(f);
}

int ram_save_iterate(void*, ZOVAFile* f) {
    RAMState* rs = &ram_state;
    const bool left = ram_find_and_save(rs, f, [f] { return !zova_file_rate_limit(f); });
    if (compression_in_use(rs)) {
        compress_flush(f);
    }
    if (migration_is_setup_or_active(migrate_get_current()->state)) {
        if (multifd_send_sync_main(f) < 0) {
            return -1;
        }
        zova_file_put_be64(f, RAM_SAVE_FLAG_EOS);
        zova_fflush(f);
        ram_counters.transferred += 8;
    }
    if (const int error = zova_file_last_error(f)) {
        return error;
    }
    return left ? 0 : 1;
}

int ram_save_complete(void*, ZOVAFile* f) {
    RAMState* rs = &ram_state;
    rs->final_stage = true;
    migration_bitmap_sync(rs);
    const uint64_t before = ram_counters.transferred;
    ram_find_and_save(rs, f, [] { return true; });
    if (compression_in_use(rs)) {
        compress_flush(f);
    }
    ram_counters.downtime_bytes += ram_counters.transferred - before;
    if (multifd_send_sync_main(f) < 0) {
        return -1;
    }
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
    xbzrle_cleanup();
    compress_workers_stop();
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

int ram_load_setup(void*, ZOVAFile* f) {
    ram_load_last_block = nullptr;
    if (decompress_workers_start(f) < 0) {
        return -1;
    }
    xbzrle_load_setup();
    return 0;
}

int ram_load_cleanup(void*) {
    ram_load_last_block = nullptr;
    xbzrle_load_cleanup();
    decompress_workers_stop();
    return 0;
}

/// Applies an XBZRLE record to the page at `host`. Returns 0 or -1 with the reason reported.
int load_xbzrle(ZOVAFile* f, uint8_t* host) {
    const uint8_t encoding = zova_file_get_byte(f);
    const uint16_t length = zova_file_get_be16(f);
    const char* fault = nullptr;
    if (encoding != ENCODING_FLAG_XBZRLE) {
        fault = "Failed to load XBZRLE page - wrong compression!";
    } else if (length > TARGET_PAGE_SIZE) {
        fault = "Failed to load XBZRLE page - len overflow!";
    } else {
        const std::span<uint8_t> decode = xbzrle_decode_buffer();
        const std::span<uint8_t> buffer = decode.first(std::min(decode.size(), size_t(length)));
        const std::span<const uint8_t> encoded = zova_file_get_buffer_in_place(f, buffer);
        if (buffer.size() < length) {
            fault = "Failed to load XBZRLE page - decode error!";
        } else if (zova_file_last_error(f) == 0 &&
                   xbzrle_decode_data(encoded.first(std::min(encoded.size(), size_t(length))),
                                      {host, TARGET_PAGE_SIZE}) == -1) {
            fault = "Failed to load XBZRLE page - decode error!";
        }
    }
    if (fault) {
        error_report_msg("%s", fault);
        return -1;
    }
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

int ram_load_precopy(ZOVAFile* f) {
    RAMBlock*& last = ram_load_last_block;
    const bool compress = migrate_capability(MIGRATION_CAPABILITY_COMPRESS);
    for (;;) {
        const uint64_t word = zova_file_get_be64(f);
        if (const int error = zova_file_last_error(f)) {
            return error;
        }
        const uint64_t flags = word & ~TARGET_PAGE_MASK;
        const uint64_t addr = word & TARGET_PAGE_MASK;
        if ((flags & RAM_SAVE_FLAG_COMPRESS_PAGE) && !compress) {
            error_report_msg("Received an unexpected compressed page");
            return -EINVAL;
        }
        uint8_t* host = nullptr;
        if (flags & (RAM_SAVE_FLAG_ZERO | RAM_SAVE_FLAG_PAGE | RAM_SAVE_FLAG_XBZRLE | RAM_SAVE_FLAG_COMPRESS_PAGE)) {
            RcuReadGuard rcu;
            RAMBlock* block = ram_load_block(f, flags, &last);
            if (!block || !block->host || addr >= block->used_length) {
                error_report_msg("Illegal RAM offset %" PRIx64, addr);
                return -EINVAL;
            }
            host = block->host + addr;
        }
        switch (flags & ~RAM_SAVE_FLAG_CONTINUE) {
        case RAM_SAVE_FLAG_MEM_SIZE:
            if (const int result = ram_load_block_list(f, addr)) {
                return result;
            }
            break;
        case RAM_SAVE_FLAG_ZERO: {
            const uint8_t fill = zova_file_get_byte(f);
            if (fill != 0 || !page_is_zero(host)) {
                memset(host, fill, TARGET_PAGE_SIZE);
            }
            break;
        }
        case RAM_SAVE_FLAG_PAGE: zova_file_get_buffer(f, {host, TARGET_PAGE_SIZE}); break;
        case RAM_SAVE_FLAG_COMPRESS_PAGE: {
            const auto length = int32_t(zova_file_get_be32(f));
            if (length <= 0 || uint64_t(length) > compressBound(TARGET_PAGE_SIZE)) {
                error_report_msg("Invalid compressed data length: %d", length);
                return -EINVAL;
            }
            decompress_hand_off(f, host, uint32_t(length));
            break;
        }
        case RAM_SAVE_FLAG_XBZRLE:
            if (load_xbzrle(f, host) < 0) {
                error_report_msg("Failed to decompress XBZRLE page at %" PRIx64, addr);
                return -EINVAL;
            }
            break;
        case RAM_SAVE_FLAG_EOS:
            // The pages of this pass that came over the other channels must all be in first.
            if (multifd_recv_sync_main() < 0) {
                return -EIO;
            }
            return zova_file_last_error(f);
        default: error_report_msg("Unknown combination of migration flags: 0x%x", unsigned(flags)); return -EINVAL;
        }
        if (const int error = zova_file_last_error(f)) {
            return error;
        }
    }
}

int ram_load(void*, ZOVAFile* f, int version_id) {
    if (version_id != 4) {
        return -EINVAL;
    }
    int result = ram_load_precopy(f);
    // Pages still being inflated belong to this part of the section, and so do their failures.
    if (migrate_capability(MIGRATION_CAPABILITY_COMPRESS)) {
        result |= decompress_wait_all();
    }
    return result;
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
