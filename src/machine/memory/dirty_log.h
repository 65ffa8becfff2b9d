// Dirty logging: which clients follow the writes to a region, and the listeners' part in that.
// Under the global lock, apart from the two queries.

#pragma once

#include <atomic>
#include <cstdint>

#include "machine/memory/dirty_memory.h"

namespace zova {

/// The reasons for tracking all of migratable RAM.
enum GlobalDirtyFlags : unsigned {
    GLOBAL_DIRTY_MIGRATION = 1,
    GLOBAL_DIRTY_DIRTY_RATE = 2,
    GLOBAL_DIRTY_LIMIT = 4,
    GLOBAL_DIRTY_MASK = 7,
};
extern constinit std::atomic<unsigned> global_dirty_tracking;
/// Pages that an accelerator's or a device's own dirty bitmap reported while dirty-rate logging was on. This
/// system has no such bitmap, so the count stays where it is.
extern constinit std::atomic<uint64_t> dirty_rate_dirty_pages;

/// The clients that log the region now.
uint8_t memory_region_dirty_log_mask(MemoryRegion* mr);
bool memory_region_logging_client(MemoryRegion* mr, DirtyClient client);

/// Adds or removes one user of the display client, the only one that can be switched for a region.
void memory_region_set_log(MemoryRegion* mr, bool log, DirtyClient client);

void memory_region_reset_dirty(MemoryRegion* mr, hwaddr offset, hwaddr size, DirtyClient client);
DirtySnapshot memory_region_snapshot_and_clear_dirty(MemoryRegion* mr, hwaddr offset, hwaddr size, DirtyClient client);
bool memory_region_snapshot_get_dirty(MemoryRegion* mr, const DirtySnapshot& snapshot, hwaddr offset, hwaddr size);

/// Has the listeners bring what they know of a region, or with null of all, into the bitmaps.
void memory_region_sync_dirty(MemoryRegion* mr);
void memory_global_dirty_log_sync_all();
void memory_global_after_dirty_log_sync_all();
/// Has the listeners clear their own record of a range.
void memory_region_log_clear_range(MemoryRegion* mr, hwaddr offset, hwaddr length);

/// Marks the pages whose bits are set in a little-endian bitmap of `pages` host pages, beginning at the RAM
/// address `start`, as written by a device: for the display and code clients, and for migration while all
/// RAM is tracked. Translations of code on those pages are dropped. Safe on any thread.
void ram_dirty_bitmap_import(const uint64_t* bitmap, ram_addr_t start, uint64_t pages);

void memory_global_dirty_log_start(unsigned flags);
/// While the machine is not running, this takes effect only when it runs again.
void memory_global_dirty_log_stop(unsigned flags);

}  // namespace zova
