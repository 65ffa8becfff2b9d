// The interface of RAM discard managers.

#include "machine/memory/ram_discard_manager.h"

namespace zova {
namespace {

const InterfaceRegistration<RamDiscardManagerClass> ram_discard_manager_type{TYPE_RAM_DISCARD_MANAGER};

template <auto Slot, class... Args>
auto call_slot(Object* manager, const Args&... args) {
    const auto slot = ClassOf<RamDiscardManagerClass>{TYPE_RAM_DISCARD_MANAGER}(manager)->*Slot;
    assert(slot);
    return slot(manager, args...);
}

}  // namespace

Object* memory_region_discard_manager(const MemoryRegion* mr) {
    return mr->is_ram && memory_region_is_mapped(mr) ? mr->rdm : nullptr;
}

void memory_region_set_ram_discard_manager(MemoryRegion* mr, Object* manager) {
    assert(mr->is_ram);
    assert(!manager || (!mr->rdm && !memory_region_is_mapped(mr)));
    mr->rdm = manager;
}

uint64_t ram_discard_manager_get_min_granularity(Object* manager, const MemoryRegion* mr) {
    return call_slot<&RamDiscardManagerClass::get_min_granularity>(manager, mr);
}

bool ram_discard_manager_is_populated(Object* manager, const MemoryRegionSection& section) {
    return call_slot<&RamDiscardManagerClass::is_populated>(manager, section);
}

int ram_discard_manager_replay_populated(Object* manager, const MemoryRegionSection& section, ReplayPopulated replay) {
    return call_slot<&RamDiscardManagerClass::replay_populated>(manager, section, replay);
}

void ram_discard_manager_replay_discarded(Object* manager, const MemoryRegionSection& section, ReplayDiscarded replay) {
    call_slot<&RamDiscardManagerClass::replay_discarded>(manager, section, replay);
}

void ram_discard_manager_register_listener(Object* manager, RamDiscardListener* listener,
                                           const MemoryRegionSection& section) {
    call_slot<&RamDiscardManagerClass::register_listener>(manager, listener, section);
}

void ram_discard_manager_unregister_listener(Object* manager, RamDiscardListener* listener) {
    call_slot<&RamDiscardManagerClass::unregister_listener>(manager, listener);
}

}  // namespace zova
