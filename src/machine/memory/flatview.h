// Flat views: a region tree rendered into sorted ranges that do not overlap, and lookups in them.
//
// A view never changes once it is published. It may be used until the end of the RCU read section in
// which it was found, or for as long as a reference is held. So may the sections and regions in it.

#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <vector>

#include "base/util/ref.h"
#include "machine/memory/address_space.h"

namespace zova {

class AddressSpaceDispatch;

/// A piece of a region, as an address space sees it.
struct MemoryRegionSection {
    Int128 size = 0;
    MemoryRegion* mr = nullptr;
    FlatView* fv = nullptr;
    hwaddr offset_within_region = 0;
    hwaddr offset_within_address_space = 0;
    bool read_only = false;
    bool nonvolatile = false;

    bool covers(hwaddr addr) const { return AddressRange{offset_within_address_space, size}.contains(addr); }
};

struct FlatRange {
    MemoryRegion* mr = nullptr;
    hwaddr region_offset = 0;
    AddressRange range;
    uint8_t dirty_log_mask = 0;
    bool romd = false;
    bool read_only = false;  ///< Of the region or of anything on the path to it; so is `nonvolatile`.
    bool nonvolatile = false;

    MemoryRegionSection section(FlatView* view) const;
};

struct FlatView {
    /// Renders the tree under `root`; null gives a view with no ranges.
    explicit FlatView(MemoryRegion* root);
    ~FlatView();

    std::atomic<uint32_t> refcount = 1;
    MemoryRegion* root;
    std::vector<FlatRange> ranges;
    std::unique_ptr<AddressSpaceDispatch> dispatch;

private:
    std::vector<Ref<Object>> owners_;  ///< Of the root and of every range's region.
};

/// False when the last reference has already gone.
bool flatview_try_ref(FlatView* view);
/// The last one frees the view after a grace period.
void flatview_unref(FlatView* view);
void ref_acquire(FlatView* view);
inline void ref_release(FlatView* view) { flatview_unref(view); }

/// Within an RCU read section.
inline FlatView* address_space_to_flatview(const AddressSpace* as) {
    return as->current_view.load(std::memory_order_acquire);
}
Ref<FlatView> address_space_hold_flatview(const AddressSpace* as);

/// The region whose rendering shows all that `mr` does, or null if that is nothing. Spaces with the
/// same render root share one view.
MemoryRegion* memory_region_render_root(MemoryRegion* mr);

/// The first visible piece of a range of `mr`, in the address space that its topmost container roots.
/// A null `mr` in the result means none; otherwise the caller drops a reference on the region's owner.
MemoryRegionSection memory_region_find_section(MemoryRegion* mr, hwaddr offset, uint64_t size);
/// The same without the reference, within an RCU read section.
MemoryRegionSection memory_region_find_section_rcu(MemoryRegion* mr, hwaddr offset, uint64_t size);
bool memory_region_has_child_at(MemoryRegion* container, hwaddr offset);

/// A copy of a section that keeps its region and its view alive.
void memory_region_section_free_copy(MemoryRegionSection* section);
struct SectionCopyDeleter {
    void operator()(MemoryRegionSection* section) const { memory_region_section_free_copy(section); }
};
using SectionCopy = std::unique_ptr<MemoryRegionSection, SectionCopyDeleter>;
SectionCopy memory_region_section_new_copy(const MemoryRegionSection& section);

// ---- Translation and access, within an RCU read section ----

/// Where the start of an access lands.
struct RegionSlice {
    MemoryRegion* mr;
    hwaddr offset;  ///< Within `mr`.
    hwaddr length;  ///< What was asked for, cut to the end of the RAM or of an IOMMU mapping.
};

/// The region of whatever is unmapped or refused by an IOMMU.
extern MemoryRegion& io_mem_unassigned;

/// Follows IOMMUs to the terminal region.
RegionSlice flatview_resolve_address(FlatView* view, hwaddr addr, hwaddr length, bool is_write, MemTxAttrs attrs);

inline RegionSlice address_space_resolve_address(const AddressSpace* as, hwaddr addr, hwaddr length, bool is_write,
                                                 MemTxAttrs attrs) {
    return flatview_resolve_address(address_space_to_flatview(as), addr, length, is_write, attrs);
}

MemTxResult flatview_read_range(FlatView* view, hwaddr addr, MemTxAttrs attrs, std::span<uint8_t> buffer);
MemTxResult flatview_write_range(FlatView* view, hwaddr addr, MemTxAttrs attrs, std::span<const uint8_t> data);
bool flatview_range_access_valid(FlatView* view, hwaddr addr, hwaddr length, bool is_write, MemTxAttrs attrs);

}  // namespace zova
