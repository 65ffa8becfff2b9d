// The IOVA tree: mappings ordered by their device address ranges.

#include "base/util/iova_tree.h"

#include <algorithm>

namespace zova {
namespace {

uint64_t iova_last_of(const IovaMapping& map) { return map.iova + map.size; }

/// Calls `visit` on each mapping in IOVA order until it returns true; the mapping it stopped at, or null.
template <class Visit>
const IovaMapping* iova_tree_traverse(const IovaTree* tree, Visit visit) {
    for (const IovaMapping& map : tree->mappings) {
        if (visit(map)) {
            return &map;
        }
    }
    return nullptr;
}

/// Whether the translated ranges of the two overlap.
bool iova_tree_find_address_iterator(const IovaMapping& map, const IovaMapping& needle) {
    return !(map.translated_addr > needle.translated_addr + needle.size ||
             map.translated_addr + map.size < needle.translated_addr);
}

/// Whether [hole_start, hole_end) holds `size` + 1 bytes.
bool iova_tree_hole_fits(uint64_t hole_start, uint64_t hole_end, uint64_t size) {
    return hole_start < hole_end && hole_end - hole_start > size;
}

}  // namespace

int iova_tree_range_cmp(const IovaMapping& a, const IovaMapping& b) {
    if (a.iova > iova_last_of(b)) {
        return 1;
    }
    if (iova_last_of(a) < b.iova) {
        return -1;
    }
    return 0;
}

std::unique_ptr<IovaTree> iova_tree_new() { return std::make_unique<IovaTree>(); }

int iova_tree_add_mapping(IovaTree* tree, const IovaMapping& map) {
    if (iova_last_of(map) < map.iova || map.perm == 0) {
        return IOVA_TREE_BAD_RANGE;
    }
    if (iova_tree_find_overlap(tree, map)) {
        return IOVA_TREE_OVERLAP;
    }
    tree->mappings.insert(map);
    return IOVA_TREE_OK;
}

const IovaMapping* iova_tree_find_overlap(const IovaTree* tree, const IovaMapping& map) {
    const auto it = tree->mappings.find(map);
    return it == tree->mappings.end() ? nullptr : &*it;
}

const IovaMapping* iova_tree_find_containing(const IovaTree* tree, uint64_t iova) {
    return iova_tree_find_overlap(tree, IovaMapping{.iova = iova, .size = 0});
}

const IovaMapping* iova_tree_find_by_host_address(const IovaTree* tree, const IovaMapping& needle) {
    return iova_tree_traverse(tree,
                              [&](const IovaMapping& map) { return iova_tree_find_address_iterator(map, needle); });
}

void iova_tree_walk(const IovaTree* tree, IovaTreeIterator iterator) { iova_tree_traverse(tree, iterator); }

void iova_tree_remove_range(IovaTree* tree, const IovaMapping& map) {
    // The mappings that overlap one range lie next to each other, all comparing equal to it.
    const auto [first, last] = tree->mappings.equal_range(map);
    tree->mappings.erase(first, last);
}

int iova_tree_alloc_range(IovaTree* tree, IovaMapping* map, uint64_t iova_begin, uint64_t iova_last) {
    if (iova_last < iova_begin) {
        return IOVA_TREE_BAD_RANGE;
    }
    // The lowest hole at or above iova_begin, searched from the first mapping since windows start low.
    const IovaMapping* prev = nullptr;
    bool found = false;
    uint64_t hole_start = 0;
    for (const IovaMapping& current : tree->mappings) {
        if (iova_last_of(current) >= iova_begin) {
            hole_start = std::max(iova_begin, prev ? iova_last_of(*prev) + 1 : 0);
            if (iova_tree_hole_fits(hole_start, current.iova, map->size)) {
                found = true;
                break;
            }
        }
        prev = &current;
    }
    if (!found && !(prev && iova_last_of(*prev) == UINT64_MAX)) {
        // The hole above the last mapping, up to the top of the address space.
        hole_start = std::max(iova_begin, prev ? iova_last_of(*prev) + 1 : 0);
        found = iova_tree_hole_fits(hole_start, UINT64_MAX, map->size);
    }
    if (!found || hole_start + map->size > iova_last) {
        return IOVA_TREE_NO_SPACE;
    }
    IovaMapping placed = *map;
    placed.iova = hole_start;
    const int ret = iova_tree_add_mapping(tree, placed);
    if (ret == IOVA_TREE_OK) {
        map->iova = hole_start;
    }
    return ret;
}

void iova_tree_destroy_all(std::unique_ptr<IovaTree> tree) { tree.reset(); }

}  // namespace zova
