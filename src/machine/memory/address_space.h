// Address spaces: a bus master's view of a region tree, and every way to read and write through one.
//
// Accesses may come from any thread. RAM is copied without a lock; the global lock is taken around
// each piece that reaches a device, unless the caller already holds it.

#pragma once

#include <atomic>
#include <bit>
#include <span>
#include <string>
#include <vector>

#include "base/util/bytes.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct BottomHalf;
struct FlatView;
struct MemoryListener;

struct AddressSpace {
    /// A space still set up when it is destroyed is torn down then, so a device whose space's root belongs to
    /// another object needs no finalize step for it. One whose root is its own must tear it down itself (in
    /// unrealize), since the space holds its root's owner.
    ~AddressSpace();

    std::string name;
    MemoryRegion* root = nullptr;  ///< Null until set up and once torn down.
    Object* root_owner = nullptr;  ///< Held while the space is set up.
    /// Read under RCU. The space holds a reference on it.
    std::atomic<FlatView*> current_view = nullptr;
    std::vector<RegionIoeventfd> ioeventfds;  ///< Those that are visible, at their addresses in this space.
    std::vector<MemoryListener*> listeners;   ///< By ascending priority.
};

/// "memory" and "I/O".
extern AddressSpace& system_address_space;
extern AddressSpace& io_address_space;

/// Fixes the target page size and creates those two. Start-up calls it before any board code; a later call
/// finds them made and does nothing, as they live as long as the process.
void memory_map_create();

/// Under the global lock. An empty name gives "anonymous".
void address_space_setup(AddressSpace* as, MemoryRegion* root, std::string_view name);

/// Under the global lock, once the listeners are gone. The space lets go of its root's owner after a
/// grace period, so storage inside that owner stays valid for the readers that are left. Its destructor does
/// this for a space that is still set up.
void address_space_teardown(AddressSpace* as);
void address_space_drop_listeners(AddressSpace* as);

// ---- Byte ranges ----
//
// A record is read with `address_space_read_bytes(as, addr, attrs, bytes_of(record))`. An access goes
// on after a piece has failed.

MemTxResult address_space_read_bytes(AddressSpace* as, hwaddr addr, MemTxAttrs attrs, std::span<uint8_t> buffer);
MemTxResult address_space_write(AddressSpace* as, hwaddr addr, MemTxAttrs attrs, std::span<const uint8_t> data);
MemTxResult address_space_access(AddressSpace* as, hwaddr addr, MemTxAttrs attrs, std::span<uint8_t> buffer,
                                 bool is_write);
MemTxResult address_space_fill(AddressSpace* as, hwaddr addr, uint8_t byte, hwaddr length, MemTxAttrs attrs);

/// For loaders and debuggers: writes RAM and ROM alike, and skips devices.
MemTxResult address_space_write_to_rom(AddressSpace* as, hwaddr addr, MemTxAttrs attrs, std::span<const uint8_t> data);

/// Whether every piece of the range would be accepted.
bool address_space_range_valid(AddressSpace* as, hwaddr addr, hwaddr length, bool is_write, MemTxAttrs attrs);

// On system_address_space, with unspecified attributes and the result dropped.
void system_memory_rw(hwaddr addr, std::span<uint8_t> buffer, bool is_write);
void system_memory_read(hwaddr addr, std::span<uint8_t> buffer);
void system_memory_write(hwaddr addr, std::span<const uint8_t> data);
bool system_memory_is_io(hwaddr addr);

// ---- Single values ----

// Of 1, 2, 4 or 8 bytes, as one access. `result` may be null.
uint64_t address_space_load(AddressSpace* as, hwaddr addr, unsigned size, std::endian order, MemTxAttrs attrs,
                            MemTxResult* result);
void address_space_store(AddressSpace* as, hwaddr addr, uint64_t value, unsigned size, std::endian order,
                         MemTxAttrs attrs, MemTxResult* result);

template <class T, std::endian Order = std::endian::little>
struct PhysLoad {
    T operator()(AddressSpace* as, hwaddr addr, MemTxAttrs attrs = MEMTXATTRS_UNSPECIFIED,
                 MemTxResult* result = nullptr) const {
        return address_space_load(as, addr, sizeof(T), Order, attrs, result);
    }
};

template <class T, std::endian Order = std::endian::little>
struct PhysStore {
    void operator()(AddressSpace* as, hwaddr addr, T value, MemTxAttrs attrs = MEMTXATTRS_UNSPECIFIED,
                    MemTxResult* result = nullptr) const {
        address_space_store(as, addr, value, sizeof(T), Order, attrs, result);
    }
};

// Without a suffix, in the guest's byte order.
inline constexpr PhysLoad<uint8_t> address_space_load_u8;
inline constexpr PhysLoad<uint16_t> address_space_load_u16, address_space_load_u16_le;
inline constexpr PhysLoad<uint32_t> address_space_load_u32, address_space_load_u32_le;
inline constexpr PhysLoad<uint64_t> address_space_load_u64, address_space_load_u64_le;
inline constexpr PhysLoad<uint16_t, std::endian::big> address_space_load_u16_be;
inline constexpr PhysLoad<uint32_t, std::endian::big> address_space_load_u32_be;
inline constexpr PhysLoad<uint64_t, std::endian::big> address_space_load_u64_be;

inline constexpr PhysStore<uint8_t> address_space_store_u8;
inline constexpr PhysStore<uint16_t> address_space_store_u16, address_space_store_u16_le;
inline constexpr PhysStore<uint32_t> address_space_store_u32, address_space_store_u32_le;
inline constexpr PhysStore<uint64_t> address_space_store_u64, address_space_store_u64_le;
inline constexpr PhysStore<uint16_t, std::endian::big> address_space_store_u16_be;
inline constexpr PhysStore<uint32_t, std::endian::big> address_space_store_u32_be;
inline constexpr PhysStore<uint64_t, std::endian::big> address_space_store_u64_be;

/// A store that leaves code translated from the page in place.
void address_space_store_u32_notdirty(AddressSpace* as, hwaddr addr, uint32_t value,
                                      MemTxAttrs attrs = MEMTXATTRS_UNSPECIFIED, MemTxResult* result = nullptr);

// ---- Mapping ----

/// Host memory for the longest prefix of the range that is one piece of RAM. Anything else borrows the
/// process's one bounce buffer, a page at most; while that is taken the result is empty, with null data.
std::span<uint8_t> address_space_map_range(AddressSpace* as, hwaddr addr, hwaddr length, bool is_write,
                                           MemTxAttrs attrs);

/// Ends the mapping that starts at `host`. `access_length` is the number of bytes really written.
void address_space_unmap(AddressSpace* as, void* host, bool is_write, hwaddr access_length);

std::span<uint8_t> system_memory_map(hwaddr addr, hwaddr length, bool is_write);
void system_memory_unmap(void* host, bool is_write, hwaddr access_length);

/// Schedules `bh` once, as soon as the bounce buffer is free.
void map_client_register(BottomHalf* bh);
void map_client_unregister(BottomHalf* bh);

}  // namespace zova
