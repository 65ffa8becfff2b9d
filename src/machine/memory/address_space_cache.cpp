// Setting up an address-space cache, and its accesses where the range is not plain RAM.

#include "machine/memory/address_space_cache.h"

#include <algorithm>

#include "base/async/rcu.h"
#include "machine/memory/access.h"
#include "machine/memory/dirty_memory.h"

namespace zova {
namespace {

// Translates a range once into a section of a held flat view, then serves the accesses that cannot
// go straight through `ptr`. Set-up keeps the view, the section and the offset in it. The slow
// paths start from these, so they follow the layout of that moment, but they walk any IOMMU afresh
// on each access, inside the same RCU read section as the access itself.
RegionSlice resolve(const AddressSpaceCache* cache, hwaddr offset, hwaddr length, bool is_write, MemTxAttrs attrs) {
    assert(!cache->ptr);
    return iommu_translate_walk({&cache->section, cache->start_offset + offset, length}, is_write, true, attrs)
        .slice.in_region();
}

/// The address, in the cached space, of an offset in the cache.
hwaddr address_of(const AddressSpaceCache* cache, hwaddr offset) {
    // A section at 0x10000 that shows its region from 0x2000, with a `start_offset` of 0x2300,
    // puts offset 8 at 0x10308.
    return cache->section.offset_within_address_space + cache->start_offset - cache->section.offset_within_region +
           offset;
}

}  // namespace

AddressSpaceCache::~AddressSpaceCache() { address_space_cache_release(this); }

hwaddr address_space_cache_init(AddressSpaceCache* cache, AddressSpace* as, hwaddr addr, hwaddr length, bool is_write) {
    assert(length > 0);
    RcuReadGuard rcu;
    cache->view = address_space_hold_flatview(as);
    const SectionSlice slice = cache->view->dispatch->translate_section(addr, length, true);
    cache->section = *slice.section;
    cache->start_offset = slice.offset;
    cache->is_write = is_write;
    cache->ptr = nullptr;
    // Stops at the section's end: 0x1000 bytes from region offset 0x2000, entered at 0x2300, leave
    // at most 0xd00.
    cache->len = std::min<Int128>(length, cache->section.size - (slice.offset - cache->section.offset_within_region));

    if (memory_access_is_direct(cache->section.mr, is_write)) {
        // Asks for the full `length`, and `len` becomes what was found to be contiguous in host
        // memory.
        const std::span<uint8_t> ram = flatview_contiguous_ram(cache->view.get(), addr, length, slice.in_region(),
                                                               is_write, MEMTXATTRS_UNSPECIFIED);
        cache->ptr = ram.data();
        cache->len = ram.size();
    }
    return cache->len;
}

void address_space_cache_release(AddressSpaceCache* cache) {
    // The view is what kept the section's region alive.
    cache->section = {};
    cache->ptr = nullptr;
    // From here covers() refuses every offset, so a late access trips the asserts in the inline
    // accessors.
    cache->len = 0;
    cache->view.reset();
}

// Needed because the inline paths copy straight to host memory and mark nothing. Without `ptr` the
// bytes went through flatview_write_loop or region_store, and nothing is done here.
void address_space_cache_invalidate(AddressSpaceCache* cache, hwaddr offset, hwaddr length) {
    assert(cache->is_write);
    if (cache->ptr) {
        invalidate_and_set_dirty(cache->section.mr, cache->start_offset + offset, length);
    }
}

MemTxResult address_space_cache_read_slow(AddressSpaceCache* cache, hwaddr offset, std::span<uint8_t> buffer) {
    if (buffer.empty()) {
        return MEMTX_OK;
    }
    RcuReadGuard rcu;
    const RegionSlice first = resolve(cache, offset, buffer.size(), false, MEMTXATTRS_UNSPECIFIED);
    // `first` describes just the first piece, after any IOMMU. The loop also gets the address
    // before translation, to find further pieces in the cached view.
    return flatview_read_loop(cache->view.get(), address_of(cache, offset), MEMTXATTRS_UNSPECIFIED, buffer, first);
}

MemTxResult address_space_cache_write_slow(AddressSpaceCache* cache, hwaddr offset, std::span<const uint8_t> data) {
    if (data.empty()) {
        return MEMTX_OK;
    }
    RcuReadGuard rcu;
    const RegionSlice first = resolve(cache, offset, data.size(), true, MEMTXATTRS_UNSPECIFIED);
    return flatview_write_loop(cache->view.get(), address_of(cache, offset), MEMTXATTRS_UNSPECIFIED, data, first);
}

uint64_t address_space_cache_load_slow(AddressSpaceCache* cache, hwaddr offset, unsigned size, std::endian order,
                                       MemTxAttrs attrs, MemTxResult* result) {
    RcuReadGuard rcu;
    // The caller's attributes steer the IOMMU walk as well as the access, whereas the byte-range
    // paths leave both unspecified.
    return region_load(resolve(cache, offset, size, false, attrs), size, order, attrs, result);
}

void address_space_cache_store_slow(AddressSpaceCache* cache, hwaddr offset, uint64_t value, unsigned size,
                                    std::endian order, MemTxAttrs attrs, MemTxResult* result) {
    RcuReadGuard rcu;
    region_store(resolve(cache, offset, size, true, attrs), value, size, order, attrs, result);
}

}  // namespace zova
