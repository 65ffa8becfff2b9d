// The monitor's listings of memory: the region trees, the flat views that they render to, and the RAM blocks.

#include <algorithm>
#include <tuple>

#include "base/hmp/hmp.h"
#include "base/util/error_report.h"
#include "machine/device/device.h"
#include "machine/memory/dispatch.h"
#include "machine/memory/ram_block.h"
#include "machine/memory/topology.h"
#include "schema/machine.h"

namespace zova {
namespace {

// Answers two monitor commands: `info mtree` shows guest memory either as region trees or as flat
// views, and `info ramblock` shows the table of RAM blocks. hmp_info_mtree turns the command's
// arguments into options and hands them to one of two printers. Both first gather the address
// spaces into groups, by root region or by flat view, so that what several spaces share is printed
// once under all their names. The tree printer recurses through the subregions and sets alias
// targets aside, to print each as a tree of its own afterwards.
struct MtreeOptions {
    bool dispatch_tree;
    bool owners;
    bool disabled;
};

// The result is inclusive, so a region of 2^64 bytes at 0 ends at 0xffffffffffffffff; the 128-bit
// size can express that length and a 64-bit one could not. A size of 0 has no last byte and gives
// `start`, not the address before it.
hwaddr last_address(hwaddr start, Int128 size) { return size ? start + size - 1 : start; }

/// The address spaces in groups of equal `key`, in the order in which each group first appears.
template <class Key>
std::vector<std::vector<AddressSpace*>> address_spaces_grouped_by(Key key) {
    std::vector<std::vector<AddressSpace*>> groups;
    for (AddressSpace* as : address_space_list()) {
        // Comparing with the first member is enough, since a space joins a group only if its key
        // equals that member's.
        auto group = std::ranges::find_if(groups, [&](const auto& other) { return key(other.front()) == key(as); });
        (group == groups.end() ? groups.emplace_back() : *group).push_back(as);
    }
    return groups;
}

void mtree_print_owner_label(const char* label, Object* obj) {
    const Device* dev = object_dynamic_cast<Device>(obj, TYPE_DEVICE);
    print_fmt(" %s:{%s", label, dev ? "dev" : "obj");
    // The most specific name wins: a device's id, then the object's path, then its type if it has
    // no path either.
    if (dev && !dev->id.empty()) {
        print_fmt(" id=%s", dev->id.c_str());
    } else if (const std::string path = object_get_canonical_path(obj); !path.empty()) {
        print_fmt(" path=%s", path.c_str());
    } else {
        print_fmt(" type=%s", object_get_typename(obj));
    }
    print_fmt("}");
}

void mtree_print_owners(const MemoryRegion* mr) {
    if (!mr->owner && !mr->parent) {
        print_fmt(" orphan");
    }
    if (mr->owner) {
        mtree_print_owner_label("owner", mr->owner);
    }
    // A region whose parent is also its owner gets one label, not two.
    if (mr->parent && mr->parent != mr->owner) {
        mtree_print_owner_label("parent", mr->parent);
    }
}

class TreePrinter {
public:
    explicit TreePrinter(const MtreeOptions& options) : options_(options) {}

    void print_all() {
        for (auto& group : address_spaces_grouped_by([](const AddressSpace* as) { return as->root; })) {
            std::ranges::stable_sort(group, {}, &AddressSpace::name);
            for (const AddressSpace* as : group) {
                print_fmt("address-space: %s\n", as->name.c_str());
            }
            // All spaces of the group have this root, so the first one stands for them.
            print_region(group.front()->root, 1, 0);
            print_fmt("\n");
        }
        // Printing one target can add more.
        for (size_t i = 0; i < alias_targets_.size(); i++) {
            print_fmt("memory-region: %s\n", memory_region_get_name(alias_targets_[i]));
            print_region(alias_targets_[i], 1, 0);
            print_fmt("\n");
        }
    }

private:
    void print_line(const MemoryRegion* mr, int level, hwaddr start) const {
        // The empty string padded to `2 * level` makes the indent.
        print_fmt("%*s%016lx-%016lx (prio %d, %s%s): ", 2 * level, "", start, last_address(start, mr->size),
                  mr->priority, mr->nonvolatile ? "nv-" : "", memory_region_kind_label(mr));
        if (mr->alias) {
            print_fmt("alias %s @%s %016lx-%016lx", memory_region_get_name(mr), memory_region_get_name(mr->alias),
                      mr->alias_offset, last_address(mr->alias_offset, mr->size));
        } else {
            print_fmt("%s", memory_region_get_name(mr));
        }
        if (!mr->enabled) {
            print_fmt(" [disabled]");
        }
        if (options_.owners) {
            mtree_print_owners(mr);
        }
        print_fmt("\n");
    }

    void print_region(const MemoryRegion* mr, int level, hwaddr base) {
        const hwaddr start = base + mr->addr;
        // Both sums wrap at 64 bits: a base of 0xfffffffffffff000 and an address of 0x2000 give a
        // start of 0x1000, which is below the base.
        if (start < base || last_address(start, mr->size) < start) {
            print_fmt("[DETECTED OVERFLOW!] ");
        }
        // The search keeps a target from being listed twice, which also ends the work when aliases
        // lead back to one another.
        if (mr->alias && std::ranges::find(alias_targets_, mr->alias) == alias_targets_.end()) {
            alias_targets_.push_back(mr->alias);
        }
        // Only the region's own line depends on this; the subregions of a disabled region are
        // visited all the same.
        if (mr->enabled || options_.disabled) {
            print_line(mr, level, start);
        }

        // They are in order of priority already.
        std::vector<MemoryRegion*> subregions = mr->subregions;
        // The sort works on a copy, so the region's own order stays as it was, and it is stable,
        // so subregions at one address keep their order of priority.
        std::ranges::stable_sort(subregions, {}, &MemoryRegion::addr);
        for (const MemoryRegion* subregion : subregions) {
            print_region(subregion, level + 1, start);
        }
    }

    MtreeOptions options_;
    std::vector<const MemoryRegion*> alias_targets_;
};

void print_flat_range(const FlatRange& shown, const MtreeOptions& options) {
    const hwaddr start = shown.range.start;
    // The nonvolatile and read-only marks come from the range, while the priority and the name
    // come from its region.
    print_fmt("  %016lx-%016lx (prio %d, %s%s): %s", start, last_address(start, shown.range.size), shown.mr->priority,
              shown.nonvolatile ? "nv-" : "", shown.read_only ? "rom" : memory_region_kind_label(shown.mr),
              memory_region_get_name(shown.mr));
    // Shown only where the range starts part of the way into its region.
    if (shown.region_offset) {
        print_fmt(" @%016lx", shown.region_offset);
    }
    if (options.owners) {
        mtree_print_owners(shown.mr);
    }
    print_fmt("\n");
}

void print_flat_views(const MtreeOptions& options) {
    for (int number = 0; const auto& group : address_spaces_grouped_by(address_space_to_flatview)) {
        print_fmt("FlatView #%d\n", number++);
        for (const AddressSpace* as : group) {
            print_fmt(" AS \"%s\", root: %s", as->name.c_str(), memory_region_get_name(as->root));
            if (as->root->alias) {
                print_fmt(", alias %s", memory_region_get_name(as->root->alias));
            }
            print_fmt("\n");
        }

        // The members of a group share one view, so the first one's will do. The reference keeps
        // it alive until its ranges are printed.
        const Ref<FlatView> view = address_space_hold_flatview(group.front());
        print_fmt(" Root memory region: %s\n", view->root ? memory_region_get_name(view->root) : "(none)");
        if (view->ranges.empty()) {
            print_fmt("  No rendered FlatView\n\n");
            continue;
        }
        for (const FlatRange& range : view->ranges) {
            print_flat_range(range, options);
        }
        if (options.dispatch_tree) {
            view->dispatch->dump(view->root);
        }
        print_fmt("\n");
    }
}

void hmp_info_mtree(Monitor*, const ZDict* args) {
    // An argument that is left out counts as false. `dispatch_tree` has an effect only on flat
    // views, and `disabled` only on trees.
    const MtreeOptions options{
        .dispatch_tree = zdict_try_bool(args, "dispatch_tree").value_or(false),
        .owners = zdict_try_bool(args, "owner").value_or(false),
        .disabled = zdict_try_bool(args, "disabled").value_or(false),
    };
    if (zdict_try_bool(args, "flatview").value_or(false)) {
        print_flat_views(options);
    } else {
        TreePrinter(options).print_all();
    }
}

const HmpRegistration mtree_commands{
    {"info mtree", hmp_info_mtree},
    {"info ramblock", zmp_x_query_ramblock},
};

}  // namespace

HumanReadableText zmp_x_query_ramblock(Error**) { return {ram_block_list_format()}; }

}  // namespace zova
