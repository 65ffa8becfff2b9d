// RAM discard managers: owners of a RAM region of which only some parts are populated, such as
// virtio-mem. Whoever pins, dumps or migrates the region asks which. Under the global lock.

#pragma once

#include "base/util/callback.h"
#include "machine/memory/flatview.h"

namespace zova {

inline constexpr char TYPE_RAM_DISCARD_MANAGER[] = "zova:ram-discard-manager";

struct RamDiscardListener {
    /// Before a part is populated. Refuses with a negative errno.
    int (*notify_populate)(RamDiscardListener*, const MemoryRegionSection&) = nullptr;
    /// After a part has been discarded.
    void (*notify_discard)(RamDiscardListener*, const MemoryRegionSection&) = nullptr;
    /// Whether it may be told to discard what is discarded already.
    bool double_discard_supported = false;
    SectionCopy section;  ///< What it watches; the manager sets this.
};

/// A result other than 0 ends the replay.
using ReplayPopulated = Callback<int(const MemoryRegionSection&)>;
using ReplayDiscarded = Callback<void(const MemoryRegionSection&)>;

/// Every slot is required.
struct RamDiscardManagerClass : InterfaceClass {
    uint64_t (*get_min_granularity)(Object* manager, const MemoryRegion*) = nullptr;
    /// Whether all of the section is.
    bool (*is_populated)(Object* manager, const MemoryRegionSection&) = nullptr;
    int (*replay_populated)(Object* manager, const MemoryRegionSection&, ReplayPopulated) = nullptr;
    void (*replay_discarded)(Object* manager, const MemoryRegionSection&, ReplayDiscarded) = nullptr;
    void (*register_listener)(Object* manager, RamDiscardListener*, const MemoryRegionSection&) = nullptr;
    void (*unregister_listener)(Object* manager, RamDiscardListener*) = nullptr;
};

/// Null unless the region is mapped RAM that has one.
Object* memory_region_discard_manager(const MemoryRegion* mr);
/// A manager is attached before the region is mapped; null detaches it.
void memory_region_set_ram_discard_manager(MemoryRegion* mr, Object* manager);

uint64_t ram_discard_manager_get_min_granularity(Object* manager, const MemoryRegion* mr);
bool ram_discard_manager_is_populated(Object* manager, const MemoryRegionSection& section);
int ram_discard_manager_replay_populated(Object* manager, const MemoryRegionSection& section, ReplayPopulated replay);
void ram_discard_manager_replay_discarded(Object* manager, const MemoryRegionSection& section, ReplayDiscarded replay);
void ram_discard_manager_register_listener(Object* manager, RamDiscardListener* listener,
                                           const MemoryRegionSection& section);
void ram_discard_manager_unregister_listener(Object* manager, RamDiscardListener* listener);

}  // namespace zova
