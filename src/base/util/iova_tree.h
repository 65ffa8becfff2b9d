// A tree of I/O virtual address mappings: device address ranges bound to translated (host) addresses, none
// overlapping another, with lookups both ways and the search for a free range in a window.
//
// A tree belongs to one owner and is not locked.

#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include "base/util/callback.h"

namespace zova {

/// One mapping. `size` is the offset of the last byte, so that a mapping may end at the top of the address
/// space: it covers [iova, iova + size] and [translated_addr, translated_addr + size].
struct IovaMapping {
    uint64_t iova = 0;
    uint64_t translated_addr = 0;
    uint64_t size = 0;
    uint32_t perm = 0;  ///< 0 none, 1 read, 2 write, 3 both.
};

inline constexpr int IOVA_TREE_OK = 0;
inline constexpr int IOVA_TREE_BAD_RANGE = -1;
inline constexpr int IOVA_TREE_OVERLAP = -2;
inline constexpr int IOVA_TREE_NO_SPACE = -3;

/// Orders the IOVA ranges of two mappings: -1 when `a` ends below `b`, 1 when it starts above it, 0 when the
/// two overlap.
int iova_tree_range_cmp(const IovaMapping& a, const IovaMapping& b);

struct IovaTree {
    struct RangeLess {
        using is_transparent = void;
        bool operator()(const IovaMapping& a, const IovaMapping& b) const { return iova_tree_range_cmp(a, b) < 0; }
    };
    /// Since overlapping ranges compare equal, a lookup with any range finds a mapping that overlaps it.
    std::set<IovaMapping, RangeLess> mappings;
};

/// Called on each mapping in IOVA order; true stops the walk.
using IovaTreeIterator = Callback<bool(const IovaMapping&)>;

std::unique_ptr<IovaTree> iova_tree_new();
/// Stores a copy of `map`: IOVA_TREE_BAD_RANGE when its range wraps past the top or it grants nothing,
/// IOVA_TREE_OVERLAP when a stored mapping overlaps it.
int iova_tree_add_mapping(IovaTree* tree, const IovaMapping& map);
/// A stored mapping whose IOVA range overlaps `map`'s, or null. The pointers stay valid until the mapping is
/// removed.
const IovaMapping* iova_tree_find_overlap(const IovaTree* tree, const IovaMapping& map);
/// The mapping that holds `iova`, or null.
const IovaMapping* iova_tree_find_containing(const IovaTree* tree, uint64_t iova);
/// The first mapping in IOVA order whose translated range overlaps the needle's, or null.
const IovaMapping* iova_tree_find_by_host_address(const IovaTree* tree, const IovaMapping& needle);
void iova_tree_walk(const IovaTree* tree, IovaTreeIterator iterator);
/// Removes every mapping whose IOVA range overlaps `map`'s.
void iova_tree_remove_range(IovaTree* tree, const IovaMapping& map);
/// Places `map` in the lowest hole of [iova_begin, iova_last] that holds it, writes the address chosen into
/// `map->iova` and stores it: IOVA_TREE_BAD_RANGE when iova_last is below iova_begin, IOVA_TREE_NO_SPACE when
/// no hole fits, else as iova_tree_add_mapping.
int iova_tree_alloc_range(IovaTree* tree, IovaMapping* map, uint64_t iova_begin, uint64_t iova_last);
void iova_tree_destroy_all(std::unique_ptr<IovaTree> tree);

}  // namespace zova
