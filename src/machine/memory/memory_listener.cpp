// Registering memory listeners, and telling them how one flat view differs from the next.

#include "machine/memory/memory_listener.h"

#include <algorithm>

#include "base/util/never_destroyed.h"
#include "machine/memory/dirty_log.h"
#include "machine/memory/topology.h"

namespace zova {
namespace {

constinit NeverDestroyed<std::vector<MemoryListener*>> all_listeners;

void insert_by_priority(std::vector<MemoryListener*>& listeners, MemoryListener* listener) {
    listeners.insert(std::ranges::upper_bound(listeners, listener->priority, {}, &MemoryListener::priority), listener);
}

template <class Slot, class... Args>
void call(MemoryListener* listener, Slot MemoryListener::*slot, const Args&... args) {
    listeners_call_forward({&listener, 1}, slot, args...);
}

/// A change of the dirty-log clients alone leaves a range the same range.
bool flat_range_matches(const FlatRange& a, const FlatRange& b) {
    return a.mr == b.mr && a.range == b.range && a.region_offset == b.region_offset && a.romd == b.romd &&
           a.read_only == b.read_only && a.nonvolatile == b.nonvolatile;
}

/// The range of `view` that matches, or null.
const FlatRange* find_match(const FlatView& view, const FlatRange& range) {
    auto start_of = [](const FlatRange& other) { return other.range.start; };
    auto found = std::ranges::lower_bound(view.ranges, range.range.start, {}, start_of);
    return found != view.ranges.end() && flat_range_matches(*found, range) ? &*found : nullptr;
}

void notify_coalesced(AddressSpace* as, const FlatRange& range, bool add) {
    for (const AddressRange& coalesced : range.mr->coalesced_ranges) {
        flat_range_coalesced_notify(range, as, coalesced, add);
    }
}

void notify_kept(AddressSpace* as, const MemoryRegionSection& section, int old_clients, int new_clients) {
    listeners_call_forward(as->listeners, &MemoryListener::region_nop, section);
    if (new_clients & ~old_clients) {
        listeners_call_forward(as->listeners, &MemoryListener::log_start, section, old_clients, new_clients);
    }
    if (old_clients & ~new_clients) {
        listeners_call_reverse(as->listeners, &MemoryListener::log_stop, section, old_clients, new_clients);
    }
}

}  // namespace

std::span<MemoryListener* const> memory_listener_list() { return *all_listeners; }

void address_space_topology_diff(AddressSpace* as, const FlatView& next) {
    if (as->listeners.empty()) {
        return;
    }
    FlatView* current = address_space_to_flatview(as);

    // All removals come before any addition, so that a listener never holds two ranges that overlap.
    for (const FlatRange& range : current->ranges) {
        if (!find_match(next, range)) {
            notify_coalesced(as, range, false);
            listeners_call_reverse(as->listeners, &MemoryListener::region_del, range.section(current));
        }
    }
    for (const FlatRange& range : next.ranges) {
        if (const FlatRange* before = find_match(*current, range)) {
            notify_kept(as, range.section(current), before->dirty_log_mask, range.dirty_log_mask);
        } else {
            listeners_call_forward(as->listeners, &MemoryListener::region_add, range.section(current));
            notify_coalesced(as, range, true);
        }
    }
}

void memory_listener_register(MemoryListener* listener, AddressSpace* as) {
    assert(!(listener->log_sync && listener->log_sync_global));
    listener->address_space = as;
    insert_by_priority(*all_listeners, listener);
    insert_by_priority(as->listeners, listener);

    call(listener, &MemoryListener::begin);
    if (global_dirty_tracking) {
        call(listener, &MemoryListener::log_global_start);
    }
    const Ref<FlatView> view = address_space_hold_flatview(as);
    for (const FlatRange& range : view->ranges) {
        const MemoryRegionSection section = range.section(view.get());
        call(listener, &MemoryListener::region_add, section);
        if (range.dirty_log_mask) {
            call(listener, &MemoryListener::log_start, section, 0, range.dirty_log_mask);
        }
    }
    call(listener, &MemoryListener::commit);
}

void memory_listener_remove(MemoryListener* listener) {
    AddressSpace* as = listener->address_space;
    if (!as) {
        return;
    }

    call(listener, &MemoryListener::begin);
    const Ref<FlatView> view = address_space_hold_flatview(as);
    for (const FlatRange& range : view->ranges) {
        const MemoryRegionSection section = range.section(view.get());
        if (range.dirty_log_mask) {
            call(listener, &MemoryListener::log_stop, section, range.dirty_log_mask, 0);
        }
        call(listener, &MemoryListener::region_del, section);
    }
    call(listener, &MemoryListener::commit);

    std::erase(*all_listeners, listener);
    std::erase(as->listeners, listener);
    listener->address_space = nullptr;
}

}  // namespace zova
