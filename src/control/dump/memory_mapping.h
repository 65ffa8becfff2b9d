// The two views of guest RAM that a memory dump needs: the runs of RAM in guest-physical space with the host memory
// behind them, and the guest-virtual to guest-physical mappings.

#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "base/util/error.h"

namespace zova {

struct MemoryRegion;

/// Contiguous in guest-physical space and in host memory, and of one region, whose owner it holds a reference on.
struct GuestPhysBlock {
    uint64_t target_start;
    uint64_t target_end;  ///< Exclusive.
    uint8_t* host_addr;   ///< The byte at `target_start`.
    MemoryRegion* mr;
};

/// In increasing address order.
struct GuestPhysBlockList {
    std::vector<GuestPhysBlock> blocks;
    size_t num() const { return blocks.size(); }
};

struct MemoryMapping {
    uint64_t phys_addr;
    uint64_t virt_addr;  ///< 0 in the simple list: none.
    uint64_t length;

    bool operator==(const MemoryMapping&) const = default;
};

/// Ordered by `phys_addr`.
struct MemoryMappingList {
    std::list<MemoryMapping> mappings;
    MemoryMapping* last_mapping = nullptr;  ///< The one most recently created or extended.
    size_t num = 0;
};

void guest_phys_blocks_init(GuestPhysBlockList* list);
/// Appends the RAM of the system address space.
void guest_phys_blocks_collect(GuestPhysBlockList* list);
void guest_phys_blocks_free(GuestPhysBlockList* list);

void memory_mapping_list_init(MemoryMappingList* list);
void memory_mapping_new_sorted(MemoryMappingList* list, uint64_t phys, uint64_t virt, uint64_t length);
/// Adds a range, extending or widening a mapping with the same offset where it can.
void memory_mapping_list_merge(MemoryMappingList* list, uint64_t phys, uint64_t virt, uint64_t length);
/// From the CPUs' page tables when one has paging on, else virtual equals physical.
void guest_memory_mapping_collect(MemoryMappingList* list, const GuestPhysBlockList* blocks, Error** errp);
/// One mapping per block, without virtual addresses.
void guest_memory_mapping_simple(MemoryMappingList* list, const GuestPhysBlockList* blocks);
/// Clips the list to [begin, begin + length).
void memory_mapping_filter(MemoryMappingList* list, int64_t begin, int64_t length);
void memory_mapping_list_clear(MemoryMappingList* list);

}  // namespace zova
