// The steps of an access that address spaces, mappings and caches have in common. Under RCU.

#pragma once

#include "machine/memory/dispatch.h"

namespace zova {

struct Translation {
    SectionSlice slice;
    hwaddr page_mask;                   ///< The offset bits that every IOMMU on the way left alone.
    AddressSpace* target_as = nullptr;  ///< Of the last IOMMU, if there was one.
};

/// Follows `slice` through IOMMUs, if it lies in one, to a region that takes the access.
Translation iommu_translate_walk(SectionSlice slice, bool is_write, bool resolve_subpage, MemTxAttrs attrs);

// `first` is where `addr` lands.
MemTxResult flatview_read_loop(FlatView* view, hwaddr addr, MemTxAttrs attrs, std::span<uint8_t> buffer,
                               RegionSlice first);
MemTxResult flatview_write_loop(FlatView* view, hwaddr addr, MemTxAttrs attrs, std::span<const uint8_t> data,
                                RegionSlice first);

/// The host memory of `first`, which is RAM, and of as much of the `length` bytes from `addr` as continues it.
std::span<uint8_t> flatview_contiguous_ram(FlatView* view, hwaddr addr, hwaddr length, RegionSlice first, bool is_write,
                                           MemTxAttrs attrs);

// One value, as one access. `result` may be null.
uint64_t region_load(RegionSlice slice, unsigned size, std::endian order, MemTxAttrs attrs, MemTxResult* result);
void region_store(RegionSlice slice, uint64_t value, unsigned size, std::endian order, MemTxAttrs attrs,
                  MemTxResult* result);

}  // namespace zova
