// Memory regions: the tree from which boards and devices describe what lies where in guest memory.
//
// A region lives inside its owner and is linked by address, so it never moves. Whoever holds on to a
// region holds a reference on its owner. The tree is changed only under the global lock; other
// threads see it through the flat views of address_space.h.

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/util/intrusive_list.h"
#include "base/zom/object.h"
#include "machine/memory/hwaddr.h"
#include "machine/memory/memattrs.h"

namespace zova {

struct EventNotifier;
struct MemReentrancyGuard;
struct RAMBlock;

inline constexpr char TYPE_MEMORY_REGION[] = "memory-region";

/// The byte order of a device's registers. The guest's own order is little-endian.
enum DeviceEndian : uint8_t { DEVICE_ENDIAN_NATIVE, DEVICE_ENDIAN_BIG, DEVICE_ENDIAN_LITTLE };

/// How a device takes accesses. The callbacks get offsets within the region and run under the global
/// lock. A `_with_attrs` callback is used where the plain one is empty.
struct MemoryRegionOps {
    uint64_t (*read)(void* opaque, hwaddr offset, unsigned size) = nullptr;
    void (*write)(void* opaque, hwaddr offset, uint64_t value, unsigned size) = nullptr;
    MemTxResult (*read_with_attrs)(void* opaque, hwaddr offset, uint64_t* value, unsigned size, MemTxAttrs) = nullptr;
    MemTxResult (*write_with_attrs)(void* opaque, hwaddr offset, uint64_t value, unsigned size, MemTxAttrs) = nullptr;
    DeviceEndian endianness = DEVICE_ENDIAN_NATIVE;

    /// What the guest may do; anything else is a decode error.
    struct Valid {
        unsigned min_access_size = 0;
        unsigned max_access_size = 0;  ///< Zero allows every size.
        bool unaligned = false;
        bool (*accepts)(void* opaque, hwaddr offset, unsigned size, bool is_write, MemTxAttrs) = nullptr;
    } valid;

    /// What the callbacks can do. A wider access is split. A narrower one is widened at the same
    /// offset, with no lane shift and no read-modify-write.
    struct Impl {
        unsigned min_access_size = 0;  ///< Zero means 1.
        unsigned max_access_size = 0;  ///< Zero means 4.
        bool unaligned = false;
    } impl;
};

/// Refuses every access.
extern const MemoryRegionOps unassigned_region_ops;

/// A register write that only signals a notifier, without entering the device.
struct RegionIoeventfd {
    AddressRange range;  ///< A size of zero matches writes of any size.
    bool match_data = false;
    uint64_t data = 0;  ///< In the device's byte order.
    EventNotifier* notifier = nullptr;
};

struct MemoryRegion : Object {
    std::string name;
    Object* owner = nullptr;
    Int128 size = 0;
    bool enabled = true;

    // What the region is.
    bool is_terminal = false;  ///< Serves accesses itself, as containers and aliases do not.
    bool is_ram = false;
    bool is_ram_device = false;  ///< RAM of a host device, never accessed with a plain copy.
    bool is_rom_device = false;  ///< Writes go to `ops`; reads too, unless `romd`.
    bool is_iommu = false;
    bool subpage = false;
    bool romd = true;
    bool read_only = false;
    bool nonvolatile = false;

    const MemoryRegionOps* ops = &unassigned_region_ops;
    void* opaque = nullptr;
    /// The owning device's guard (reentrancy_guard.h): accesses are refused while it is engaged, by one of the
    /// device's handlers or around the device's own DMA from a guarded timer, bottom half or scope.
    MemReentrancyGuard* reentrancy_guard = nullptr;
    /// Set, after initialisation, on regions that are entered again by design.
    bool disable_reentrancy_guard = false;

    RAMBlock* ram_block = nullptr;
    uint64_t alignment = 0;
    Object* rdm = nullptr;  ///< The RAM discard manager.
    uint8_t dirty_log_mask = 0;
    uint8_t display_log_users = 0;

    MemoryRegion* alias = nullptr;
    hwaddr alias_offset = 0;
    int mapped_via_alias = 0;

    // Its place in the tree.
    MemoryRegion* container = nullptr;
    hwaddr addr = 0;
    int32_t priority = 0;
    std::vector<MemoryRegion*> subregions;  ///< Earlier ones obscure later ones.

    std::vector<RegionIoeventfd> ioeventfds;  ///< Sorted.
    std::vector<AddressRange> coalesced_ranges;
    bool flush_coalesced = false;
};

/// Groups changes of the tree: the flat views are rebuilt once, when the outermost transaction ends.
void memory_region_transaction_enter();
void memory_region_transaction_commit();

/// How many times the flat views have been rendered anew. Each time costs far more than an access: a device whose
/// one register write can set off many changes of the tree, through its own DMA, bounds its work by this as well.
uint64_t memory_map_generation();

class [[nodiscard]] MemoryTransaction {
public:
    MemoryTransaction() { memory_region_transaction_enter(); }
    MemoryTransaction(const MemoryTransaction&) = delete;
    ~MemoryTransaction() { memory_region_transaction_commit(); }
};

// ---- Initialisation ----
//
// The owner may be null. A size of UINT64_MAX means 2^64. A named region becomes a child of its owner
// and ends with it; one with an empty name stays out of the composition tree and is ended by
// object_unref. Those that can fail return false and leave the region with size 0.

void memory_region_init_container(MemoryRegion* mr, Object* owner, std::string_view name, uint64_t size);

/// Null `ops` make a reservation, which refuses every access.
void memory_region_init_with_ops(MemoryRegion* mr, Object* owner, const MemoryRegionOps* ops, void* opaque,
                                 std::string_view name, uint64_t size);

void memory_region_init_as_alias(MemoryRegion* mr, Object* owner, std::string_view name, MemoryRegion* target,
                                 hwaddr offset, uint64_t size);

// The contents of these three are saved and migrated. Their owner is a device, or null.
bool memory_region_init_ram_migratable(MemoryRegion* mr, Object* owner, std::string_view name, uint64_t size,
                                       Error** errp);
bool memory_region_init_rom_migratable(MemoryRegion* mr, Object* owner, std::string_view name, uint64_t size,
                                       Error** errp);
bool memory_region_init_rom_device_migratable(MemoryRegion* mr, Object* owner, const MemoryRegionOps* ops, void* opaque,
                                              std::string_view name, uint64_t size, Error** errp);

// The contents of the rest are not, until vmstate_register_ram_region says so. `ram_flags` are those
// of ram_block.h.
bool memory_region_init_ram_nomigrate(MemoryRegion* mr, Object* owner, std::string_view name, uint64_t size,
                                      Error** errp);
bool memory_region_init_ram_flags_nomigrate(MemoryRegion* mr, Object* owner, std::string_view name, uint64_t size,
                                            uint32_t ram_flags, Error** errp);
bool memory_region_init_rom_nomigrate(MemoryRegion* mr, Object* owner, std::string_view name, uint64_t size,
                                      Error** errp);
bool memory_region_init_rom_device_nomigrate(MemoryRegion* mr, Object* owner, const MemoryRegionOps* ops, void* opaque,
                                             std::string_view name, uint64_t size, Error** errp);

using RAMResizeNotify = void (*)(const char* id, uint64_t length, void* host);
bool memory_region_init_ram_resizeable(MemoryRegion* mr, Object* owner, std::string_view name, uint64_t size,
                                       uint64_t max_size, RAMResizeNotify resized, Error** errp);
bool memory_region_init_ram_from_file(MemoryRegion* mr, Object* owner, std::string_view name, uint64_t size,
                                      uint64_t alignment, uint32_t ram_flags, const char* path, bool read_only,
                                      Error** errp);
/// Takes over `fd` on success only.
bool memory_region_init_ram_from_fd(MemoryRegion* mr, Object* owner, std::string_view name, uint64_t size,
                                    uint32_t ram_flags, int fd, uint64_t file_offset, Error** errp);
// `host` stays the caller's and must outlive the region.
void memory_region_init_ram_ptr(MemoryRegion* mr, Object* owner, std::string_view name, uint64_t size, void* host);
void memory_region_init_ram_device_ptr(MemoryRegion* mr, Object* owner, std::string_view name, uint64_t size,
                                       void* host);

// ---- Mapping and changing ----

/// Among siblings of equal priority, the one attached last is the one seen.
void memory_region_attach_subregion_prio(MemoryRegion* container, hwaddr offset, MemoryRegion* subregion,
                                         int32_t priority);
void memory_region_attach_subregion(MemoryRegion* container, hwaddr offset, MemoryRegion* subregion);
void memory_region_del_subregion(MemoryRegion* container, MemoryRegion* subregion);
/// For a region that a plain record owns rather than a device: takes it out of its container and out of the
/// object tree, which finalizes it, before the record is destroyed. Does nothing to a region never initialised.
void memory_region_release(MemoryRegion* mr);

void memory_region_move(MemoryRegion* mr, hwaddr addr);
void memory_region_change_size(MemoryRegion* mr, uint64_t size);
void memory_region_set_alias_offset(MemoryRegion* mr, hwaddr offset);
void memory_region_set_enabled_flag(MemoryRegion* mr, bool enabled);
void memory_region_set_read_only(MemoryRegion* mr, bool read_only);
void memory_region_set_nonvolatile_flag(MemoryRegion* mr, bool nonvolatile);
void memory_region_set_romd_mode(MemoryRegion* mr, bool romd);

/// Makes a write of `size` bytes (0: any) at `offset`, of `data` only if `match_data`, signal `notifier`.
void memory_region_insert_eventfd(MemoryRegion* mr, hwaddr offset, unsigned size, bool match_data, uint64_t data,
                                  EventNotifier* notifier);
void memory_region_del_eventfd(MemoryRegion* mr, hwaddr offset, unsigned size, bool match_data, uint64_t data,
                               EventNotifier* notifier);

// Ranges whose writes an accelerator may batch. None of ours does, so only listeners notice.
void memory_region_add_coalesced_range(MemoryRegion* mr, hwaddr offset, uint64_t size);
void memory_region_coalesce_whole(MemoryRegion* mr);
void memory_region_drop_coalescing(MemoryRegion* mr);
void memory_region_flush_coalesced_on_access(MemoryRegion* mr);
void memory_region_stop_flush_coalesced(MemoryRegion* mr);
/// Delivers batched MMIO writes. Nothing batches them in this system, so there is never anything to do.
inline void coalesced_mmio_flush() {}

// ---- Queries ----

/// Keep the region alive by way of its owner. Both accept null.
void memory_region_ref_owner(MemoryRegion* mr);
void memory_region_unref_owner(MemoryRegion* mr);

/// 2^64 reads as UINT64_MAX.
uint64_t memory_region_size(const MemoryRegion* mr);
const char* memory_region_get_name(const MemoryRegion* mr);
/// "ramd", "romd", "rom", "ram" or "i/o".
const char* memory_region_kind_label(const MemoryRegion* mr);

inline bool memory_region_is_mapped(const MemoryRegion* mr) { return mr->container || mr->mapped_via_alias > 0; }
inline bool memory_region_is_ram(const MemoryRegion* mr) { return mr->is_ram; }
inline bool memory_region_is_rom(const MemoryRegion* mr) { return mr->is_ram && mr->read_only; }
inline bool memory_region_is_romd(const MemoryRegion* mr) { return mr->is_rom_device && mr->romd; }
inline bool memory_region_is_device_ram(const MemoryRegion* mr) { return mr->is_ram_device; }
inline uint64_t memory_region_alignment(const MemoryRegion* mr) { return mr->alignment; }
bool memory_region_is_protected_ram(const MemoryRegion* mr);

/// Whether an access is a plain copy to or from host memory.
inline bool memory_access_is_direct(const MemoryRegion* mr, bool is_write) {
    const bool plain_ram = mr->is_ram && !mr->is_ram_device;
    return is_write ? plain_ram && !mr->read_only && !mr->is_rom_device : plain_ram || memory_region_is_romd(mr);
}

// ---- The RAM behind a region ----

/// The first byte, through any aliases. Whoever writes there calls memory_region_set_dirty.
uint8_t* memory_region_get_ram_ptr(MemoryRegion* mr);
/// RAM_ADDR_INVALID for a region without RAM.
ram_addr_t memory_region_ram_offset(const MemoryRegion* mr);
/// -1 for RAM that has no file.
int memory_region_backing_fd(MemoryRegion* mr);
/// The region whose RAM holds `host`, or null.
MemoryRegion* memory_region_from_host_ptr(const void* host, ram_addr_t* offset);

bool memory_region_ram_resize(MemoryRegion* mr, uint64_t size, Error** errp);
/// Writes a range back to the backing file; the second form only while the region is being logged.
void memory_region_msync_range(MemoryRegion* mr, hwaddr offset, uint64_t size);
void memory_region_writeback_range(MemoryRegion* mr, hwaddr offset, uint64_t size);

/// Marks a range that was written through the host pointer, for everyone who logs the region.
void memory_region_set_dirty(MemoryRegion* mr, hwaddr offset, uint64_t size);
/// After a ROM device has changed its own contents: also drops code translated from them.
void memory_region_flush_rom_device(MemoryRegion* mr, hwaddr offset, uint64_t size);

/// Names the region's RAM after its owner, which is a device or null, and includes it in migration.
void vmstate_register_ram_region(MemoryRegion* mr, Object* owner);
void vmstate_register_ram_region_global(MemoryRegion* mr);
void vmstate_unregister_ram_region(MemoryRegion* mr);

/// The roots of system_address_space and io_address_space.
MemoryRegion* get_system_memory_root();
MemoryRegion* get_system_io_root();

}  // namespace zova
