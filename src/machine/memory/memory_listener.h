// Memory listeners: how a component that mirrors guest memory follows an address space.

#pragma once

#include "machine/memory/flatview.h"

namespace zova {

/// Derive from it or embed it, and fill the slots that matter. All of them run under the global lock.
/// A listener of low priority is the first to see a range appear and the last to see it go.
struct MemoryListener {
    using Event = void (*)(MemoryListener*);
    using SectionEvent = void (*)(MemoryListener*, const MemoryRegionSection&);
    using LogEvent = void (*)(MemoryListener*, const MemoryRegionSection&, int old_clients, int new_clients);
    using EventfdEvent = void (*)(MemoryListener*, const MemoryRegionSection&, bool match_data, uint64_t data,
                                  EventNotifier*);
    using CoalescedEvent = void (*)(MemoryListener*, const MemoryRegionSection&, hwaddr addr, hwaddr length);

    Event begin = nullptr;
    Event commit = nullptr;
    SectionEvent region_add = nullptr;
    SectionEvent region_del = nullptr;
    SectionEvent region_nop = nullptr;
    LogEvent log_start = nullptr;
    LogEvent log_stop = nullptr;
    SectionEvent log_sync = nullptr;  ///< Either this or `log_sync_global`.
    Event log_sync_global = nullptr;
    SectionEvent log_clear = nullptr;
    Event log_global_start = nullptr;
    Event log_global_stop = nullptr;
    Event log_global_after_sync = nullptr;
    EventfdEvent eventfd_add = nullptr;
    EventfdEvent eventfd_del = nullptr;
    CoalescedEvent coalesced_io_add = nullptr;
    CoalescedEvent coalesced_io_del = nullptr;

    unsigned priority = 0;
    const char* name = "";
    AddressSpace* address_space = nullptr;  ///< Set while registered.
};

/// Both replay the present topology to the listener. Removing one that is not registered does nothing.
void memory_listener_register(MemoryListener* listener, AddressSpace* as);
void memory_listener_remove(MemoryListener* listener);

}  // namespace zova
