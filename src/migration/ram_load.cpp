// Loading the "ram" section: the list of blocks that opens it, then page records into guest RAM, whole, zero,
// compressed or as differences, before postcopy and, in whole host pages, during it.

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>

#include <zlib.h>

#include "base/async/aio_context.h"
#include "base/async/coroutine.h"
#include "base/async/rcu.h"
#include "base/trace/trace.h"
#include "base/util/bitmap.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/host_memory.h"
#include "base/util/zero_test.h"
#include "base/vmstate/stream.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/ram_block.h"
#include "machine/memory/target_page.h"
#include "migration/colo.h"
#include "migration/migration.h"
#include "migration/multifd.h"
#include "migration/postcopy_ram.h"
#include "migration/ram_compress.h"
#include "migration/ram_flags.h"
#include "migration/ram_load.h"
#include "migration/xbzrle.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(ram_load_complete, "exit_code %d seq iteration %lu");
ZOVA_TRACE_EVENT(ram_load_loop, "%s: addr: 0x%lx flags: 0x%x host: %p");
ZOVA_TRACE_EVENT(ram_load_postcopy_loop, "chan=%d addr=0x%lx flags=0x%x");

/// The block of the last page record, which a CONTINUE record refers to, across the parts of the section.
RAMBlock* ram_load_last_block;

/// The block of the last page record of the preemption channel.
RAMBlock* ram_load_last_block_postcopy;

}  // namespace

int ram_load_setup(void*, ZOVAFile* f) {
    ram_load_last_block = nullptr;
    ram_load_last_block_postcopy = nullptr;
    {
        RcuReadGuard rcu;
        for (RAMBlock* block : ram_blocks()) {
            if (!ram_block_is_ignored(block)) {
                block->receivedmap.assign(bitmap_words(block->max_length >> TARGET_PAGE_BITS), 0);
            }
        }
    }
    if (decompress_workers_start(f) < 0) {
        return -1;
    }
    xbzrle_load_setup();
    return 0;
}

int ram_load_cleanup(void*) {
    ram_load_last_block = nullptr;
    ram_load_last_block_postcopy = nullptr;
    {
        RcuReadGuard rcu;
        for (RAMBlock* block : ram_blocks()) {
            block->receivedmap = {};
        }
    }
    xbzrle_load_cleanup();
    decompress_workers_stop();
    return 0;
}

namespace {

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
RAMBlock* ram_load_block_of_record(ZOVAFile* f, uint64_t flags, RAMBlock** last) {
    if (flags & RAM_SAVE_FLAG_CONTINUE) {
        if (!*last) {
            error_report_msg("Ack, bad migration stream!");
        }
        return *last;
    }
    // The name is read before the look-up: a read may yield, and no read section spans one.
    const std::string id = zova_get_counted_string(f);
    RAMBlock* block = nullptr;
    {
        RcuReadGuard rcu;
        block = ram_block_find_by_id(id);
    }
    if (!block) {
        error_report_msg("Can't find block %s", id.c_str());
        return nullptr;
    }
    if (ram_block_is_ignored(block)) {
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
        // Blocks change only in the main loop, which this runs in; the further reads below may yield.
        RAMBlock* block = nullptr;
        {
            RcuReadGuard rcu;
            block = ram_block_find_by_id(id);
        }
        if (!block) {
            error_report_msg("Unknown ramblock \"%s\", cannot accept migration", id.c_str());
            return -EINVAL;
        }
        if (!ram_block_is_migratable(block)) {
            error_report_msg("block %s should not be migrated !", id.c_str());
            return -EINVAL;
        }
        if (length != block->used_length) {
            // Once postcopy discards and places pages by the lengths it took, a block may not change its own: the
            // resize would end the destination.
            const PostcopyState ps = postcopy_incoming_state_get();
            if (ps == POSTCOPY_INCOMING_DISCARD || ps == POSTCOPY_INCOMING_LISTENING) {
                error_report_msg("RAM block %s cannot be resized in postcopy state %d", id.c_str(), int(ps));
                return -EINVAL;
            }
            LocalError err;
            if (zova_ram_resize(block, length, err.out()) < 0) {
                error_report_msg("%s", err.message());
                return -EINVAL;
            }
        }
        const PostcopyState postcopy = postcopy_incoming_state_get();
        if (postcopy >= POSTCOPY_INCOMING_ADVISE && postcopy <= POSTCOPY_INCOMING_RUNNING &&
            migrate_capability(MIGRATION_CAPABILITY_POSTCOPY_RAM) && block->page_size != zova_real_host_page_size()) {
            const uint64_t remote = zova_file_get_be64(f);
            if (remote != block->page_size) {
                error_report_msg("Mismatched RAM page size %s (local) %zd != %" PRId64, id.c_str(), block->page_size,
                                 int64_t(remote));
                return -EINVAL;
            }
        }
        if (migrate_capability(MIGRATION_CAPABILITY_X_IGNORE_SHARED)) {
            const uint64_t addr = zova_file_get_be64(f);
            if (ram_block_is_ignored(block) && addr != block->mr->addr) {
                error_report_msg("Mismatched GPAs for block %s %" PRId64 "!= %" PRId64, id.c_str(), int64_t(addr),
                                 int64_t(block->mr->addr));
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

/// Fills a page with one byte; a page that is already all zero is not written, so that it stays unallocated.
void ram_fill_page(uint8_t* host, uint8_t byte, size_t size) {
    if (byte != 0 || !buffer_is_all_zero(host, size)) {
        memset(host, byte, size);
    }
}

int ram_load_precopy(ZOVAFile* f) {
    RAMBlock*& last = ram_load_last_block;
    const bool compress = migrate_capability(MIGRATION_CAPABILITY_COMPRESS);
    for (uint64_t records = 0;; ++records) {
        // A long part of the section lets the main loop run now and then.
        if ((records & 0x7fff) == 0 && zova_in_coroutine()) {
            aio_co_schedule(zova_get_current_aio_context(), zova_coroutine_self());
            zova_coroutine_yield();
        }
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
        RAMBlock* block = nullptr;
        /// A COLO secondary's copy of the page, filled after guest memory during the first migration.
        uint8_t* colo_copy = nullptr;
        if (flags & (RAM_SAVE_FLAG_ZERO | RAM_SAVE_FLAG_PAGE | RAM_SAVE_FLAG_XBZRLE | RAM_SAVE_FLAG_COMPRESS_PAGE)) {
            block = ram_load_block_of_record(f, flags, &last);
            if (!block || !block->host || addr >= block->used_length) {
                error_report_msg("Illegal RAM offset %" PRIx64, addr);
                return -EINVAL;
            }
            host = block->host + addr;
            if (migration_incoming_colo_enabled()) {
                // Once COLO runs, pages reach guest memory only at the next checkpoint.
                uint8_t* cached = colo_cache_from_block_offset(block, addr, migration_incoming_in_colo_state());
                if (!cached) {
                    error_report_msg("Illegal RAM offset %" PRIx64, addr);
                    return -EINVAL;
                }
                if (migration_incoming_in_colo_state()) {
                    host = cached;
                } else {
                    colo_copy = cached;
                }
            }
            trace_ram_load_loop(block->idstr.c_str(), addr, unsigned(flags), static_cast<void*>(host));
        }
        switch (flags & ~RAM_SAVE_FLAG_CONTINUE) {
        case RAM_SAVE_FLAG_MEM_SIZE:
            if (const int result = ram_load_block_list(f, addr)) {
                return result;
            }
            break;
        case RAM_SAVE_FLAG_ZERO: ram_fill_page(host, zova_file_get_byte(f), TARGET_PAGE_SIZE); break;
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
        if (colo_copy) {
            memcpy(colo_copy, host, TARGET_PAGE_SIZE);
        }
        // Postcopy asks only for what has not come, and recovery tells the source so.
        if (block && !block->receivedmap.empty()) {
            ramblock_recv_bitmap_set_range(block, block->host + addr, 1);
        }
    }
}

}  // namespace

/// Loads records in postcopy: pages go in whole host pages through the userfault descriptor, which wakes the
/// threads that wait for them. Returns 0 at the end of the part, else a negative errno.
int ram_load_postcopy(ZOVAFile* f, int channel) {
    MigrationIncomingState* mis = migration_incoming_get_current();
    if (size_t(channel) >= mis->assembly_pages.size()) {
        return -EINVAL;
    }
    PostcopyAssemblyPage* tmp = &mis->assembly_pages[size_t(channel)];
    RAMBlock*& last = channel == RAM_CHANNEL_PRECOPY ? ram_load_last_block : ram_load_last_block_postcopy;
    int ret = 0;
    while (ret == 0) {
        const uint64_t word = zova_file_get_be64(f);
        if (const int error = zova_file_last_error(f)) {
            return error;
        }
        const uint64_t flags = word & ~TARGET_PAGE_MASK;
        const uint64_t addr = word & TARGET_PAGE_MASK;
        trace_ram_load_postcopy_loop(channel, addr, unsigned(flags));
        const uint64_t kind = flags & ~RAM_SAVE_FLAG_CONTINUE;
        RAMBlock* block = nullptr;
        uint8_t* page_buffer = nullptr;
        bool place_needed = false;
        if (kind == RAM_SAVE_FLAG_ZERO || kind == RAM_SAVE_FLAG_PAGE || kind == RAM_SAVE_FLAG_COMPRESS_PAGE) {
            block = ram_load_block_of_record(f, flags, &last);
            if (!block) {
                return -EINVAL;
            }
            if (!block->host || addr >= block->postcopy_len) {
                error_report_msg("Illegal RAM offset %" PRIx64, addr);
                return -EINVAL;
            }
            const size_t page_size = zova_ram_pagesize(block);
            uint8_t* target = block->host + addr;
            auto* host = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(target) & ~(page_size - 1));
            if (++tmp->pages_received == 1) {
                tmp->host_page = host;
            } else if (tmp->host_page != host) {
                error_report_msg("Non-same host page detected on channel %d: Target host page %p, received host "
                                 "page %p (rb %s offset 0x%" PRIx64 " target_pages %d)",
                                 channel, tmp->host_page, static_cast<void*>(host), block->idstr.c_str(), addr,
                                 int(tmp->pages_received));
                return -EINVAL;
            }
            page_buffer = tmp->buffer + (target - host);
            place_needed = tmp->pages_received == page_size / TARGET_PAGE_SIZE;
        }
        switch (kind) {
        case RAM_SAVE_FLAG_ZERO: {
            const uint8_t fill = zova_file_get_byte(f);
            if (fill != 0 || zova_ram_pagesize(block) != TARGET_PAGE_SIZE) {
                memset(page_buffer, fill, TARGET_PAGE_SIZE);
            }
            if (fill != 0) {
                tmp->zero_only = false;
            }
            break;
        }
        case RAM_SAVE_FLAG_PAGE:
            tmp->zero_only = false;
            zova_file_get_buffer(f, {page_buffer, TARGET_PAGE_SIZE});
            break;
        case RAM_SAVE_FLAG_COMPRESS_PAGE: {
            // Without the "compress" capability no decompression threads run; a peer that sends such a page
            // anyway does not get to use them.
            if (!migrate_capability(MIGRATION_CAPABILITY_COMPRESS)) {
                error_report_msg("Received an unexpected compressed page");
                return -EINVAL;
            }
            tmp->zero_only = false;
            const auto length = int32_t(zova_file_get_be32(f));
            if (length <= 0 || uint64_t(length) > compressBound(TARGET_PAGE_SIZE)) {
                error_report_msg("Invalid compressed data length: %d", length);
                return -EINVAL;
            }
            decompress_hand_off(f, page_buffer, uint32_t(length));
            break;
        }
        case RAM_SAVE_FLAG_EOS:
            if (multifd_recv_sync_main() < 0) {
                return -EIO;
            }
            return zova_file_last_error(f);
        default:
            error_report_msg("Unknown combination of migration flags: 0x%x (postcopy mode)", unsigned(flags));
            return -EINVAL;
        }
        if (const int error = zova_file_last_error(f)) {
            return error;
        }
        if (place_needed && migrate_capability(MIGRATION_CAPABILITY_COMPRESS)) {
            ret = decompress_wait_all();
        }
        if (place_needed && ret == 0) {
            ret = tmp->zero_only ? postcopy_place_page_zero(mis, tmp->host_page, block)
                                 : postcopy_place_page(mis, tmp->host_page, tmp->buffer, block);
            tmp->pages_received = 0;
            tmp->zero_only = true;
            tmp->host_page = nullptr;
        }
    }
    return ret;
}

namespace {

/// Parts of the section loaded so far, for the trace.
uint64_t ram_load_seq_iter;

}  // namespace

int ram_load(void*, ZOVAFile* f, int version_id) {
    ram_load_seq_iter++;
    if (version_id != 4) {
        return -EINVAL;
    }
    int result = 0;
    const PostcopyState postcopy = postcopy_incoming_state_get();
    if (postcopy == POSTCOPY_INCOMING_LISTENING || postcopy == POSTCOPY_INCOMING_RUNNING) {
        result = ram_load_postcopy(f, RAM_CHANNEL_PRECOPY);
    } else {
        result = ram_load_precopy(f);
        // Pages still being inflated belong to this part of the section, and so do their failures.
        if (migrate_capability(MIGRATION_CAPABILITY_COMPRESS)) {
            result |= decompress_wait_all();
        }
    }
    trace_ram_load_complete(result, ram_load_seq_iter);
    return result;
}

}  // namespace zova
