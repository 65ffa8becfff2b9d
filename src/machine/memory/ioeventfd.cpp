// Ioeventfds and coalesced ranges: what regions keep of them, and what listeners hear.

#include <algorithm>
#include <tuple>
#include <utility>

#include "machine/memory/mmio.h"
#include "machine/memory/topology.h"

namespace zova {
namespace {

// Defines both order and equality of entries. `data` counts only when `match_data` is set, so two
// entries that differ merely in unused data are equal. The notifier is compared as an integer
// because `<` on unrelated pointers has no specified order.
auto sort_key(const RegionIoeventfd& entry) {
    return std::tuple(entry.range.start, entry.range.size, entry.match_data, entry.match_data ? entry.data : 0,
                      reinterpret_cast<uintptr_t>(entry.notifier));
}

bool ioeventfd_sorts_before(const RegionIoeventfd& a, const RegionIoeventfd& b) { return sort_key(a) < sort_key(b); }

// Looser than equality: a size of 0 on either side matches any entry at the same start, whatever
// its data or notifier. Otherwise the whole key must agree.
bool ioeventfd_matches(const RegionIoeventfd& a, const RegionIoeventfd& b) {
    return a.range.start == b.range.start && (a.range.size == 0 || b.range.size == 0 || sort_key(a) == sort_key(b));
}

// Insertion and removal both build their entry here, so the stored data and the data searched for
// are adjusted in the same way. Size 0 has no access width to swap over, so its data stays as
// given.
RegionIoeventfd make_ioeventfd(const MemoryRegion* mr, hwaddr offset, unsigned size, bool match_data, uint64_t data,
                               EventNotifier* notifier) {
    return {{offset, size}, match_data, size ? adjust_endianness(mr, data, size_memop(size)) : data, notifier};
}

/// A range of a region, moved to where `shown` puts that region in its address space.
AddressRange in_address_space(const AddressRange& range, const FlatRange& shown) {
    // If offset 0x100 of the region is shown at 0x1000, the distance is 0xf00, and an entry at
    // 0x110 lands at 0x1010. One at 0x80 lands at 0xf80, before the visible range, which is why
    // callers test for an intersection afterwards.
    return range.shifted(shown.range.start - shown.region_offset);
}

std::vector<RegionIoeventfd> visible_ioeventfds(const FlatView& view) {
    std::vector<RegionIoeventfd> visible;
    for (const FlatRange& shown : view.ranges) {
        // Copied on purpose: the entry is moved to its address below, while the region's own list
        // must stay in region offsets.
        for (RegionIoeventfd entry : shown.mr->ioeventfds) {
            entry.range = in_address_space(entry.range, shown);
            // An entry of size 0 still counts when its start lies in the range, because the test
            // also asks whether the range contains that start.
            if (shown.range.intersects(entry.range)) {
                visible.push_back(entry);
            }
        }
    }
    return visible;
}

// Leaves the region null; listeners get the place, the size and the view.
MemoryRegionSection section_of(const RegionIoeventfd& entry, FlatView* view) {
    return {
        .size = entry.range.size, .fv = view, .offset_within_address_space = static_cast<hwaddr>(entry.range.start)};
}

// A region can be shown several times, in one space or in many, and listeners are told about each
// visible piece. The reference keeps the view alive while its ranges are walked.
void memory_region_coalesced_notify_all(const MemoryRegion* mr, const AddressRange& coalesced, bool add) {
    for (AddressSpace* as : address_space_list()) {
        const Ref<FlatView> view = address_space_hold_flatview(as);
        for (const FlatRange& shown : view->ranges) {
            if (shown.mr == mr) {
                flat_range_coalesced_notify(shown, as, coalesced, add);
            }
        }
    }
}

}  // namespace

void memory_region_insert_eventfd(MemoryRegion* mr, hwaddr offset, unsigned size, bool match_data, uint64_t data,
                                  EventNotifier* notifier) {
    const RegionIoeventfd entry = make_ioeventfd(mr, offset, size, match_data, data, notifier);
    // Keeps the list in sort order, which address_space_refresh_ioeventfds builds on when it
    // compares lists. Equal entries are allowed, and a new one goes after them.
    mr->ioeventfds.insert(std::ranges::upper_bound(mr->ioeventfds, entry, ioeventfd_sorts_before), entry);
    memory_ioeventfds_changed(mr->enabled);
}

void memory_region_del_eventfd(MemoryRegion* mr, hwaddr offset, unsigned size, bool match_data, uint64_t data,
                               EventNotifier* notifier) {
    const RegionIoeventfd entry = make_ioeventfd(mr, offset, size, match_data, data, notifier);
    auto found =
        std::ranges::find_if(mr->ioeventfds, [&](const auto& other) { return ioeventfd_matches(entry, other); });
    // Removing an entry that was not added is a caller's error; erasing at the end iterator would
    // be undefined.
    assert(found != mr->ioeventfds.end());
    mr->ioeventfds.erase(found);
    memory_ioeventfds_changed(mr->enabled);
}

// Merges the old and new lists in step and reports only the differences. From {A, B} to {B, C}, A
// is deleted, B is passed over without a call, and C is added. Both lists have to follow
// sort_key's order for this to pair up equal entries.
void address_space_refresh_ioeventfds(AddressSpace* as) {
    const Ref<FlatView> view = address_space_hold_flatview(as);
    std::vector<RegionIoeventfd> visible = visible_ioeventfds(*view);

    auto before = as->ioeventfds.begin();
    auto after = visible.begin();
    while (before != as->ioeventfds.end() || after != visible.end()) {
        // Either the new list has run out or the old entry sorts first, so the old entry has no
        // counterpart.
        if (after == visible.end() || (before != as->ioeventfds.end() && ioeventfd_sorts_before(*before, *after))) {
            listeners_call_forward(as->listeners, &MemoryListener::eventfd_del, section_of(*before, view.get()),
                                   before->match_data, before->data, before->notifier);
            ++before;
        } else if (before == as->ioeventfds.end() || ioeventfd_sorts_before(*after, *before)) {
            listeners_call_reverse(as->listeners, &MemoryListener::eventfd_add, section_of(*after, view.get()),
                                   after->match_data, after->data, after->notifier);
            ++after;
        } else {
            ++before;
            ++after;
        }
    }
    // Replaced only at the end, as the loop still reads the old list; it becomes the baseline for
    // the next refresh.
    as->ioeventfds = std::move(visible);
}

void flat_range_coalesced_notify(const FlatRange& shown, AddressSpace* as, const AddressRange& coalesced, bool add) {
    const AddressRange placed = in_address_space(coalesced, shown);
    if (!placed.intersects(shown.range)) {
        return;
    }
    // Listeners hear only the part that can be seen. A range placed at 0x1000 with size 0x100, in
    // a piece that starts at 0x1080, is reported as 0x1080 with size 0x80.
    const AddressRange visible = placed.intersection(shown.range);
    const MemoryRegionSection section = shown.section(address_space_to_flatview(as));
    if (add) {
        listeners_call_forward(as->listeners, &MemoryListener::coalesced_io_add, section, visible.start, visible.size);
    } else {
        listeners_call_reverse(as->listeners, &MemoryListener::coalesced_io_del, section, visible.start, visible.size);
    }
}

void memory_region_add_coalesced_range(MemoryRegion* mr, hwaddr offset, uint64_t size) {
    mr->coalesced_ranges.push_back({offset, size});
    memory_region_coalesced_notify_all(mr, mr->coalesced_ranges.back(), true);
    mr->flush_coalesced = true;
}

void memory_region_coalesce_whole(MemoryRegion* mr) {
    // The range is added with a 64-bit size, which cannot express a region that fills the whole
    // space of 2^64 bytes.
    assert(mr->size < ADDRESS_SPACE_SIZE);
    memory_region_drop_coalescing(mr);
    memory_region_add_coalesced_range(mr, 0, memory_region_size(mr));
}

void memory_region_drop_coalescing(MemoryRegion* mr) {
    // The list is emptied before any listener is called, so the region no longer claims these
    // ranges while they are withdrawn. With no ranges the loop does not run, and a flag set by
    // memory_region_flush_coalesced_on_access stays.
    for (const AddressRange& coalesced : std::exchange(mr->coalesced_ranges, {})) {
        mr->flush_coalesced = false;
        memory_region_coalesced_notify_all(mr, coalesced, false);
    }
}

void memory_region_flush_coalesced_on_access(MemoryRegion* mr) { mr->flush_coalesced = true; }

// Clears the flag only if no coalesced range is left, since those ranges need the flush
// themselves.
void memory_region_stop_flush_coalesced(MemoryRegion* mr) { mr->flush_coalesced &= !mr->coalesced_ranges.empty(); }

}  // namespace zova
