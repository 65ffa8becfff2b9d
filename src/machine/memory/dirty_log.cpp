// Dirty logging of single regions and of all RAM.

#include "machine/memory/dirty_log.h"

#include <utility>

#include "base/trace/trace.h"
#include "base/util/host_memory.h"
#include "machine/memory/iommu.h"
#include "machine/memory/ram_block.h"
#include "machine/memory/topology.h"
#include "machine/runstate/runstate.h"

namespace zova {

// Decides which clients log writes to RAM, and moves dirty state between listeners, the RAM
// bitmaps and callers. Global tracking is a set of flags, one or more per user; listeners hear of
// it just when the set stops or starts being empty. Display logging is counted per region instead.
// A change in either is passed to memory_topology_changed, while syncs and clears walk the logged
// ranges of each listener's flat view.
constinit std::atomic<unsigned> global_dirty_tracking = 0;
constinit std::atomic<uint64_t> dirty_rate_dirty_pages = 0;

// Adds dirty pages to the RAM bitmaps and clears none. Each bit stands for one host page from
// `start`: with 4 KiB pages, bit 3 of word 1 is page 67, at `start` + 0x43000.
void ram_dirty_bitmap_import(const uint64_t* bitmap, ram_addr_t start, uint64_t pages) {
    const uint64_t page = zova_real_host_page_size();
    uint8_t clients = dirty_client_bit(DIRTY_MEMORY_VGA) | dirty_client_bit(DIRTY_MEMORY_CODE);
    if (global_dirty_tracking) {
        clients |= dirty_client_bit(DIRTY_MEMORY_MIGRATION);
    }
    // Rounds up to whole words: 70 pages take two, and the check on `index` drops bits 6 and up of
    // the second.
    for (uint64_t word = 0; word < (pages + 63) / 64; word++) {
        // The bitmap is little-endian, and so is the host.
        for (uint64_t bits = bitmap[word]; bits; bits &= bits - 1) {
            const uint64_t index = word * 64 + uint64_t(__builtin_ctzll(bits));
            if (index >= pages) {
                break;
            }
            const ram_addr_t addr = start + index * page;
            // Must come before the bits are set, since afterwards the page would no longer look
            // clean to the code client and the hook would not be called.
            if (ram_dirty_range_has_clean(addr, page, dirty_client_bit(DIRTY_MEMORY_CODE)) &&
                translated_code_hooks.invalidate_ram_range) {
                translated_code_hooks.invalidate_ram_range(addr, addr + page);
            }
            ram_dirty_range_set(addr, page, clients);
        }
    }
}

namespace {

ZOVA_TRACE_EVENT(memory_region_sync_dirty, "mr '%s' listener '%s' synced (global=%d)");
ZOVA_TRACE_EVENT(global_dirty_changed, "bitmask 0x%x");

/// Stops that were asked for while the machine was not running, and what waits for it to run.
constinit unsigned postponed_stop_flags = 0;
// Non-null exactly while a stop is postponed, so it also serves as the flag for that.
constinit VMStateChangeEntry* vmstate_change = nullptr;

bool valid_flags(unsigned flags) { return flags && !(flags & ~GLOBAL_DIRTY_MASK); }

// Every flag given must be set at this point. While another user's flag remains, the bits are
// cleared and listeners are not told.
void memory_global_dirty_log_do_stop(unsigned flags) {
    assert(valid_flags(flags) && (global_dirty_tracking & flags) == flags);
    global_dirty_tracking &= ~flags;
    trace_global_dirty_changed(global_dirty_tracking);
    if (!global_dirty_tracking) {
        // Mirrors the start, which tells the listeners first and changes the topology second.
        memory_topology_changed();
        listeners_call_reverse(memory_listener_list(), &MemoryListener::log_global_stop);
    }
}

void memory_global_dirty_log_stop_postponed_run() {
    // May be empty, if a new start has withdrawn every postponed flag; the stop itself would
    // assert on that. The handler has to go either way.
    if (const unsigned flags = std::exchange(postponed_stop_flags, 0)) {
        memory_global_dirty_log_do_stop(flags);
    }
    vm_state_change_handler_remove(std::exchange(vmstate_change, nullptr));
}

void memory_dirty_log_vm_state_hook(bool running, RunState) {
    if (running) {
        memory_global_dirty_log_stop_postponed_run();
    }
}

/// Visits the logged ranges of the listener's address space: those that show `mr`, or with null all.
template <class Visit>
void for_each_logged_section(const MemoryListener* listener, const MemoryRegion* mr, Visit visit) {
    // The reference keeps the ranges valid through all visits, even if the space moves on to a new
    // view.
    const Ref<FlatView> view = address_space_hold_flatview(listener->address_space);
    for (const FlatRange& range : view->ranges) {
        if (range.dirty_log_mask && (!mr || range.mr == mr)) {
            visit(range.section(view.get()));
        }
    }
}

}  // namespace

uint8_t memory_region_dirty_log_mask(MemoryRegion* mr) {
    uint8_t clients = mr->dirty_log_mask;
    const RAMBlock* block = mr->ram_block;
    // An IOMMU region is logged for migration even without a RAM block; other regions need a
    // migratable one.
    if (global_dirty_tracking && ((block && ram_block_is_migratable(block)) || memory_region_is_iommu(mr))) {
        clients |= dirty_client_bit(DIRTY_MEMORY_MIGRATION);
    }
    if (block && translated_code_hooks.invalidate_ram_range) {
        clients |= dirty_client_bit(DIRTY_MEMORY_CODE);
    }
    return clients;
}

bool memory_region_logging_client(MemoryRegion* mr, DirtyClient client) {
    return memory_region_dirty_log_mask(mr) & dirty_client_bit(client);
}

// Counts users, so calls with `log` true and false must pair up. With two users, the first to
// leave brings the count to 1, the mask stays the same and the topology is left alone.
void memory_region_set_log(MemoryRegion* mr, bool log, DirtyClient client) {
    assert(client == DIRTY_MEMORY_VGA);
    mr->display_log_users += log ? 1 : -1;
    const uint8_t clients = mr->display_log_users ? dirty_client_bit(client) : 0;
    if (std::exchange(mr->dirty_log_mask, clients) != clients) {
        memory_topology_changed(mr->enabled);
    }
}

// Clears the bitmap alone and does not sync the listeners first, unlike the snapshot below.
void memory_region_reset_dirty(MemoryRegion* mr, hwaddr offset, hwaddr size, DirtyClient client) {
    assert(mr->ram_block);
    dirty_range_test_and_clear(memory_region_ram_offset(mr) + offset, size, client);
}

DirtySnapshot memory_region_snapshot_and_clear_dirty(MemoryRegion* mr, hwaddr offset, hwaddr size, DirtyClient client) {
    assert(mr->ram_block);
    // Listeners may hold dirty pages that the bitmap lacks, so they hand these over before it is
    // copied and cleared.
    memory_region_sync_dirty(mr);
    DirtySnapshot snapshot = cpu_physical_memory_snapshot_and_clear_dirty(mr, offset, size, client);
    memory_global_after_dirty_log_sync_all();
    return snapshot;
}

bool memory_region_snapshot_get_dirty(MemoryRegion* mr, const DirtySnapshot& snapshot, hwaddr offset, hwaddr size) {
    assert(mr->ram_block);
    return cpu_physical_memory_snapshot_get_dirty(snapshot, memory_region_ram_offset(mr) + offset, size);
}

// A listener with `log_sync` is asked once per logged range that shows `mr`. One with just
// `log_sync_global` syncs everything, even when a single region was asked for.
void memory_region_sync_dirty(MemoryRegion* mr) {
    for (MemoryListener* listener : memory_listener_list()) {
        if (listener->log_sync) {
            for_each_logged_section(listener, mr, [&](const auto& section) { listener->log_sync(listener, section); });
        } else if (listener->log_sync_global) {
            listener->log_sync_global(listener);
        } else {
            continue;
        }
        trace_memory_region_sync_dirty(mr ? mr->name.c_str() : "(all)", listener->name, !listener->log_sync);
    }
}

void memory_global_dirty_log_sync_all() { memory_region_sync_dirty(nullptr); }

void memory_global_after_dirty_log_sync_all() {
    // A listener may wait for a vCPU, which lets go of the global lock, and the list can change meanwhile.
    for (size_t i = 0; i < memory_listener_list().size(); i++) {
        if (MemoryListener* listener = memory_listener_list()[i]; listener->log_global_after_sync) {
            listener->log_global_after_sync(listener);
        }
    }
}

void memory_region_log_clear_range(MemoryRegion* mr, hwaddr offset, hwaddr length) {
    for (MemoryListener* listener : memory_listener_list()) {
        if (!listener->log_clear) {
            continue;
        }
        // Takes the section by value, as it is cut down to the requested part. For a section at
        // 0x80000 showing 0x4000 bytes from region offset 0x4000, clearing 0x4000 bytes from
        // 0x6000 leaves 0x2000 bytes at 0x82000.
        for_each_logged_section(listener, mr, [&](MemoryRegionSection section) {
            const AddressRange part =
                AddressRange{section.offset_within_region, section.size}.intersection({offset, length});
            if (part.size > 0) {
                // Uses the old region offset, so it has to precede the next line.
                section.offset_within_address_space += part.start - section.offset_within_region;
                section.offset_within_region = part.start;
                section.size = part.size;
                listener->log_clear(listener, section);
            }
        });
    }
}

void memory_global_dirty_log_start(unsigned flags) {
    assert(valid_flags(flags));
    // Settles a postponed stop first. If flags A and B wait to be stopped and A is started again,
    // A is withdrawn and B stops now; A was never cleared, so the listeners see neither a stop nor
    // a start.
    if (vmstate_change) {
        postponed_stop_flags &= ~flags;
        memory_global_dirty_log_stop_postponed_run();
    }

    const unsigned before = global_dirty_tracking.fetch_or(flags);
    if (flags & ~before) {
        trace_global_dirty_changed(global_dirty_tracking);
    }
    // Just the step from no flags to some reaches the listeners; a further user merely adds its
    // bit.
    if (!before) {
        listeners_call_forward(memory_listener_list(), &MemoryListener::log_global_start);
        memory_topology_changed();
    }
}

void memory_global_dirty_log_stop(unsigned flags) {
    if (runstate_running()) {
        memory_global_dirty_log_do_stop(flags);
        return;
    }
    // Tracking stays on until the machine runs or a new start comes. Further stops add their flags
    // and share the one handler.
    postponed_stop_flags |= flags;
    if (!vmstate_change) {
        vmstate_change = vm_state_change_handler_add(memory_dirty_log_vm_state_hook);
    }
}

}  // namespace zova
