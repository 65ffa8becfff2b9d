// The page map of a flat view: finds the section that covers an address in a few steps.

#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "machine/memory/flatview.h"

namespace zova {

/// Where an address lies in a section.
struct SectionSlice {
    const MemoryRegionSection* section;  ///< Lives as long as its view, `section->fv`.
    hwaddr offset;                       ///< Within the section's region.
    hwaddr length;                       ///< What was asked for; for RAM and ROM, cut to the section's end.

    RegionSlice in_region() const { return {section->mr, offset, length}; }
};

/// A radix tree from page numbers to sections. A page that several sections share belongs to a
/// "subpage" region, which passes each access on to the right one.
class AddressSpaceDispatch {
public:
    explicit AddressSpaceDispatch(FlatView* view);
    ~AddressSpaceDispatch();

    /// Never null: what nothing covers is the unassigned section.
    const MemoryRegionSection* phys_map_lookup(hwaddr addr) const;
    const MemoryRegionSection* unassigned_section() const { return &sections_.front(); }

    /// IOMMUs are not followed. The soft TLB, which deals in whole pages, leaves subpages unresolved.
    SectionSlice translate_section(hwaddr addr, hwaddr length, bool resolve_subpage) const;

    /// For "info mtree -f -d".
    void dump(const MemoryRegion* root) const;

private:
    static constexpr int LEVEL_BITS = 9;
    static constexpr uint32_t NODE_ENTRIES = 1 << LEVEL_BITS;
    static constexpr uint32_t PHYS_MAP_NODE_NIL = (1 << 26) - 1;
    static constexpr uint32_t PHYS_SECTION_UNASSIGNED = 0;

    struct PhysMapEntry {
        uint32_t skip : 6;  ///< Levels to descend; 0 makes this a leaf.
        uint32_t ptr : 26;  ///< The index of a node, or in a leaf of a section.

        bool operator==(const PhysMapEntry&) const = default;
    };
    using Node = std::array<PhysMapEntry, NODE_ENTRIES>;
    struct PageRun {
        uint64_t first;
        uint64_t count;
    };
    struct Subpage;

    static int levels();
    static void dump_node(const Node& node);

    void add_section(MemoryRegionSection section);
    uint32_t append_section(const MemoryRegionSection& section);
    void register_multipage(const MemoryRegionSection& section);
    void register_subpage(const MemoryRegionSection& section);
    void fill_level(PhysMapEntry& entry, int level, PageRun& pages, uint32_t section);
    void compact(PhysMapEntry& entry);

    FlatView* view_;
    PhysMapEntry root_{1, PHYS_MAP_NODE_NIL};
    std::vector<std::unique_ptr<Node>> nodes_;
    std::vector<MemoryRegionSection> sections_;
    std::vector<std::unique_ptr<Subpage>> subpages_;
    mutable std::atomic<const MemoryRegionSection*> last_section_ = nullptr;
};

}  // namespace zova
