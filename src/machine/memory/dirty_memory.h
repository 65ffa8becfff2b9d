// Dirty-memory bitmaps: which pages of RAM were written, kept separately for each client. All of this
// is lock-free and may run on any thread.

#pragma once

#include <span>
#include <vector>

#include "machine/memory/hwaddr.h"

namespace zova {

struct MemoryRegion;

enum DirtyClient : unsigned {
    DIRTY_MEMORY_VGA,
    DIRTY_MEMORY_CODE,  ///< A clean page may hold translated code.
    DIRTY_MEMORY_MIGRATION,
    DIRTY_MEMORY_NUM,
};

constexpr uint8_t dirty_client_bit(DirtyClient client) { return 1 << client; }

inline constexpr uint8_t DIRTY_CLIENTS_ALL = (1 << DIRTY_MEMORY_NUM) - 1;
inline constexpr uint8_t DIRTY_CLIENTS_NOCODE = DIRTY_CLIENTS_ALL & ~dirty_client_bit(DIRTY_MEMORY_CODE);

/// What the execution engine does when RAM changes behind its back. The accelerator fills both slots
/// before any address space is rendered with RAM in it; while they are empty no code is tracked.
struct TranslatedCodeHooks {
    /// Drops the translations of the RAM addresses [start, end).
    void (*invalidate_ram_range)(ram_addr_t start, ram_addr_t end) = nullptr;
    /// Sends every CPU's next write to these whole pages of host memory through the slow path again.
    void (*rearm_dirty_range)(uintptr_t host, uint64_t length) = nullptr;
};
extern constinit TranslatedCodeHooks translated_code_hooks;

void ram_dirty_range_set(ram_addr_t start, uint64_t length, uint8_t clients);

/// Those of `clients` for which some page of the range is clean.
uint8_t ram_dirty_range_has_clean(ram_addr_t start, uint64_t length, uint8_t clients);

inline bool ram_page_is_dirty(ram_addr_t addr, DirtyClient client) {
    return !ram_dirty_range_has_clean(addr, 1, dirty_client_bit(client));
}
/// Whether any client still has to hear of a write to the page.
inline bool ram_page_has_clean(ram_addr_t addr) { return ram_dirty_range_has_clean(addr, 1, DIRTY_CLIENTS_ALL); }

/// Cleans a range within one block and says whether any of it was dirty.
bool dirty_range_test_and_clear(ram_addr_t start, uint64_t length, DirtyClient client);

/// Moves the client's bits, from a `start` that is a multiple of 64 pages, into `words`, leaving the
/// pages clean. The caller follows up with tlb_reset_dirty_range_all.
void ram_dirty_words_take(ram_addr_t start, DirtyClient client, std::span<uint64_t> words);

/// Makes the CPUs notice their next write to a range within one block.
void tlb_reset_dirty_range_all(ram_addr_t start, uint64_t length);

/// What follows every direct write to a region's RAM: drops translated code and marks the pages.
void invalidate_and_set_dirty(MemoryRegion* mr, hwaddr offset, hwaddr length);

/// Makes room for RAM addresses below `end`. Under the lock of the RAM block list.
void ram_dirty_bitmaps_extend(ram_addr_t end);

/// One client's bits for a range, as they were when it was cleaned.
struct DirtySnapshot {
    ram_addr_t start = 0;
    ram_addr_t end = 0;
    std::vector<uint64_t> bits;
};

DirtySnapshot cpu_physical_memory_snapshot_and_clear_dirty(MemoryRegion* mr, hwaddr offset, hwaddr length,
                                                           DirtyClient client);
bool cpu_physical_memory_snapshot_get_dirty(const DirtySnapshot& snapshot, ram_addr_t start, uint64_t length);

}  // namespace zova
