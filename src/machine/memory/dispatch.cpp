// The page map of a flat view.

#include "machine/memory/dispatch.h"

#include <algorithm>

#include "base/async/rcu.h"
#include "base/util/byte_order.h"
#include "base/util/error_report.h"
#include "machine/memory/target_page.h"

namespace zova {

/// A page that is not all one section's. The soft TLB sends every access to it through this region.
struct AddressSpaceDispatch::Subpage : MemoryRegion {
    // The byte table starts out as zeros, and section 0 is the unassigned one, so bytes that no
    // section claims later stay unassigned.
    Subpage(FlatView* owning_view, hwaddr page) : view(owning_view), base(page), byte_sections(TARGET_PAGE_SIZE) {
        static constexpr MemoryRegionOps subpage_ops{
            .read_with_attrs = hook<&Subpage::read>,
            .write_with_attrs = hook<&Subpage::write>,
            .valid = {.min_access_size = 1, .max_access_size = 8, .accepts = hook<&Subpage::accepts>},
            .impl = {.min_access_size = 1, .max_access_size = 8},
        };
        memory_region_init_with_ops(this, nullptr, &subpage_ops, this, "", TARGET_PAGE_SIZE);
        // translate_section casts a region to Subpage on the strength of this flag alone, so no
        // other kind of region may set it.
        subpage = true;
    }

    ~Subpage() { object_unref(this); }

    // The access that reached the subpage may have left its read section while in here.
    MemTxResult read(hwaddr offset, uint64_t* value, unsigned length, MemTxAttrs attrs) {
        RcuReadGuard rcu;
        le64 buffer = 0;
        // Goes back through the view with the full address. The bytes arrive in little-endian
        // order: 34 12 with length 2 gives 0x1234, and the bytes not read stay zero.
        const MemTxResult result = flatview_read_range(view, base + offset, attrs, bytes_of(buffer).first(length));
        // On failure the caller's value is left as it was.
        if (result == MEMTX_OK) {
            *value = buffer;
        }
        return result;
    }

    MemTxResult write(hwaddr offset, uint64_t value, unsigned length, MemTxAttrs attrs) {
        RcuReadGuard rcu;
        const le64 buffer = value;
        // The first bytes of the little-endian buffer are the low ones, so a 2-byte write of
        // 0x1234 passes on 34 12.
        return flatview_write_range(view, base + offset, attrs, bytes_of(buffer).first(length));
    }

    bool accepts(hwaddr offset, unsigned length, bool is_write, MemTxAttrs attrs) {
        RcuReadGuard rcu;
        return flatview_range_access_valid(view, base + offset, length, is_write, attrs);
    }

    // Not a counted reference: the view owns the dispatch, which owns this subpage.
    FlatView* view;
    // The address of the page's first byte in the address space; offsets in the hooks are relative
    // to it.
    hwaddr base;
    std::vector<uint32_t> byte_sections;  ///< The section of each byte of the page.
};

AddressSpaceDispatch::AddressSpaceDispatch(FlatView* view) : view_(view) {
    // Must come first to get index 0, which is PHYS_SECTION_UNASSIGNED. It is never entered in the
    // tree; empty places lead to it by default.
    append_section({.size = ADDRESS_SPACE_SIZE, .mr = &io_mem_unassigned, .fv = view});
    for (const FlatRange& range : view->ranges) {
        add_section(range.section(view));
    }
    // Only after the last section: fill_level goes down one level at a time and can't work on
    // entries that skip several.
    compact(root_);
}

// Defined here because Subpage, which the vector of unique pointers has to destroy, is an
// incomplete type in the header.
AddressSpaceDispatch::~AddressSpaceDispatch() = default;

// Rounds up the page number's bits over 9 bits per level. With 12-bit page offsets, 52 bits remain
// and (64 - 12 - 1) / 9 + 1 gives 6 levels.
int AddressSpaceDispatch::levels() { return (64 - TARGET_PAGE_BITS - 1) / LEVEL_BITS + 1; }

uint32_t AddressSpaceDispatch::append_section(const MemoryRegionSection& section) {
    sections_.push_back(section);
    return sections_.size() - 1;
}

/// Cuts a section into a partial page, whole pages and another partial page.
void AddressSpaceDispatch::add_section(MemoryRegionSection section) {
    // Cuts a piece of at most `size` off the front and moves the section past it.
    auto take = [&section](Int128 size) {
        MemoryRegionSection piece = section;
        piece.size = std::min(size, section.size);
        section.size -= piece.size;
        section.offset_within_address_space += piece.size;
        section.offset_within_region += piece.size;
        return piece;
    };

    // With 4 KiB pages, 0x2c00 bytes at 0x1800 become 0x800 bytes in the page at 0x1000, the whole
    // pages 2 and 3, and 0x400 bytes at 0x4000. A section that ends within its first page is used
    // up here.
    if (const hwaddr offset = target_page_offset(section.offset_within_address_space)) {
        register_subpage(take(TARGET_PAGE_SIZE - offset));
    }
    if (section.size >= TARGET_PAGE_SIZE) {
        register_multipage(take(section.size >> TARGET_PAGE_BITS << TARGET_PAGE_BITS));
    }
    if (section.size > 0) {
        register_subpage(section);
    }
}

void AddressSpaceDispatch::register_multipage(const MemoryRegionSection& section) {
    PageRun pages{section.offset_within_address_space >> TARGET_PAGE_BITS,
                  static_cast<uint64_t>(section.size >> TARGET_PAGE_BITS)};
    fill_level(root_, levels() - 1, pages, append_section(section));
}

void AddressSpaceDispatch::register_subpage(const MemoryRegionSection& section) {
    // Sections come in ascending order, so a page that is shared already is the latest one.
    const hwaddr base = section.offset_within_address_space & TARGET_PAGE_MASK;
    if (subpages_.empty() || subpages_.back()->base != base) {
        // Each subpage is allocated on its own, so the region pointer kept in its section stays
        // good as the vector grows.
        subpages_.push_back(std::make_unique<Subpage>(view_, base));
        register_multipage(
            {.size = TARGET_PAGE_SIZE, .mr = subpages_.back().get(), .fv = view_, .offset_within_address_space = base});
    }
    // The partial section is reachable only through this table; the tree holds the section of the
    // subpage itself.
    std::fill_n(&subpages_.back()->byte_sections[target_page_offset(section.offset_within_address_space)],
                static_cast<size_t>(section.size), append_section(section));
}

/// Gives the section as many of `pages` as lie below `entry`. An aligned run becomes one leaf high up.
void AddressSpaceDispatch::fill_level(PhysMapEntry& entry, int level, PageRun& pages, uint32_t section) {
    // Nodes are made when first needed. `entry` may itself lie in a node; nodes are allocated one
    // by one, so growing `nodes_` doesn't move it.
    if (entry.ptr == PHYS_MAP_NODE_NIL) {
        assert(nodes_.size() < PHYS_MAP_NODE_NIL);
        entry.ptr = nodes_.size();
        nodes_.push_back(std::make_unique<Node>());
        // Above the bottom level an entry starts as "one level down, nothing there"; at the bottom
        // it starts as a leaf for the unassigned section.
        nodes_.back()->fill(level > 0 ? PhysMapEntry{1, PHYS_MAP_NODE_NIL} : PhysMapEntry{0, PHYS_SECTION_UNASSIGNED});
    }

    Node& node = *nodes_[entry.ptr];
    // The pages that one entry spans: 1 at level 0, 512 at level 1, 262144 at level 2.
    const uint64_t step = uint64_t{1} << (level * LEVEL_BITS);
    for (size_t index = pages.first / step % NODE_ENTRIES; pages.count > 0 && index < NODE_ENTRIES; index++) {
        // For 1026 pages from page 510, level 1 first descends for pages 510 and 511, then sets
        // two leaves for 512 pages each. At level 0 the step is 1, so this always holds and the
        // recursion ends.
        if (pages.first % step == 0 && pages.count >= step) {
            node[index] = {0, section};
            pages.first += step;
            pages.count -= step;
        } else {
            // The call takes what lies below this entry off `pages`, so the loop goes on exactly
            // at the next entry's first page.
            fill_level(node[index], level - 1, pages, section);
        }
    }
}

/// Steps over nodes that have one child. Lookups make up for it by checking the section that they reach.
void AddressSpaceDispatch::compact(PhysMapEntry& entry) {
    if (entry.skip == 0 || entry.ptr == PHYS_MAP_NODE_NIL) {
        return;
    }
    unsigned children = 0;
    PhysMapEntry last{};
    for (PhysMapEntry& child : *nodes_[entry.ptr]) {
        if (child.ptr != PHYS_MAP_NODE_NIL) {
            // Children go first, so that the copy in `last` already has its final skip.
            compact(child);
            children++;
            last = child;
        }
    }
    if (children == 1) {
        // A leaf child turns this entry into a leaf; otherwise the skips add up, for instance 1 +
        // 2 = 3. The node stepped over stays in `nodes_`, so the other indices remain valid.
        entry.skip = last.skip ? entry.skip + last.skip : 0;
        entry.ptr = last.ptr;
    }
}

const MemoryRegionSection* AddressSpaceDispatch::phys_map_lookup(hwaddr addr) const {
    const uint64_t page = addr >> TARGET_PAGE_BITS;
    PhysMapEntry entry = root_;
    for (int level = levels(); entry.skip;) {
        if (entry.ptr == PHYS_MAP_NODE_NIL) {
            return unassigned_section();
        }
        // With 6 levels, a skip of 1 from the root reads the index at level 5; a skip of 3 goes
        // straight to level 3, leaving the page bits of the levels between unchecked.
        level -= entry.skip;
        entry = (*nodes_[entry.ptr])[(page >> (level * LEVEL_BITS)) % NODE_ENTRIES];
    }
    // An address that differs only in skipped bits ends up at the same leaf, and this check sends
    // it to the unassigned section.
    return sections_[entry.ptr].covers(addr) ? &sections_[entry.ptr] : unassigned_section();
}

SectionSlice AddressSpaceDispatch::translate_section(hwaddr addr, hwaddr length, bool resolve_subpage) const {
    const MemoryRegionSection* section = last_section_.load(std::memory_order_relaxed);
    // The unassigned section covers the whole address space and would match every address, so it
    // is never accepted from the cache.
    if (!section || section == unassigned_section() || !section->covers(addr)) {
        section = phys_map_lookup(addr);
        // Relaxed order is enough: sections don't change once the dispatch is built, and a stale
        // pointer is checked against the address before use. The subpage is cached rather than the
        // section found in it, so callers that want subpages unresolved still get them.
        last_section_.store(section, std::memory_order_relaxed);
    }
    if (resolve_subpage && section->mr->subpage) {
        section = &sections_[static_cast<const Subpage*>(section->mr)->byte_sections[target_page_offset(addr)]];
    }

    // A device takes an access whole even where it runs past its end; host memory must not.
    const hwaddr into_section = addr - section->offset_within_address_space;
    // In RAM, 8 bytes asked for 4 bytes before the section's end come back as a length of 4, and
    // the caller has to continue with another lookup.
    if (section->mr->is_ram || memory_region_is_romd(section->mr)) {
        length = std::min<Int128>(length, section->size - into_section);
    }
    return {section, section->offset_within_region + into_section, length};
}

void AddressSpaceDispatch::dump_node(const Node& node) {
    for (auto first = node.begin(); first != node.end();) {
        // Runs of equal entries are printed as one line, since most of a node's 512 entries are
        // often alike.
        const auto end = std::find_if(first, node.end(), [&](PhysMapEntry other) { return other != *first; });
        const int index = first - node.begin();
        const int count = end - first;
        if (count == 1) {
            print_fmt("\t%3d      ", index);
        } else {
            print_fmt("\t%3d..%-3d ", index, index + count - 1);
        }
        print_fmt(" skip=%d ", first->skip);
        if (first->ptr == PHYS_MAP_NODE_NIL) {
            print_fmt(" ptr=NIL\n");
        } else {
            // Brackets hold a node's index and "#" a section's, matching the numbers in the two
            // lists that dump prints.
            print_fmt(first->skip ? " ptr=[%d]\n" : " ptr=#%d\n", first->ptr);
        }
        first = end;
    }
}

void AddressSpaceDispatch::dump(const MemoryRegion* root) const {
    print_fmt("  Dispatch\n");
    print_fmt("    Physical sections\n");
    for (int index = 0; const MemoryRegionSection& section : sections_) {
        const MemoryRegion* mr = section.mr;
        const hwaddr start = section.offset_within_address_space;
        // The last address is inclusive. An empty section shows its start, as subtracting 1 would
        // give the address before it.
        const hwaddr last = section.size == 0 ? start : static_cast<hwaddr>(start + section.size - 1);
        print_fmt("      #%d @%016lx..%016lx %s%s%s%s%s", index++, start, last,
                  mr->name.empty() ? "(noname)" : mr->name.c_str(),
                  &section == unassigned_section() ? " [unassigned]" : "", mr == root ? " [ROOT]" : "",
                  &section == last_section_.load() ? " [MRU]" : "", mr->is_iommu ? " [iommu]" : "");
        if (mr->alias) {
            print_fmt(" alias=%s", mr->alias->name.empty() ? "noname" : mr->alias->name.c_str());
        }
        print_fmt("\n");
    }

    print_fmt("    Nodes (%d bits per level, %d levels) ptr=[%d] skip=%d\n", LEVEL_BITS, levels(), root_.ptr,
              root_.skip);
    for (int index = 0; const auto& node : nodes_) {
        print_fmt("      [%d]\n", index++);
        dump_node(*node);
    }
}

}  // namespace zova
