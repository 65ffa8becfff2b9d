// Rendering a region tree into a flat view, the view's lifetime, and finding sections in one.

#include "machine/memory/flatview.h"

#include <algorithm>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/trace/trace.h"
#include "machine/memory/dirty_log.h"
#include "machine/memory/dispatch.h"
#include "machine/memory/topology.h"

namespace zova {
namespace {

// Flattens a tree of overlapping regions into ascending ranges that don't overlap, each showing
// the one region visible there. Building a view renders the tree, merges neighbouring ranges,
// takes references on the owners and then builds the page map from the result. Views are counted:
// a reader finds the current one under RCU and tries to take a reference, and the view is deleted
// only after a grace period once the last one is dropped. Section lookups climb from a region to
// the root of its address space and search that space's ranges.
ZOVA_TRACE_EVENT(flatview_new, "%p (root %p)");
ZOVA_TRACE_EVENT(flatview_destroy, "%p (root %p)");
ZOVA_TRACE_EVENT(flatview_destroy_rcu, "%p (root %p)");

/// What a region inherits from the path that leads to it.
struct RenderContext {
    Int128 base = 0;  ///< The address of offset 0 of its container.
    AddressRange clip{0, ADDRESS_SPACE_SIZE};
    bool read_only = false;
    bool nonvolatile = false;
};

template <class Ranges>
auto first_range_ending_after(Ranges& ranges, Int128 address) {
    // A binary search, which needs the ranges sorted and free of overlap. A range that ends
    // exactly at `address` doesn't contain it and is passed over.
    return std::ranges::partition_point(ranges, [&](const FlatRange& other) { return other.range.end() <= address; });
}

/// Shows a terminal region wherever, within the clip, nothing has been rendered yet.
void fill_gaps(std::vector<FlatRange>& ranges, MemoryRegion* mr, const RenderContext& context) {
    const uint8_t dirty_log_mask = memory_region_dirty_log_mask(mr);
    const Int128 end = context.clip.end();
    Int128 cursor = context.clip.start;

    // With a clip of 0 to 0x3000 and 0x1000 to 0x2000 already taken, this adds 0 to 0x1000, steps
    // over the taken range and adds 0x2000 to 0x3000. Past the last range the gap is never empty,
    // so something is inserted before `next` is advanced.
    for (auto next = first_range_ending_after(ranges, cursor); cursor < end; cursor = next++->range.end()) {
        const Int128 gap_end = next == ranges.end() ? end : std::min(end, next->range.start);
        if (cursor < gap_end) {
            // Inserting invalidates iterators, so `next` is taken anew; it then points to the new
            // range, and the loop step moves beyond it.
            next = ranges.insert(next, {
                                           .mr = mr,
                                           .region_offset = static_cast<hwaddr>(cursor - context.base),
                                           .range = {cursor, gap_end - cursor},
                                           .dirty_log_mask = dirty_log_mask,
                                           .romd = mr->romd,
                                           .read_only = context.read_only,
                                           .nonvolatile = context.nonvolatile,
                                       });
        }
    }
}

/// Whatever is in `ranges` already obscures the region.
void flatview_render_region(std::vector<FlatRange>& ranges, MemoryRegion* mr, RenderContext context) {
    context.base += mr->addr;
    // Passed down by value: a read-only container makes everything below it read-only, without
    // affecting its siblings.
    context.read_only |= mr->read_only;
    context.nonvolatile |= mr->nonvolatile;
    const AddressRange extent{context.base, mr->size};
    // A disabled region hides its whole subtree, not just itself.
    if (!mr->enabled || !extent.intersects(context.clip)) {
        return;
    }
    context.clip = extent.intersection(context.clip);

    if (mr->alias) {
        // Places the target so that its offset `alias_offset` falls on the alias's start. The
        // target's own address is taken off because the call adds it again. For an alias at
        // 0x8000, a target address of 0x100 and an offset of 0x1000, the base is 0x6f00, and the
        // target begins at 0x7000. The base may be negative.
        context.base -= Int128{mr->alias->addr} + mr->alias_offset;
        flatview_render_region(ranges, mr->alias, context);
        return;
    }
    // Subregions earlier in the list win over later ones, and the region itself comes last,
    // showing only where none of them does.
    for (MemoryRegion* subregion : mr->subregions) {
        flatview_render_region(ranges, subregion, context);
    }
    if (mr->is_terminal) {
        fill_gaps(ranges, mr, context);
    }
}

// The region offsets must run on as well as the addresses, or offsets in the second part would be
// wrong after merging.
bool can_merge(const FlatRange& first, const FlatRange& second) {
    return first.range.end() == second.range.start && first.mr == second.mr &&
           first.region_offset + first.range.size == second.region_offset &&
           first.dirty_log_mask == second.dirty_log_mask && first.romd == second.romd &&
           first.read_only == second.read_only && first.nonvolatile == second.nonvolatile;
}

std::vector<FlatRange> flatview_merge_adjacent(const std::vector<FlatRange>& ranges) {
    std::vector<FlatRange> merged;
    for (const FlatRange& next : ranges) {
        // Compares with the merged range, so a whole chain of neighbours collapses into one. Two
        // aliases side by side that show consecutive parts of the same RAM are such a case.
        if (!merged.empty() && can_merge(merged.back(), next)) {
            merged.back().range.size += next.range.size;
        } else {
            merged.push_back(next);
        }
    }
    return merged;
}

}  // namespace

MemoryRegionSection FlatRange::section(FlatView* view) const {
    return {
        .size = range.size,
        .mr = mr,
        .fv = view,
        .offset_within_region = region_offset,
        .offset_within_address_space = static_cast<hwaddr>(range.start),
        .read_only = read_only,
        .nonvolatile = nonvolatile,
    };
}

FlatView::FlatView(MemoryRegion* render_root) : root(render_root) {
    trace_flatview_new(this, root);
    // Without a root the view has no ranges, and its dispatch answers every lookup with the
    // unassigned section.
    if (root) {
        flatview_render_region(ranges, root, {});
        ranges = flatview_merge_adjacent(ranges);
    }
    // Released in this order: the ranges' owners, then the root's.
    for (const FlatRange& range : ranges) {
        owners_.emplace_back(range.mr->owner);
    }
    if (root) {
        owners_.emplace_back(root->owner);
    }
    // Comes last because the dispatch reads the finished ranges.
    dispatch = std::make_unique<AddressSpaceDispatch>(this);
}

// Runs in the reclaim thread that has no big lock, unless the view never was published: an owner whose last
// reference this is has that dropped under the big lock, after another grace period.
FlatView::~FlatView() {
    trace_flatview_destroy(this, root);
    const bool big_lock = zova_mutex_iothread_locked();
    for (Ref<Object>& held : owners_) {
        // Takes the reference out of the holder, which would otherwise drop it by itself
        // regardless of the lock.
        Object* owner = held.release();
        if (big_lock) {
            object_unref(owner);
        } else if (!object_unref_unless_last(owner)) {
            // The owner is captured by value, since the view is gone by the time the callback
            // runs.
            call_rcu([owner] { object_unref(owner); });
        }
    }
}

bool flatview_try_ref(FlatView* view) {
    uint32_t count = view->refcount.load(std::memory_order_relaxed);
    // A count of zero is final and is never raised again. A failed exchange reloads `count`, so
    // the zero test is repeated with the current value.
    while (count != 0 && !view->refcount.compare_exchange_weak(count, count + 1)) {
    }
    return count != 0;
}

void ref_acquire(FlatView* view) {
    // For callers who know that the view still has a reference; a view on its way out fails the
    // assertion.
    const bool alive = flatview_try_ref(view);
    assert(alive);
}

void flatview_unref(FlatView* view) {
    // fetch_sub returns the count from before, so 1 means that this was the last reference.
    if (view->refcount.fetch_sub(1) == 1) {
        trace_flatview_destroy_rcu(view, view->root);
        assert(view->root);
        // Deletion is deferred because a reader may have loaded the pointer already and be about
        // to try the count.
        rcu_delete_unlocked(view);
    }
}

Ref<FlatView> address_space_hold_flatview(const AddressSpace* as) {
    // Keeps the view's memory valid between loading the pointer and trying its count.
    RcuReadGuard rcu;
    FlatView* view;
    // A view without references has just been replaced.
    do {
        view = address_space_to_flatview(as);
    } while (!flatview_try_ref(view));
    // flatview_try_ref has counted this reference already, so it is adopted rather than counted
    // again.
    return Ref<FlatView>::adopt(view);
}

MemoryRegion* memory_region_render_root(MemoryRegion* mr) {
    if (!mr->enabled) {
        return nullptr;
    }
    // What the region adds to the path must not be lost by starting below it.
    if (mr->is_terminal || mr->read_only || mr->nonvolatile) {
        return mr;
    }
    if (mr->alias) {
        // The alias must show its target from offset 0 to the end. An alias that starts at offset
        // 0x1000, or is smaller than its target, stays the root itself.
        const bool whole = mr->alias_offset == 0 && mr->size >= mr->alias->size;
        return whole ? memory_region_render_root(mr->alias) : mr;
    }

    const auto enabled = std::ranges::count_if(mr->subregions, &MemoryRegion::enabled);
    if (enabled != 1) {
        // With several enabled children their container is still needed; with none there is
        // nothing to show.
        return enabled ? mr : nullptr;
    }
    MemoryRegion* only = *std::ranges::find_if(mr->subregions, &MemoryRegion::enabled);
    // The descent goes on only if the child sits at offset 0 and its container cuts nothing off.
    return only->addr == 0 && mr->size >= only->size ? memory_region_render_root(only) : mr;
}

MemoryRegionSection memory_region_find_section_rcu(MemoryRegion* mr, hwaddr offset, uint64_t size) {
    MemoryRegion* root = mr;
    // Adds up the addresses on the way to the root, the root's own included. Offset 0x10 in a
    // region at 0x200 of a container at 0x1000, under a root at 0, becomes 0x1210.
    for (offset += root->addr; root->container; offset += root->addr) {
        root = root->container;
    }
    const auto spaces = address_space_list();
    const auto as = std::ranges::find(spaces, root, &AddressSpace::root);
    if (as == spaces.end()) {
        return {};
    }

    FlatView* view = address_space_to_flatview(*as);
    const AddressRange wanted{offset, size};
    const auto found = first_range_ending_after(view->ranges, wanted.start);
    // The range found ends after the wanted start, but it may begin only beyond the wanted end,
    // which means no overlap.
    if (found == view->ranges.end() || found->range.start >= wanted.end()) {
        return {};
    }
    FlatRange piece = *found;
    // Only the first overlapping range is returned, cut to what was asked for. If 0x1800 to 0x2800
    // is wanted from a range of 0x1000 to 0x3000 with region offset 0x100, the piece runs from
    // 0x1800 to 0x2800 with region offset 0x900.
    piece.range = wanted.intersection(found->range);
    piece.region_offset += piece.range.start - found->range.start;
    return piece.section(view);
}

MemoryRegionSection memory_region_find_section(MemoryRegion* mr, hwaddr offset, uint64_t size) {
    RcuReadGuard rcu;
    const MemoryRegionSection section = memory_region_find_section_rcu(mr, offset, size);
    // Taken before the RCU section ends, while the view can't be freed and still holds its owners.
    // The view itself gets no reference, so `fv` is not kept alive for the caller.
    memory_region_ref_owner(section.mr);
    return section;
}

bool memory_region_has_child_at(MemoryRegion* container, hwaddr offset) {
    RcuReadGuard rcu;
    const MemoryRegion* found = memory_region_find_section_rcu(container, offset, 1).mr;
    // The pointer is only compared, so no reference is needed. A byte where the container itself
    // shows, or nothing does, gives false.
    return found && found != container;
}

SectionCopy memory_region_section_new_copy(const MemoryRegionSection& section) {
    memory_region_ref_owner(section.mr);
    if (section.fv) {
        // The section's view must still be referenced at this point, as ref_acquire asserts.
        ref_acquire(section.fv);
    }
    return SectionCopy(new MemoryRegionSection(section));
}

void memory_region_section_free_copy(MemoryRegionSection* section) {
    // Gives back the two references that memory_region_section_new_copy took.
    if (section->fv) {
        flatview_unref(section->fv);
    }
    memory_region_unref_owner(section->mr);
    delete section;
}

}  // namespace zova
