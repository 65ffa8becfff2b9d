// What the files of the memory model share: the address spaces, their listeners and the pending changes.
// Under the global lock.

#pragma once

#include <span>

#include "machine/memory/memory_listener.h"

namespace zova {

/// In the order of their set-up.
std::span<AddressSpace* const> address_space_list();
/// The listeners of all address spaces, by ascending priority.
std::span<MemoryListener* const> memory_listener_list();

/// These run a transaction whose outermost commit, if the change is `visible`, renders every flat view
/// anew or at least looks at the ioeventfds again.
void memory_topology_changed(bool visible = true);
void memory_ioeventfds_changed(bool visible);

// Call one slot of each listener that has filled it.

template <class Slot, class... Args>
void listeners_call_forward(std::span<MemoryListener* const> listeners, Slot MemoryListener::*slot,
                            const Args&... args) {
    for (MemoryListener* listener : listeners) {
        if (listener->*slot) {
            (listener->*slot)(listener, args...);
        }
    }
}

template <class Slot, class... Args>
void listeners_call_reverse(std::span<MemoryListener* const> listeners, Slot MemoryListener::*slot,
                            const Args&... args) {
    for (size_t i = listeners.size(); i-- > 0;) {
        listeners_call_forward(listeners.subspan(i, 1), slot, args...);
    }
}

/// Tells the space's listeners how `next` differs from its current view.
void address_space_topology_diff(AddressSpace* as, const FlatView& next);
void address_space_refresh_ioeventfds(AddressSpace* as);
/// Tells the space's listeners of the part of a coalesced range that `shown` makes visible.
void flat_range_coalesced_notify(const FlatRange& shown, AddressSpace* as, const AddressRange& coalesced, bool add);

/// What every initialiser does once the region is an object.
void memory_region_setup_common(MemoryRegion* mr, Object* owner, std::string_view name, uint64_t size);

}  // namespace zova
