// A translation that is made once for a range that is used over and over, such as a virtqueue's ring.

#pragma once

#include <cassert>
#include <cstring>

#include "base/util/byte_order.h"
#include "machine/memory/flatview.h"

namespace zova {

/// Keeps the translation of the moment it was set up, whatever becomes of the address space. One user
/// at a time. Offsets count from the first cached byte and must lie within `len`.
struct AddressSpaceCache {
    AddressSpaceCache() = default;
    AddressSpaceCache(const AddressSpaceCache&) = delete;
    ~AddressSpaceCache();

    uint8_t* ptr = nullptr;   ///< Set when all of the range is RAM.
    hwaddr start_offset = 0;  ///< Within the section's region.
    hwaddr len = 0;
    Ref<FlatView> view;
    MemoryRegionSection section;
    bool is_write = false;

    bool covers(hwaddr offset, hwaddr length) const { return offset < len && length <= len - offset; }
};

/// Returns how many bytes are covered, which may be fewer than `length`.
hwaddr address_space_cache_init(AddressSpaceCache* cache, AddressSpace* as, hwaddr addr, hwaddr length, bool is_write);
/// Leaves the cache empty. Releasing an empty one does nothing.
void address_space_cache_release(AddressSpaceCache* cache);
/// Marks bytes dirty. Follows every write and store below.
void address_space_cache_invalidate(AddressSpaceCache* cache, hwaddr offset, hwaddr length);

MemTxResult address_space_cache_read_slow(AddressSpaceCache* cache, hwaddr offset, std::span<uint8_t> buffer);
MemTxResult address_space_cache_write_slow(AddressSpaceCache* cache, hwaddr offset, std::span<const uint8_t> data);
uint64_t address_space_cache_load_slow(AddressSpaceCache* cache, hwaddr offset, unsigned size, std::endian order,
                                       MemTxAttrs attrs, MemTxResult* result);
void address_space_cache_store_slow(AddressSpaceCache* cache, hwaddr offset, uint64_t value, unsigned size,
                                    std::endian order, MemTxAttrs attrs, MemTxResult* result);

inline MemTxResult address_space_cache_read(AddressSpaceCache* cache, hwaddr offset, std::span<uint8_t> buffer) {
    assert(cache->covers(offset, buffer.size()));
    if (!cache->ptr) {
        return address_space_cache_read_slow(cache, offset, buffer);
    }
    std::memcpy(buffer.data(), cache->ptr + offset, buffer.size());
    return MEMTX_OK;
}

inline MemTxResult address_space_cache_write(AddressSpaceCache* cache, hwaddr offset, std::span<const uint8_t> data) {
    assert(cache->covers(offset, data.size()));
    if (!cache->ptr) {
        return address_space_cache_write_slow(cache, offset, data);
    }
    std::memcpy(cache->ptr + offset, data.data(), data.size());
    return MEMTX_OK;
}

template <class T, std::endian Order = std::endian::little>
T address_space_cache_load(AddressSpaceCache* cache, hwaddr offset, MemTxAttrs attrs = MEMTXATTRS_UNSPECIFIED,
                           MemTxResult* result = nullptr) {
    assert(cache->covers(offset, sizeof(T)));
    if (!cache->ptr) {
        return address_space_cache_load_slow(cache, offset, sizeof(T), Order, attrs, result);
    }
    if (result) {
        *result = MEMTX_OK;
    }
    return to_order<Order>(load_unaligned<T>(cache->ptr + offset));
}

template <class T, std::endian Order = std::endian::little>
void address_space_cache_store(AddressSpaceCache* cache, hwaddr offset, std::type_identity_t<T> value,
                               MemTxAttrs attrs = MEMTXATTRS_UNSPECIFIED, MemTxResult* result = nullptr) {
    assert(cache->covers(offset, sizeof(T)));
    if (!cache->ptr) {
        address_space_cache_store_slow(cache, offset, value, sizeof(T), Order, attrs, result);
        return;
    }
    if (result) {
        *result = MEMTX_OK;
    }
    store_unaligned<T>(cache->ptr + offset, to_order<Order>(value));
}

}  // namespace zova
